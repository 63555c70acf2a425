// tessarin-dev-identity: a development stand-in for the identity service. It answers the identity
// service's SOAP operations from a JSON file of organisations, groups, users and sessions.
//
//   tessarin-dev-identity --data FILE [--listen 127.0.0.1:PORT]
//
// PORT 0 picks a free port. Once it listens it prints "listening on <host>:<port>" on standard
// output. SIGINT or SIGTERM stops it.
#include <signal.h>

#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "DevHttpServer.h"
#include "DevIdentityService.h"
#include "runtime/Application.h"

namespace {

int Usage(const char* AProgram, const std::string& AProblem) {
  if (!AProblem.empty()) std::cerr << AProgram << ": " << AProblem << "\n";
  std::cerr << "usage: " << AProgram << " --data FILE [--listen 127.0.0.1:PORT] | --version\n"
            << "  --data FILE      organisations, groups, users and sessions (JSON; see example-identities.json)\n"
            << "  --listen H:P     address to serve on (default 127.0.0.1:8002; port 0 picks a free one)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8002";
  std::string dataFile;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") return Usage(argv[0], "");
    if (option == "--version") {
      std::cout << "tessarin-dev-identity " << GetApplicationVersion() << "\n";
      return 0;
    }
    if ((option == "--data" || option == "--listen") && i + 1 < argc) {
      (option == "--data" ? dataFile : listen) = argv[++i];
    } else {
      return Usage(argv[0], "unknown or incomplete option " + option);
    }
  }
  if (dataFile.empty()) return Usage(argv[0], "--data is required");
  std::string host;
  int port = 0;
  if (!ParseListenAddress(listen, host, port)) return Usage(argv[0], "--listen needs HOST:PORT");

  // Stop signals are taken by one thread, so no handler runs inside a worker.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    TDevIdentityData data = TDevIdentityData::LoadFromFile(dataFile);
    TDevIdentityService service(data);
    TDevHttpServer server(host, port, [&service](std::string_view ABody) {
      TDevSoapReply reply = service.Handle(ABody);
      return THttpReplyText{reply.Status, "text/xml; charset=utf-8", std::move(reply.Text)};
    });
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
    std::cerr << argv[0] << ": " << E.what() << "\n";
    return 1;
  }
  return 0;
}
