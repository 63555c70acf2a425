// tessarin-dev-settings: a development stand-in for the local settings service of a cloud
// instance. It answers "GetAmazonSettings" with the instance identifier and tags of a JSON file.
//
//   tessarin-dev-settings --tags FILE [--listen 127.0.0.1:PORT]
//
// PORT 0 picks a free port. Once it listens it prints "listening on <host>:<port>" on standard
// output. SIGINT or SIGTERM stops it.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <string>
#include <thread>

#include "DevHttpServer.h"
#include "DevSettingsService.h"
#include "runtime/Application.h"

namespace {

int Usage(const char* AProgram, const std::string& AProblem) {
  if (!AProblem.empty()) std::cerr << AProgram << ": " << AProblem << "\n";
  std::cerr << "usage: " << AProgram << " --tags FILE [--listen 127.0.0.1:PORT] | --version\n"
            << "  --tags FILE      instance identifier and tags (JSON; see example-tags.json)\n"
            << "  --listen H:P     address to serve on (default 127.0.0.1:30541; port 0 picks a free one)\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:30541";
  std::string tagsFile;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") return Usage(argv[0], "");
    if (option == "--version") {
      std::cout << "tessarin-dev-settings " << GetApplicationVersion() << "\n";
      return 0;
    }
    if ((option == "--tags" || option == "--listen") && i + 1 < argc) {
      (option == "--tags" ? tagsFile : listen) = argv[++i];
    } else {
      return Usage(argv[0], "unknown or incomplete option " + option);
    }
  }
  if (tagsFile.empty()) return Usage(argv[0], "--tags is required");
  std::string host;
  int port = 0;
  if (!ParseListenAddress(listen, host, port)) return Usage(argv[0], "--listen needs HOST:PORT");

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  try {
    TDevHttpServer server(host, port, [&tagsFile](std::string_view ABody) {
      TDevSettingsReply reply = HandleSettingsRequest(tagsFile, ABody);
      return THttpReplyText{reply.Status, "text/xml; charset=utf-8", std::move(reply.Text)};
    });
    std::thread stopper([&server, stopSignals] {
      int signal = 0;
      sigwait(&stopSignals, &signal);
      server.Stop();
    });
    std::cout << "listening on " << host << ":" << server.Port() << std::endl;
    server.Run();
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
  } catch (const std::exception& E) {
    std::cerr << argv[0] << ": " << E.what() << "\n";
    return 1;
  }
  return 0;
}
