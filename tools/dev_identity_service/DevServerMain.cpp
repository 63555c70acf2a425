#include "DevServerMain.h"

#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "runtime/Application.h"

namespace {

// Prints the problem, when there is one, and then the usage text to standard error, and always
// returns 2, so --help also exits with 2.
int Usage(const char* AProgram, const TDevServerProgram& AInfo, const std::string& AProblem) {
  if (!AProblem.empty()) std::cerr << AProgram << ": " << AProblem << "\n";
  std::cerr << "usage: " << AProgram << " " << AInfo.FileOption << " FILE [--listen 127.0.0.1:PORT] | --version\n"
            << "  " << AInfo.FileOption << " FILE      " << AInfo.FileHelp << "\n"
            << "  --listen H:P     address to serve on (default " << AInfo.DefaultListen
            << "; port 0 picks a free one)\n";
  return 2;
}

}  // namespace

int RunDevServer(int AArgumentCount, char** AArguments, const TDevServerProgram& AProgram) {
  std::string listen = AProgram.DefaultListen;
  std::string dataFile;
  for (int i = 1; i < AArgumentCount; ++i) {
    const std::string option = AArguments[i];
    if (option == "--help" || option == "-h") return Usage(AArguments[0], AProgram, "");
    if (option == "--version") {
      std::cout << AProgram.Name << " " << GetApplicationVersion() << "\n";
      return 0;
    }
    // A value option given as the last argument, such as a trailing --listen, fails as incomplete
    // rather than reading past the argument array.
    if ((option == AProgram.FileOption || option == "--listen") && i + 1 < AArgumentCount) {
      (option == AProgram.FileOption ? dataFile : listen) = AArguments[++i];
    } else {
      return Usage(AArguments[0], AProgram, "unknown or incomplete option " + option);
    }
  }
  if (dataFile.empty()) return Usage(AArguments[0], AProgram, AProgram.FileOption + " is required");
  std::string host;
  int port = 0;
  if (!ParseListenAddress(listen, host, port)) return Usage(AArguments[0], AProgram, "--listen needs HOST:PORT");

  // Stop signals are taken by one thread, so no handler runs inside a worker.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // This must come before the server and the stopper thread exist, since new threads inherit the
  // calling thread's mask.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    TDevHttpServer server(host, port, AProgram.MakeHandler(dataFile));
    std::thread stopper([&server, stopSignals] {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      server.Stop();
    });
    std::cout << "listening on " << host << ":" << server.Port() << std::endl;
    server.Run();
    // When serving ended by itself the stopper still waits: wake it, then let it finish before
    // the server goes.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  } catch (const std::exception& E) {
    std::cerr << AArguments[0] << ": " << E.what() << "\n";
    return 1;
  }
  return 0;
}
