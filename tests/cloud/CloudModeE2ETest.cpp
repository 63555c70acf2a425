// Cloud mode end to end: tessarind in smWeb starting from the deployment's profile alone, against
// real components on 127.0.0.1: an S3-compatible object store (s3rver through tests/cloud/s3),
// the development settings service, the development identity service (behind a forwarder that
// records the URLs asked), the test MariaDB and a UDP syslog receiver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "acl/ACLTestDatabase.h"
#include "hosts/RawHttpConnection.h"
#include "hosts/TessarindProcess.h"
#include "identity/DevIdentityProcess.h"
#include "support/LogFiles.h"
#include "support/TinyHttpServer.h"

namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;

const std::string cAnnSession = "{5E55104A-0000-4000-8000-0000000000A1}";
const std::string cAnn = "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C01}";
const std::string cUserX = "{11111111-0000-4000-8000-00000000000X}";

std::string SourceDir() {
  const char* dir = std::getenv("TESSARIN_SOURCE_DIR");
  return dir ? dir : ".";
}

std::optional<TRawResponse> Send(uint16_t APort, const std::string& AMethod, const std::string& ATarget,
                                 const std::string& AContentType, const std::string& ABody,
                                 const std::string& AExtraHeaders = "") {
  TRawHttpConnection connection(APort);
  connection.Send(AMethod + " " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AExtraHeaders +
                  "Content-Type: " + AContentType + "\r\nContent-Length: " + std::to_string(ABody.size()) +
                  "\r\nConnection: close\r\n\r\n" + ABody);
  return connection.ReadResponse();
}

// Datagrams sent to 127.0.0.1:<port>.
class TUdpReceiver {
 public:
  TUdpReceiver() {
    fSocket = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fSocket < 0 || bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot bind the UDP receiver");
    socklen_t length = sizeof address;
    getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length);
    fPort = ntohs(address.sin_port);
  }
  ~TUdpReceiver() { close(fSocket); }
  uint16_t Port() const { return fPort; }
  // The first datagram holding AText, waiting at most ATimeoutMs; "" when none came.
  std::string WaitFor(const std::string& AText, int ATimeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ATimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd wait{fSocket, POLLIN, 0};
      if (poll(&wait, 1, 100) <= 0) continue;
      char buffer[8192];
      const ssize_t received = recv(fSocket, buffer, sizeof buffer, 0);
      if (received <= 0) continue;
      std::string datagram(buffer, static_cast<size_t>(received));
      if (datagram.find(AText) != std::string::npos) return datagram;
    }
    return {};
  }

 private:
  int fSocket = -1;
  uint16_t fPort = 0;
};

// What every case shares: started once for the program.
class TCloudWorld {
 public:
  TCloudWorld()
      : fStore("node", {SourceDir() + "/tests/cloud/s3/s3-server.js", "--directory", fStoreFolder.Path(), "--bucket",
                        "profiles"}),
        fSettings(BuildDir() + "/tools/dev_settings_service/tessarin-dev-settings",
                  {"--listen", "127.0.0.1:0", "--tags", TagsFile()}),
        fIdentity(BuildDir() + "/tools/dev_identity_service/tessarin-dev-identity",
                  SourceDir() + "/tools/dev_identity_service/example-identities.json"),
        fDatabase(TTestBackend::tbMariaDB) {
    fConnector = fDatabase.MakeConnector(fPool);
    // The caller's right on the service itself, as a cloud deployment is given it.
    Execute("INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights) VALUES "
            "('Tessarin', 'Service', 1, '" + cAnn + "', 15)");
  }
  ~TCloudWorld() { fConnector.reset(); }

  std::string TagsFile() const { return fFolder.File("tags.json"); }
  void SetTags(const json& ATags) const {
    WriteWholeFile(TagsFile(), json({{"InstanceId", "i-0e2e000000000001"}, {"Tags", ATags}}).dump());
  }
  // Puts a profile object into the bucket (s3rver takes unsigned requests).
  void PutProfile(const std::string& AName, const std::string& AText) const {
    auto response = Send(static_cast<uint16_t>(fStore.Port()), "PUT", "/profiles/" + AName + ".ini", "text/plain", AText);
    if (!response || response->Status != 200) throw std::runtime_error("PUT of the profile " + AName + " failed");
  }
  // The profile's database section: this test's MariaDB database and its credentials.
  std::string RDSSection() const {
    return "[RDS]\nDataSourceType=MySQL\nDBUserID=" + fConnector->DBUserID + "\nDBPassword=" + fConnector->DBPassword +
           "\nDBLocation=" + fConnector->DBLocation + "\nDBName=" + fConnector->DBName + "\n";
  }
  std::string Secret() const { return fConnector->DBPassword; }
  void Execute(const std::string& ASQL) const {
    auto connection = fConnector->CreateConnection();
    auto transaction = connection->CreateDBTransaction();
    transaction->StartTransaction();
    auto statement = connection->CreateDBRecordset(ASQL);
    statement->SetProperty_Transaction(transaction.get());
    statement->Execute();
    transaction->Commit();
  }
  int StoredRights(const std::string& AObject, const std::string& ATrustee) const {
    auto connection = fConnector->CreateConnection();
    auto query = connection->CreateDBRecordset(
        "SELECT AccessRights FROM ACLData WHERE ObjectGUID = :ObjectGUID AND TrusteeGUID = :TrusteeGUID");
    query->Prepare();
    query->ParamByName("ObjectGUID").SetAsString(AObject);
    query->ParamByName("TrusteeGUID").SetAsString(ATrustee);
    query->Open();
    return query->Eof() ? -1 : query->FieldByName("AccessRights").AsInteger();
  }
  const std::string& DatabaseName() const { return fDatabase.Name(); }

  std::string StoreEndpoint() const { return "http://127.0.0.1:" + std::to_string(fStore.Port()); }
  std::string SettingsURL() const {
    return "http://127.0.0.1:" + std::to_string(fSettings.Port()) + "/SettingsService.asmx";
  }
  // The identity URL: the forwarder, with both placeholders in its path.
  std::string IdentityURL() const { return fIdentityForwarder.Url("/$domain/$servicedomain/?cls=soap"); }
  std::vector<std::string> IdentityTargets() {
    std::vector<std::string> targets;
    for (const TTinyHttpRequest& request : fIdentityForwarder.Requests()) targets.push_back(request.Target);
    return targets;
  }
  TUdpReceiver& Syslog() { return fSyslog; }

 private:
  TTinyHttpReply Forward(const TTinyHttpRequest& ARequest) {
    auto answer = Send(static_cast<uint16_t>(fIdentity.Port()), "POST", "/?cls=soap", "text/xml", ARequest.Body,
                       "SOAPAction: " + ARequest.Header("SOAPAction") + "\r\n");
    TTinyHttpReply reply;
    if (!answer) {
      reply.Status = 502;
      return reply;
    }
    reply.Status = answer->Status;
    reply.Reason = answer->Reason;
    reply.Headers.push_back("Content-Type: " + answer->Header("Content-Type"));
    reply.Body = answer->Body;
    return reply;
  }

  TTempDirectory fFolder;
  TTempDirectory fStoreFolder;
  TDevIdentityProcess fStore;
  TDevIdentityProcess fSettings;
  TDevIdentityProcess fIdentity;
  TTinyHttpServer fIdentityForwarder{[this](const TTinyHttpRequest& ARequest) { return Forward(ARequest); }};
  TACLTestDatabase fDatabase;
  TZConnectionPool fPool;
  std::unique_ptr<TDatabaseServiceConnector> fConnector;
  TUdpReceiver fSyslog;
};

class CloudModeEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gWorld = std::make_unique<TCloudWorld>(); }
  static void TearDownTestSuite() { gWorld.reset(); }
  TCloudWorld& World() { return *gWorld; }

  // tessarind in cloud mode as a system application (so it asks for its instance tags), its
  // credentials file in a folder of its own.
  TTessarindProcess::TSetup CloudSetup(const std::string& ACredentials, bool AListen = true,
                                       const std::string& AStorageEndpoint = "") const {
    WriteWholeFile(fCredentials.File("LocalCredentials.ini"), "[QuorvexLive]\n" + ACredentials);
    TTessarindProcess::TSetup setup;
    setup.Listen = AListen;
    setup.TopFiles = {{"system.node", ""}};
    setup.Configuration = "[General]\nServerMode=smWeb\nDataPath=" + fData.Path() +
                          "\n[Cloud]\nCredentialsFolder=" + fCredentials.Path() +
                          "\nStorageEndpoint=" + (AStorageEndpoint.empty() ? gWorld->StoreEndpoint() : AStorageEndpoint) +
                          "\nSettingsServiceURL=" + gWorld->SettingsURL() +
                          "\nIdentityServiceURL=" + gWorld->IdentityURL() +
                          "\nSyslogPort=" + std::to_string(gWorld->Syslog().Port()) +
                          "\nProfileRetryInterval=200\n";
    return setup;
  }
  // The service's log of today (under DataPath).
  std::string Log() const { return ReadWholeFile(fData.File("logs/Tessarin/" + TodaysLogFileName())); }
  // Waits (at most a minute) until the log holds AText at least ACount times.
  bool WaitForLog(const std::string& AText, int ACount = 1) const {
    for (int i = 0; i < 600; ++i) {
      const std::string log = Log();
      int found = 0;
      for (size_t at = log.find(AText); at != std::string::npos; at = log.find(AText, at + 1)) ++found;
      if (found >= ACount) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  static json Call(const TTessarindProcess& AProcess, const std::string& AOperation, json AParameters) {
    AParameters["SessionID"] = cAnnSession;
    auto response = Send(AProcess.Port(), "POST", "/tessarin?cls=json&jsonmethod=" + AOperation, "application/json",
                         AParameters.dump());
    if (!response) throw std::runtime_error("no reply to " + AOperation);
    return json::parse(response->Body);
  }

  static inline std::unique_ptr<TCloudWorld> gWorld;
  TTempDirectory fCredentials;
  TTempDirectory fData;
  const std::string fKeys = "AccessKey=S3RVER\nSecretKey=S3RVER\nBucketName=profiles\n";
};

// The profile appears in the bucket only while start-up already retries; it has no "Logger"
// section; the tags compose the domain from "mode" and "domain" and name the profile.
TEST_F(CloudModeEndToEnd, StartsFromTheProfileAloneAndServes) {
  World().SetTags({{"profile", "e2e-main"}, {"mode", "staging"}, {"domain", "example.test"}});
  const TTessarindProcess::TSetup setup = CloudSetup(fKeys + "Domain=file.example\nProfile=not-this-one\n");
  auto starting = std::async(std::launch::async, [&setup] { return std::make_unique<TTessarindProcess>(setup); });
  // Wait for the first refused attempt, then put the profile into the bucket.
  ASSERT_TRUE(WaitForLog("Could not receive file from S3: Not Found")) << Log();
  World().PutProfile("e2e-main", World().RDSSection());
  std::unique_ptr<TTessarindProcess> service = starting.get();

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Could not receive file from S3: Not Found"));
  EXPECT_THAT(log, HasSubstr("Receiving profile e2e-main from Bucket profiles"));
  EXPECT_THAT(log, HasSubstr("EC2 InstanceName: i-0e2e000000000001"));
  EXPECT_THAT(log, HasSubstr("WebsiteDomainName=staging.example.test"));
  EXPECT_THAT(log, HasSubstr("WebServiceDomainName=staging.example.test"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr(World().Secret())));

  // Grant and check on the profile's database, the session checked at the URL completed with the
  // domains.
  const std::string object = "cloud-e2e-object-1";
  EXPECT_EQ(Call(*service, "GrantAccessToUser",
                 {{"Objects", {object}}, {"ObjectType", "Doc"}, {"UserGUID", cUserX}, {"AccessRights", 3}}),
            json::object());
  EXPECT_EQ(World().StoredRights(object, cUserX), 3);
  EXPECT_EQ(Call(*service, "CheckAccessRights", {{"ObjectGUID", object}, {"TrusteeGUID", cUserX}, {"AccessRights", 2}}),
            json({{"CheckResult", 1}}));
  EXPECT_THAT(World().IdentityTargets(), ::testing::Contains("/staging.example.test/staging.example.test/?cls=soap"));

  // A failure the service logs above the appender's threshold (the table is gone) reaches the
  // syslog receiver in the appender's form: local5, the default pattern, one line.
  World().Execute("RENAME TABLE ACLData TO ACLDataAway");
  const json failed = Call(*service, "CheckAccessRights", {{"ObjectGUID", object}, {"TrusteeGUID", cUserX}, {"AccessRights", 2}});
  World().Execute("RENAME TABLE ACLDataAway TO ACLData");
  EXPECT_TRUE(failed.contains("__jsonerror__")) << failed.dump();
  const std::string datagram = World().Syslog().WaitFor("[A@Tessarin]");
  ASSERT_FALSE(datagram.empty()) << "no syslog message arrived";
  EXPECT_THAT(datagram, ::testing::MatchesRegex("<171>[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]{8} [^ ]+ Log4Velder: "
                                                "\\[A@Tessarin\\] \\[C@[^]]*\\] <pre>.*</pre>"));
  EXPECT_THAT(datagram, ::testing::Not(HasSubstr("\n")));

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(), 0);
}

TEST_F(CloudModeEndToEnd, AnEmptyDomainTagLeavesTheFilesDomain) {
  World().SetTags({{"profile", "e2e-file-domain"}, {"domain", ""}});
  World().PutProfile("e2e-file-domain", World().RDSSection());
  TTessarindProcess service(CloudSetup(fKeys + "Domain=file.example\nServiceDomain=api.file.example\n"));
  EXPECT_THAT(Log(), HasSubstr("WebsiteDomainName=file.example  \r\n"));
  EXPECT_THAT(Log(), HasSubstr("WebServiceDomainName=api.file.example  \r\n"));
  EXPECT_EQ(Call(service, "CheckAccessRights", {{"ObjectGUID", "none"}, {"TrusteeGUID", cUserX}, {"AccessRights", 1}}),
            json({{"CheckResult", 0}}));
  EXPECT_THAT(World().IdentityTargets(), ::testing::Contains("/file.example/api.file.example/?cls=soap"));
}

TEST_F(CloudModeEndToEnd, NoDomainAtAllFailsStartUp) {
  World().SetTags({{"profile", "e2e-main"}});
  TTessarindProcess service(CloudSetup(fKeys, false));
  EXPECT_EQ(service.Wait(), 1);
  EXPECT_THAT(Log(), HasSubstr("Can't determine Domain.  Check settings in " + fCredentials.Path() +
                                      "/LocalCredentials.ini!"));
}

TEST_F(CloudModeEndToEnd, AWrongSecretKeyIsRefusedAndStartUpRetriesUntilStopped) {
  World().SetTags({{"profile", "e2e-main"}, {"domain", "example.test"}});
  World().PutProfile("e2e-main", World().RDSSection());
  TTessarindProcess service(CloudSetup("AccessKey=S3RVER\nSecretKey=not-the-secret\nBucketName=profiles\n", false));
  ASSERT_TRUE(WaitForLog("Could not receive file from S3: Forbidden", 3)) << Log();
  EXPECT_THAT(Log(), HasSubstr("SignatureDoesNotMatch"));
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("not-the-secret")));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  EXPECT_THAT(service.ErrorOutput(), HasSubstr("received SIGTERM during start-up: stopping"));
}

TEST_F(CloudModeEndToEnd, AMissingSecretKeyIsAClearStartUpError) {
  World().SetTags({{"profile", "e2e-main"}, {"domain", "example.test"}});
  TTessarindProcess service(CloudSetup("AccessKey=S3RVER\nBucketName=profiles\n", false));
  EXPECT_EQ(service.Wait(), 1);
  EXPECT_THAT(Log(), HasSubstr("No object-storage secret key: set \"SecretKey\" in the section [QuorvexLive] of " +
                                      fCredentials.Path() + "/LocalCredentials.ini or the environment variable "
                                      "TESSARIN_CLOUD_SECRET_KEY."));
}

// A profile without the database's server and user: the start-up fails naming them, instead of
// a service that tries the local host with an empty user on every call.
TEST_F(CloudModeEndToEnd, AProfileWithoutItsDatabaseFailsStartUp) {
  World().SetTags({{"profile", "e2e-no-rds"}, {"domain", "example.test"}});
  World().PutProfile("e2e-no-rds", "[Logger]\nHost=127.0.0.1\n");
  TTessarindProcess service(CloudSetup(fKeys, false));
  EXPECT_EQ(service.Wait(), 1);
  EXPECT_THAT(Log(), HasSubstr("The deployment profile \"e2e-no-rds\" has no usable [RDS] section: \"DBLocation\", "
                               "\"DBUserID\" missing or empty (the service's database server and user)."));
}

// An object store that refuses with a 20 MB body holding a forged log line and a terminal escape:
// each attempt adds one bounded line to the log, and no line of the log is forged.
TEST_F(CloudModeEndToEnd, AHugeHostileErrorBodyLeavesOneBoundedLinePerAttempt) {
  World().SetTags({{"profile", "e2e-main"}, {"domain", "example.test"}});
  const std::string body = "<Error>\r\nERROR forged line: DBPassword=leaked\x1b[2J" + std::string(20 << 20, 'x');
  TTinyHttpServer store([&body](const TTinyHttpRequest&) {
    TTinyHttpReply reply;
    reply.Status = 403;
    reply.Reason = "Forbidden";
    reply.Body = body;
    return reply;
  });
  TTessarindProcess service(CloudSetup(fKeys, false, store.Url("")));
  ASSERT_TRUE(WaitForLog("Could not receive file from S3: Forbidden (HTTP 403)", 4)) << Log().substr(0, 4096);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  const std::string log = Log();
  EXPECT_LT(log.size(), 64u * 1024) << "the log grew with the body";
  EXPECT_THAT(log, HasSubstr("<Error>\\x0d\\x0aERROR forged line: DBPassword=leaked\\x1b[2Jxxx"));
  EXPECT_THAT(log, HasSubstr("the same answer as before (attempt 2)"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\nERROR forged")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\x1b")));
}

// A syslog host whose name does not resolve, every event going to syslog: the service starts,
// answers its callers and says in its log that the host cannot be resolved.
TEST_F(CloudModeEndToEnd, AnUnresolvableSyslogHostKeepsTheServiceAnswering) {
  World().SetTags({{"profile", "e2e-bad-syslog"}, {"domain", "example.test"}});
  World().PutProfile("e2e-bad-syslog", World().RDSSection() + "[Logger]\nHost=collector.invalid\nLogLevel=0\n");
  TTessarindProcess service(CloudSetup(fKeys));
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(Call(service, "CheckAccessRights", {{"ObjectGUID", "none"}, {"TrusteeGUID", cUserX}, {"AccessRights", 1}}),
              json({{"CheckResult", 0}}));
  EXPECT_TRUE(WaitForLog("The syslog host \"collector.invalid\" cannot be resolved (")) << Log();
  EXPECT_EQ(Call(service, "CheckAccessRights", {{"ObjectGUID", "none"}, {"TrusteeGUID", cUserX}, {"AccessRights", 1}}),
            json({{"CheckResult", 0}}));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// A log pattern that cannot be formatted: a start-up warning, and syslog keeps working with the
// default pattern (the warning itself reaches the collector).
TEST_F(CloudModeEndToEnd, AnUnusableLogPatternIsAWarningAndSyslogStillArrives) {
  World().SetTags({{"profile", "e2e-bad-pattern"}, {"domain", "example.test"}});
  World().PutProfile("e2e-bad-pattern", World().RDSSection() + "[Logger]\nHost=127.0.0.1\nPattern=100% {message}\n");
  TTessarindProcess service(CloudSetup(fKeys));
  EXPECT_THAT(Log(), HasSubstr("The syslog pattern of the profile's [Logger] section cannot be formatted ("));
  const std::string datagram = World().Syslog().WaitFor("[C@TLoggerCredentials] <pre>The syslog pattern");
  EXPECT_THAT(datagram, HasSubstr("[A@Tessarin] [C@TLoggerCredentials] <pre>The syslog pattern of the profile's"));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
}

// Names from the settings service reach the log escaped: a line break in a tag forges no entry.
TEST_F(CloudModeEndToEnd, TagsWithLineBreaksForgeNoLogLine) {
  World().SetTags({{"profile", "e2e-absent\nERROR forged profile"}, {"domain", "example.test\nERROR forged domain"}});
  TTessarindProcess service(CloudSetup(fKeys, false));
  ASSERT_TRUE(WaitForLog("Could not receive file from S3: Not Found (HTTP 404)")) << Log();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(), 0);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("Profile=e2e-absent\\x0aERROR forged profile"));
  EXPECT_THAT(log, HasSubstr("WebsiteDomainName=example.test\\x0aERROR forged domain"));
  EXPECT_THAT(log, HasSubstr("Receiving profile e2e-absent\\x0aERROR forged profile from Bucket profiles"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("\nERROR forged")));
}

}  // namespace
