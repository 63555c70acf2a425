// tessarin-dev-settings: a development stand-in for the local settings service of a cloud
// instance. It answers "GetAmazonSettings" with the instance identifier and tags of a JSON file.
//
//   tessarin-dev-settings --tags FILE [--listen 127.0.0.1:PORT]
//
// PORT 0 picks a free port. Once it listens it prints "listening on <host>:<port>" on standard
// output. SIGINT or SIGTERM stops it.
#include "DevServerMain.h"
#include "DevSettingsService.h"

int main(int argc, char** argv) {
  TDevServerProgram program;
  program.Name = "tessarin-dev-settings";
  program.FileOption = "--tags";
  program.FileHelp = "instance identifier and tags (JSON; see example-tags.json)";
  program.DefaultListen = "127.0.0.1:30541";
  program.MakeHandler = [](const std::string& AFile) -> TDevHttpServer::THandler {
    return [AFile](std::string_view ABody) {
      TDevSettingsReply reply = HandleSettingsRequest(AFile, ABody);
      return THttpReplyText{reply.Status, "text/xml; charset=utf-8", std::move(reply.Text)};
    };
  };
  return RunDevServer(argc, argv, program);
}
