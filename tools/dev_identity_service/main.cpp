// tessarin-dev-identity: a development stand-in for the identity service. It answers the identity
// service's SOAP operations from a JSON file of organisations, groups, users and sessions.
//
//   tessarin-dev-identity --data FILE [--listen 127.0.0.1:PORT]
//
// PORT 0 picks a free port. Once it listens it prints "listening on <host>:<port>" on standard
// output. SIGINT or SIGTERM stops it.
#include <memory>

#include "DevIdentityService.h"
#include "DevServerMain.h"

namespace {

// The directory and the service answering from it (the service refers to the directory).
struct TIdentityServing {
  explicit TIdentityServing(const std::string& AFile) : Data(TDevIdentityData::LoadFromFile(AFile)), Service(Data) {}
  TDevIdentityData Data;
  TDevIdentityService Service;
};

}  // namespace

int main(int argc, char** argv) {
  TDevServerProgram program;
  program.Name = "tessarin-dev-identity";
  program.FileOption = "--data";
  program.FileHelp = "organisations, groups, users and sessions (JSON; see example-identities.json)";
  program.DefaultListen = "127.0.0.1:8002";
  program.MakeHandler = [](const std::string& AFile) -> TDevHttpServer::THandler {
    auto serving = std::make_shared<TIdentityServing>(AFile);
    return [serving](std::string_view ABody) {
      TDevSoapReply reply = serving->Service.Handle(ABody);
      return THttpReplyText{reply.Status, "text/xml; charset=utf-8", std::move(reply.Text)};
    };
  };
  return RunDevServer(argc, argv, program);
}
