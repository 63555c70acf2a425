// tessarind in the local mode on the SQL Server and Oracle stores whose database cannot be
// reached, through the real unixODBC driver manager and FreeTDS driver (no server of either kind
// runs here): every ACL call of a caller with a valid session (the development identity service)
// answers the JSON error object with the driver's connection error, within the configured connect
// time-out, and the service goes on serving.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "hosts/RawHttpConnection.h"
#include "hosts/TessarindProcess.h"
#include "identity/DevIdentityProcess.h"

namespace {

// A listening socket on 127.0.0.1 (port chosen by the system); closed with the object.
class TLoopbackSocket {
 public:
  TLoopbackSocket() {
    fSocket = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fSocket < 0 || bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(fSocket, 16) != 0 || getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback socket");
    Port = ntohs(address.sin_port);
  }
  ~TLoopbackSocket() { Close(); }
  TLoopbackSocket(const TLoopbackSocket&) = delete;
  TLoopbackSocket& operator=(const TLoopbackSocket&) = delete;

  void Close() {
    if (fSocket >= 0) close(fSocket);
    fSocket = -1;
  }
  int Handle() const { return fSocket; }

  uint16_t Port = 0;

 private:
  int fSocket = -1;
};

// A port of 127.0.0.1 where nothing listens (it was free a moment ago).
uint16_t ClosedPort() {
  TLoopbackSocket probe;
  return probe.Port;
}

// A server that accepts connections and never answers: a database that hangs.
class TSilentServer {
 public:
  TSilentServer() : fThread([this] { Run(); }) {}
  ~TSilentServer() {
    fStop = true;
    fThread.join();
    for (int connection : fConnections) close(connection);
  }
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;

  uint16_t Port() const { return fListener.Port; }

 private:
  void Run() {
    while (!fStop) {
      pollfd wait{fListener.Handle(), POLLIN, 0};
      if (poll(&wait, 1, 100) > 0) {
        const int connection = accept(fListener.Handle(), nullptr, nullptr);
        if (connection >= 0) fConnections.push_back(connection);
      }
    }
  }

  TLoopbackSocket fListener;
  std::atomic<bool> fStop{false};
  std::vector<int> fConnections;  // held open, never read
  std::thread fThread;            // last: it uses the members above
};

struct Case {
  const char* name;
  std::string dataSource;            // the [DataSource] lines after DataSourceType
  std::string expectedText;          // a part of every error message
  std::chrono::seconds connectLimit;  // the configured time-out, 0 where the failure is at once
};

// A session the development identity service knows (tools/dev_identity_service/example-identities.json):
// the calls pass the session gate, then open their connection before their work.
const std::string cSessionMember = R"("SessionID":"{5E55104A-0000-4000-8000-0000000000A1}",)";

// One call of each kind of operation.
const std::vector<std::pair<std::string, std::string>>& Calls() {
  static const std::vector<std::pair<std::string, std::string>> calls = {
      {"CheckAccessRights", "{" + cSessionMember + R"("ObjectGUID":"D1","TrusteeGUID":"U","AccessRights":1})"},
      {"CheckAccessRightsList", "{" + cSessionMember + R"("ObjectGUIDs":["D1","D2"],"TrusteeGUIDs":["U"],"AccessRights":1})"},
      {"GrantAccessToUser", "{" + cSessionMember + R"("Objects":["D1"],"ObjectType":"Doc","UserGUID":"U","AccessRights":3})"},
      {"RevokeAccess", "{" + cSessionMember + R"("Objects":["D1"]})"},
      {"GetAccessList", "{" + cSessionMember + R"("ObjectGUID":"D1"})"},
      {"QueryAccessList", "{" + cSessionMember + R"("Filter":{"ObjectGUIDs":["D1"],"ObjectTypes":[]},"BatchSize":10,"RecordLocator":""})"},
  };
  return calls;
}

void ExpectEveryCallFailsWithTheConnectionError(const Case& ACase, const std::string& ADataSourceType) {
  TDevIdentityProcess identity(BuildDir() + "/tools/dev_identity_service/tessarin-dev-identity",
                               TESSARIN_SOURCE_TREE "/tools/dev_identity_service/example-identities.json");
  TTessarindProcess::TSetup setup;
  setup.Configuration = "[General]\nServerMode=smPersonal\n[Services]\nIdentityServiceURL=http://127.0.0.1:" +
                        std::to_string(identity.Port()) + "/?cls=soap\n[DataSource]\nDataSourceType=" +
                        ADataSourceType + "\n" + ACase.dataSource;
  TTessarindProcess server(setup);
  for (const auto& [operation, body] : Calls()) {
    const auto started = std::chrono::steady_clock::now();
    const auto reply =
        Post(server.Port(), "/tessarin?cls=json&jsonmethod=" + operation, "application/json", body);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(reply.has_value()) << ACase.name << " " << operation << ": no answer\n" << server.ErrorOutput();
    EXPECT_EQ(reply->Status, 200) << ACase.name << " " << operation;
    const auto error = nlohmann::json::parse(reply->Body, nullptr, false);
    ASSERT_TRUE(error.is_object() && error.contains("__jsonerror__")) << ACase.name << " " << operation << ": " << reply->Body;
    const std::string message = error["__jsonerror__"].get<std::string>();
    EXPECT_NE(message.find(ACase.expectedText), std::string::npos) << ACase.name << " " << operation << ": " << message;
    // An error without a code of its own, as every database that cannot be reached.
    EXPECT_EQ(error.value("__errorcode__", ""), "-1") << ACase.name << " " << operation;
    EXPECT_EQ(reply->Header("ErrorCode"), "-1") << ACase.name << " " << operation;
    // Within the configured time-out, with a few seconds for everything else.
    EXPECT_LT(took, ACase.connectLimit + std::chrono::seconds(5)) << ACase.name << " " << operation;
    if (ACase.connectLimit.count() > 0) {
      EXPECT_GE(took, ACase.connectLimit - std::chrono::milliseconds(200)) << ACase.name << " " << operation;
    }
  }
  // Still serving.
  const auto probe = Get(server.Port(), "/tessarin?cls=test");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->Status, 200);
}

TEST(ODBCUnreachable, TheFreeTDSDriverIsRegistered) {
  FILE* drivers = popen("odbcinst -q -d 2>&1", "r");
  ASSERT_NE(drivers, nullptr);
  std::string output;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, drivers)) output += buffer;
  pclose(drivers);
  EXPECT_NE(output.find("[FreeTDS]"), std::string::npos) << output;
}

TEST(ODBCUnreachable, SQLServerWhereNothingListensFailsEachCallAtOnce) {
  const Case c{"nothing listens",
               "DBLocation=127.0.0.1:" + std::to_string(ClosedPort()) + "\nDBName=acl\nUser=tess\nPassword=pw\n"
               "ConnectTimeout=3\n",
               "[FreeTDS][SQL Server]Unable to connect", std::chrono::seconds(0)};
  ExpectEveryCallFailsWithTheConnectionError(c, "MSSQL");
}

TEST(ODBCUnreachable, SQLServerThatNeverAnswersFailsEachCallAfterTheConnectTimeout) {
  TSilentServer silent;
  const Case c{"never answers",
               "DBLocation=127.0.0.1:" + std::to_string(silent.Port()) + "\nDBName=acl\nUser=tess\nPassword=pw\n"
               "ConnectTimeout=2\n",
               "[FreeTDS][SQL Server]", std::chrono::seconds(2)};
  ExpectEveryCallFailsWithTheConnectionError(c, "mssql");
}

TEST(ODBCUnreachable, OracleWithADataSourceThatDoesNotResolveFailsEachCallAtOnce) {
  const Case c{"no such DSN", "DatabaseName=TessarinNoSuchDataSource\nUser=tess\nPassword=pw\n",
               "Data source name not found", std::chrono::seconds(0)};
  ExpectEveryCallFailsWithTheConnectionError(c, "Oracle");
}

}  // namespace
