#include "hosting/LibraryContext.h"

#include <atomic>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <cstdio>
#include <mutex>

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLog.h"
#include "hosting/ForwardingServers.h"
#include "hosting/HostContext.h"
#include "hosting/SystemInternet.h"
#include "hosting/SystemServer.h"
#include "hosting/WebMethodServers.h"
#include "runtime/Application.h"

namespace {

// Written under gBuildLock only; gContext publishes gOwnedContext once it is built and started
// (never after a failed start: no request may reach an application that did not start).
std::mutex gBuildLock;
std::unique_ptr<THostContext> gOwnedContext;
bool gBuildFailed = false;
std::atomic<THostContext*> gContext{nullptr};
std::atomic<bool> gStartFailed{false};

// Runs the application: its start handler, then Run (catalog, cache folders, the start event).
void StartApplication(TQuapp& AApplication) {
  WriteToQuappLog("Loading " + GetApplicationName() + " [version " + GetApplicationVersion() + "]...");
  AApplication.SetEventHandler("OnStart", "QuappStart");
  AApplication.SetEventHandler("OnShutdown", "QuappShutdown");
  AApplication.Run();
  WriteToQuappLog("Startup Completed");
}

// The reason on standard error as well, once: a host's own log (Apache's error log, tessarind's
// journal) then shows why, even when the service's log folder is not where the operator looks.
// One line, control characters escaped, bounded.
void ReportOnStandardError(const std::string& AText) {
  constexpr size_t cLimit = 2000;
  std::string line = "tessarin: ";
  for (size_t i = 0; i < AText.size() && i < cLimit; ++i) {
    const auto byte = static_cast<unsigned char>(AText[i]);
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char cHex[] = "0123456789ABCDEF";
      line += "\\x";
      line += cHex[byte >> 4];
      line += cHex[byte & 0xF];
    } else {
      line += AText[i];
    }
  }
  if (AText.size() > cLimit) line += "...";
  line += "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void LogQuietly(const std::exception& E) {
  try {
    ReportOnStandardError("Start-up failed: [" + ExceptionClassName(E) + "] " + E.what());
    LogStartupFailure(E);
  } catch (...) {
  }
}

void BuildAndStart() {
  try {
    gOwnedContext = BuildLibraryContext();
  } catch (const std::exception& E) {
    gBuildFailed = true;
    LogQuietly(E);
    return;
  } catch (...) {
    gBuildFailed = true;
    ReportOnStandardError("Start-up failed");
    return;
  }
  try {
    StartApplication(gOwnedContext->Application());
  } catch (const std::exception& E) {
    gStartFailed = true;
    LogQuietly(E);
  } catch (...) {
    gStartFailed = true;
    ReportOnStandardError("Start-up failed");
  }
  if (!gStartFailed) gContext.store(gOwnedContext.get(), std::memory_order_release);
}

}  // namespace

THostContext* LibraryContext() {
  if (THostContext* context = gContext.load(std::memory_order_acquire)) return context;
  std::lock_guard<std::mutex> lock(gBuildLock);
  if (!gOwnedContext && !gBuildFailed) BuildAndStart();
  return gContext.load(std::memory_order_acquire);
}

THostContext* BuiltLibraryContext() {
  LibraryContext();
  std::lock_guard<std::mutex> lock(gBuildLock);
  return gOwnedContext.get();
}

void ReleaseLibraryContext() {
  std::lock_guard<std::mutex> lock(gBuildLock);
  gContext.store(nullptr, std::memory_order_release);
  SetQuappStartedQuery({});
  gOwnedContext.reset();
  gBuildFailed = false;
  gStartFailed = false;
}

bool LibraryStartFailed() { return gStartFailed.load(); }

void LogStartupFailure(const std::exception& E) {
  std::string text = "Start-up failed: [" + ExceptionClassName(E) + "] " + E.what();
  if (auto* vld = dynamic_cast<const EVLDException*>(&E)) text += "\r\n" + vld->Context;
  Logger().Fatal(text);
}

// glibc serves a block above its mapping threshold with a mapping of its own, unmapped when freed,
// but raises that threshold to the size of each such block freed (up to 32 MiB): after one large
// request body, the next ones come from the arenas and stay resident after the request. A fixed
// threshold keeps every large block (bodies, replies, the lists of large documents) mapped.
static void KeepLargeBlocksMapped() {
#ifdef __GLIBC__
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

void StartFrameworkUnits() {
  KeepLargeBlocksMapped();
  InitializeLog();
  gvContextStackEnabled = true;
  Catalog();  // the log directory follows the catalog from here on
  InitializeInternet();
}

void RegisterFrameworkServers(THostContext& AContext) {
  SetQuappStartedQuery([&AContext] { return AContext.Application().Started; });
  AContext.RegisterHttpFilter(CheckAllowPost, nullptr);
  RegisterWebMethodServers(AContext);
  RegisterForwardingServers(AContext);
}

void StopFrameworkUnits() {
  FinalizeInternet();
  SetQuappStartedQuery({});
  FinalizeLog();
}
