// tessarind: the stand-alone host of libtessarin.so. Loads the library, starts it, serves HTTP
// on the address given, hands every request to the library, and stops cleanly on SIGTERM or
// SIGINT; SIGHUP reopens the access log.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "ControlBlockBridge.h"
#include "ExtensionLibrary.h"
#include "ServerLog.h"
#include "ServerOptions.h"
#include "StandaloneServer.h"
#include "runtime/Application.h"

namespace {

// How long a stop lets the requests in the library run before their calls to other services
// are ended (at most a third of --drain-timeout).
constexpr unsigned cOutboundStopGraceSeconds = 5;

// The benchmark's floor: what a reply costs this server without the library.
THostResponse BareReply(const THostRequest&) {
  THostResponse reply;
  reply.Headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  return reply;
}

// The server's figures in the library's metrics exposition (SetHostMetricsProc).
void WriteServerMetrics(void* AServer, TExtensionLibrary::TMetricsAppendProc AAppend, void* ASink) {
  try {
    std::string text;
    static_cast<const TStandaloneServer*>(AServer)->WriteMetrics(text);
    AAppend(ASink, text.data(), text.size());
  } catch (...) {
  }
}

// Written under a temporary name and renamed, so a reader never sees half a number.
void WritePortFile(const std::string& AFileName, uint16_t APort) {
  const std::string temporary = AFileName + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << APort << '\n';
    if (!out.flush()) throw std::runtime_error("cannot write the port file " + temporary);
  }
  std::filesystem::rename(temporary, AFileName);
}

std::unique_ptr<TExtensionLibrary> LoadLibrary(const TServerOptions& AOptions) {
  if (!AOptions.RootDirectory.empty()) setenv("TESSARIN_ROOT_DIRECTORY", AOptions.RootDirectory.c_str(), 1);
  const std::string path = AOptions.LibraryPath.empty() ? DefaultLibraryPath() : AOptions.LibraryPath;
  LogInfo("loading " + path);
  return std::make_unique<TExtensionLibrary>(path);
}

const char* SignalName(int ASignal) { return ASignal == SIGTERM ? "SIGTERM" : ASignal == SIGINT ? "SIGINT" : "a signal"; }

// The stop signal waiting to be taken (they are blocked), or 0.
int PendingStopSignal(const sigset_t& AStopSignals) {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return 0;
  for (const int stop : {SIGTERM, SIGINT})
    if (sigismember(&AStopSignals, stop) == 1 && sigismember(&pending, stop) == 1) return stop;
  return 0;
}

int Serve(const TServerOptions& AOptions, const sigset_t& AStopSignals) {
  std::unique_ptr<TExtensionLibrary> library;
  TRequestHandler handler = &BareReply;
  if (!AOptions.Bare) {
    library = LoadLibrary(AOptions);
    if (!library->Startup()) {
      // A start-up that waits for another service (the cloud profile) gives up when a stop
      // signal arrives: that is a stop, not a failure.
      if (const int pending = PendingStopSignal(AStopSignals)) {
        LogInfo(std::string("received ") + SignalName(pending) + " during start-up: stopping");
        return 0;
      }
      LogError("the library failed to start (StartupProc returned 0); the library's log file says why");
      return 1;
    }
    if (AOptions.PrintConf) {
      std::cout << RenderPluginConfiguration(library->PluginConfiguration()) << std::flush;
      return library->Shutdown() ? 0 : 1;
    }
    handler = [entry = library->EntryProc()](const THostRequest& ARequest) {
      return RunThroughEntryProc(entry, ARequest);
    };
  }

  TStandaloneServer server(AOptions, handler);
  if (library && !library->SetHostMetrics(&WriteServerMetrics, &server))
    LogWarn("the library takes no server metrics (no SetHostMetricsProc)");
  if (!AOptions.PortFile.empty()) WritePortFile(AOptions.PortFile, server.Port());
  LogInfo("listening on " + AOptions.Address + ":" + std::to_string(server.Port()) + " with " +
          std::to_string(AOptions.Threads) + " worker threads and " + std::to_string(AOptions.QueueLength) +
          " queue places, at most " + std::to_string(AOptions.MaxConnections) + " connections (" +
          std::to_string(AOptions.MaxConnectionsPerAddress) + " per address)" +
          (AOptions.Bare ? " (bare: the library is not called)" : ""));
  if (AOptions.MaxConnections > DefaultMaxConnections(DescriptorLimit(), AOptions.Threads))
    LogWarn("--max-connections " + std::to_string(AOptions.MaxConnections) + " leaves fewer than " +
            std::to_string(DescriptorReserve(AOptions.Threads)) + " of the " + std::to_string(DescriptorLimit()) +
            " file descriptors (ulimit -n) to the library; connections beyond the limit are closed at once");
  server.Start();

  int received = 0;
  while (sigwait(&AStopSignals, &received) == 0 && received == SIGHUP) {
    if (const auto failure = server.ReopenAccessLog()) LogError(*failure);
  }
  LogInfo(std::string("received ") + SignalName(received) + ": stopping");
  server.Stop();
  // Requests still running after a first part of the bound are mostly waiting for another
  // service: the library is told to end those calls, and answers them with its error.
  const unsigned bound = AOptions.DrainTimeoutSeconds;
  const unsigned grace = std::min(cOutboundStopGraceSeconds, bound / 3);
  bool drained = server.WaitUntilDrained(std::chrono::seconds(grace));
  if (!drained) {
    const size_t running = server.AbandonRequests();
    LogInfo("stopping: " + std::to_string(running) + " requests in the library after " + std::to_string(grace) +
            " s; ending their calls to other services");
    drained = server.WaitUntilDrained(std::chrono::seconds(bound - grace));
  }
  if (!drained) {
    // Worker threads are still inside the library: stopping it under them is not safe.
    LogError("requests still running after " + std::to_string(AOptions.DrainTimeoutSeconds) +
             " s; exiting without stopping the library");
    std::_Exit(1);
  }
  server.Join();
  if (library) library->SetHostMetrics(nullptr, nullptr);
  if (library && !library->Shutdown()) {
    LogError("the library's shutdown failed; the library's log file says why");
    return 1;
  }
  LogInfo("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every thread (the library's included) inherits the blocked stop signals; the main thread
  // alone takes them with sigwait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);  // reopens the access log
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  TServerOptions options;
  try {
    options = ParseServerOptions(argc, argv);
  } catch (const EUsageError& E) {
    std::cerr << "tessarind: " << E.what() << "\n\n" << ServerUsage();
    return 2;
  }
  if (options.Help) {
    std::cout << ServerUsage();
    return 0;
  }
  if (options.Version) {
    std::cout << "tessarind " << GetApplicationVersion() << "\n";
    return 0;
  }
  try {
    return Serve(options, stopSignals);
  } catch (const std::exception& E) {
    LogError(E.what());
    return 1;
  }
}
