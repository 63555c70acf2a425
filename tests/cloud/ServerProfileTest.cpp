// The cloud start-up: the local credentials file, the keys (none built in), the profile download
// with its retry and log lines, stopping while it retries, the credential records and the syslog
// appender registered from the profile.
#include "cloud/ServerProfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cloud/CredentialManager.h"
#include "database/ConnectorFactory.h"
#include "diagnostics/DiagnosticsTestSupport.h"
#include "diagnostics/SystemLogAppender.h"
#include "hosting/CatalogOverride.h"
#include "support/TinyHttpServer.h"

namespace {

using ::testing::HasSubstr;

constexpr const char* cProfileText =
    "[RDS]\nDataSourceType=MySQL\nDBUserID=tess\nDBPassword=rds-password-1\nDBLocation=db.example:3306\n"
    "[Logger]\nName=Collector\nHost=10.1.2.3\nLogLevel=5\nPattern={level} {message}\n"
    "[Dorrin]\nDBName=dorrin\n"
    "[Portal]\nHome=http://portal\nDomain=portal.example\n"
    "[Live]\n";

std::unique_ptr<TDatabaseServiceConnector> MySQLConnector(const std::string& ADBName, const std::string& ACharSet) {
  TConnectorSettings settings;
  settings.DataSourceType = "MySQL";
  settings.DBName = ADBName;
  settings.CharSet = ACharSet;
  return CreateConnector(settings);
}

// The object store: answers "profiles/<name>.ini" with the profile text once AvailableAfter
// requests have been refused (404), and refuses a request whose Authorization does not name the key.
class TProfileStore {
 public:
  std::string Url() const { return fServer.Url(""); }
  std::atomic<int> AvailableAfter{0};
  std::atomic<bool> Forbidden{false};
  std::string Text = cProfileText;
  std::string ForbiddenBody = "<Error><Code>SignatureDoesNotMatch</Code></Error>";
  int Requests() { return static_cast<int>(fServer.Requests().size()); }

 private:
  TTinyHttpReply Answer(const TTinyHttpRequest& ARequest) {
    TTinyHttpReply reply;
    if (Forbidden || ARequest.Header("Authorization").rfind("AWS cloud-key:", 0) != 0) {
      reply.Status = 403;
      reply.Reason = "Forbidden";
      reply.Body = ForbiddenBody;
    } else if (fSeen++ < AvailableAfter || ARequest.Target != "/profiles/dev.ini") {
      reply.Status = 404;
      reply.Reason = "Not Found";
      reply.Body = "<Error><Code>NoSuchKey</Code></Error>";
    } else {
      reply.Body = Text;
    }
    return reply;
  }
  std::atomic<int> fSeen{0};
  TTinyHttpServer fServer{[this](const TTinyHttpRequest& ARequest) { return Answer(ARequest); }};
};

class CloudStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCloudStop();
    Catalog().WebsiteDomainName.clear();
    Catalog().WebServiceDomainName.clear();
    TCloudSettings settings;
    settings.CredentialsFolder = fFolder.Path() + "/";
    settings.StorageEndpoint = fStore.Url();
    settings.RetryInterval = std::chrono::milliseconds(10);
    settings.SyslogPort = 5514;
    SetCloudSettings(settings);
    Logger().Appenders().RegisterAppender(std::make_unique<TCaptureAppender>("CloudCapture", llAll, &fEvents));
  }
  void TearDown() override {
    FinalizeQuorvexLiveCredentials();
    Logger().Appenders().UnRegisterAppender("CloudCapture");
    SetCloudSettings(TCloudSettings{});
    ResetCloudStop();
  }
  void WriteCredentials(const std::string& AText) const {
    std::ofstream(fFolder.Path() + "/LocalCredentials.ini") << "[QuorvexLive]\n" << AText;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const TLogEvent& event : fEvents) messages.push_back(event.Message);
    return messages;
  }
  const TZenossSynapseAppender* SyslogAppender(std::string_view AName) const {
    return dynamic_cast<const TZenossSynapseAppender*>(Logger().Appenders().GetAppenderByName(AName));
  }

  TCatalogOverride fCatalog;
  TTempDir fFolder;
  TProfileStore fStore;
  std::vector<TLogEvent> fEvents;
  static constexpr const char* cKeys = "AccessKey=cloud-key\nSecretKey=cloud-secret-1\nBucketName=profiles\n";
};

TEST_F(CloudStartup, LoadsTheProfileAndItsRecords) {
  WriteCredentials(std::string(cKeys) + "Profile=dev\nDomain=example.org\n");
  InitializeQuorvexLiveCredentials(false);
  ASSERT_TRUE(gvProfile);
  EXPECT_EQ(gvProfile->Name, "dev");
  EXPECT_EQ(Catalog().WebsiteDomainName, "example.org");
  EXPECT_EQ(Catalog().WebServiceDomainName, "example.org");
  ASSERT_TRUE(gvQuorvexLiveCredentials);
  const TQuorvexLiveCredentials& credentials = *gvQuorvexLiveCredentials;
  EXPECT_EQ(credentials.RDS.DBUserID, "tess");
  EXPECT_EQ(credentials.RDS.DBPassword, "rds-password-1");
  EXPECT_EQ(credentials.RDS.DBLocation, "db.example:3306");
  EXPECT_EQ(credentials.RDS.DBName, "Tessarin");
  // The application database defaults to RDS, its own keys over it.
  EXPECT_EQ(credentials.Applications.Dorrin.DBUserID, "tess");
  EXPECT_EQ(credentials.Applications.Dorrin.DBName, "dorrin");
  EXPECT_EQ(credentials.Portal.Domain, "portal.example");
  EXPECT_EQ(credentials.Portal.ServiceURLs.size(), 2u);
  // Keys absent from the profile keep their defaults.
  EXPECT_EQ(credentials.LiveOptions.CompanyName, "Quorvex");
  EXPECT_EQ(credentials.Logger.Port, 514);
  const TZenossSynapseAppender* appender = SyslogAppender("Collector");
  ASSERT_NE(appender, nullptr);
  EXPECT_EQ(appender->SyslogHost(), "10.1.2.3");
  EXPECT_EQ(appender->SyslogPort(), 5514);
  EXPECT_EQ(appender->LogLevel(), llError);
  EXPECT_EQ(appender->PatternString(), "{level} {message}");
  EXPECT_THAT(Messages(), ::testing::IsSupersetOf({"Initializing profile from section QuorvexLive",
                                                   "s3 access key cloud-key", "Profile=dev",
                                                   "WebsiteDomainName=example.org",
                                                   "WebServiceDomainName=example.org",
                                                   "Receiving profile dev from Bucket profiles"}));
  // A second call does nothing.
  InitializeQuorvexLiveCredentials(false);
  EXPECT_EQ(fStore.Requests(), 1);
  FinalizeQuorvexLiveCredentials();
  EXPECT_FALSE(gvProfile);
  EXPECT_FALSE(gvQuorvexLiveCredentials);
  EXPECT_EQ(Logger().Appenders().GetAppenderByName("Collector"), nullptr);
}

TEST_F(CloudStartup, AProfileWithoutLoggerStillRegistersTheDefaultAppender) {
  fStore.Text = "[RDS]\nDBUserID=tess\nDBLocation=db.example\n";
  WriteCredentials(std::string(cKeys) + "Profile=dev\nDomain=example.org\nServiceDomain=api.example.org\n");
  InitializeQuorvexLiveCredentials(false);
  EXPECT_EQ(Catalog().WebServiceDomainName, "api.example.org");
  const TZenossSynapseAppender* appender = SyslogAppender("Zenoss");
  ASSERT_NE(appender, nullptr);
  EXPECT_EQ(appender->SyslogHost(), "127.0.0.1");
  EXPECT_EQ(appender->LogLevel(), llWarn);
  EXPECT_EQ(appender->PatternString(), "[A@{application}] [C@{class}] <pre>{message} {exception}</pre>");
}

TEST_F(CloudStartup, RetriesUntilTheProfileCanBeRead) {
  fStore.AvailableAfter = 3;
  WriteCredentials(std::string(cKeys) + "Profile=dev\nDomain=example.org\n");
  InitializeQuorvexLiveCredentials(false);
  EXPECT_EQ(fStore.Requests(), 4);
  EXPECT_EQ(gvQuorvexLiveCredentials->RDS.DBUserID, "tess");
  int receiving = 0, failed = 0;
  for (const TLogEvent& event : fEvents) {
    if (event.Message == "Receiving profile dev from Bucket profiles") ++receiving;
    if (event.Message.rfind("Could not receive file from S3: Not Found", 0) == 0) {
      ++failed;
      EXPECT_EQ(event.Level, llError);
    }
  }
  EXPECT_EQ(receiving, 4);
  EXPECT_EQ(failed, 3);
}

TEST_F(CloudStartup, StopsWaitingWhenTheProcessStops) {
  fStore.Forbidden = true;  // a wrong secret key: refused every time
  WriteCredentials(std::string(cKeys) + "Profile=dev\nDomain=example.org\n");
  SetCloudSettings([] {
    TCloudSettings settings = CloudSettings();
    settings.RetryInterval = std::chrono::hours(1);
    return settings;
  }());
  std::thread stopper([this] {
    while (fStore.Requests() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    RequestCloudStop();
  });
  EXPECT_THROW(InitializeQuorvexLiveCredentials(false), ECloudStartupStopped);
  stopper.join();
  EXPECT_FALSE(gvProfile);
  EXPECT_THAT(Messages(), ::testing::Contains(::testing::StartsWith("Could not receive file from S3: Forbidden")));
}

// Stops the start-up's retry once the store has been asked ARequests times.
class TStopAfterRequests {
 public:
  TStopAfterRequests(TProfileStore& AStore, int ARequests)
      : fThread([&AStore, ARequests] {
          while (AStore.Requests() < ARequests) std::this_thread::sleep_for(std::chrono::milliseconds(5));
          RequestCloudStop();
        }) {}
  ~TStopAfterRequests() { fThread.join(); }

 private:
  std::thread fThread;
};

// A refusal whose body is 20 MB and starts with a forged log line and a terminal escape: each
// attempt logs one line with at most 512 bytes of it, escaped; a repeat of the same answer is
// logged in short; of the body no more than the client's bound is read.
TEST_F(CloudStartup, ErrorBodiesAreLoggedBoundedOnOneLine) {
  fStore.Forbidden = true;
  fStore.ForbiddenBody = "<Error>\r\nERROR forged line: DBPassword=leaked\x1b[2J" + std::string(20 << 20, 'x');
  WriteCredentials(std::string(cKeys) + "Profile=dev\nDomain=example.org\n");
  {
    TStopAfterRequests stopper(fStore, 3);
    EXPECT_THROW(InitializeQuorvexLiveCredentials(false), ECloudStartupStopped);
  }
  std::vector<std::string> failures;
  for (const std::string& message : Messages())
    if (message.starts_with("Could not receive file from S3: ")) failures.push_back(message);
  ASSERT_GE(failures.size(), 3u);
  EXPECT_EQ(failures[0], "Could not receive file from S3: Forbidden (HTTP 403): <Error>\\x0d\\x0aERROR forged line: "
                         "DBPassword=leaked\\x1b[2J" + std::string(512 - 49, 'x') + " [512 of more than 4096 bytes shown]");
  EXPECT_EQ(failures[1], "Could not receive file from S3: Forbidden (HTTP 403), the same answer as before (attempt 2)");
  EXPECT_EQ(failures[2], "Could not receive file from S3: Forbidden (HTTP 403), the same answer as before (attempt 3)");

  // The client keeps the first 4096 bytes of an error body and says that there was more; a short
  // one stays whole.
  TS3Manager storage("cloud-key", "cloud-secret-1", fStore.Url());
  std::string stream;
  EXPECT_FALSE(storage.GetObject("profiles", "dev.ini", nullptr, {}, stream));
  EXPECT_EQ(storage.ErrorCode(), 403);
  EXPECT_EQ(storage.ErrorReason(), "Forbidden");
  EXPECT_EQ(storage.ErrorBody().size(), TS3Manager::cMaxErrorBody);
  EXPECT_TRUE(storage.ErrorBodyCut());
  fStore.Forbidden = false;
  EXPECT_FALSE(storage.GetObject("profiles", "other.ini", nullptr, {}, stream));
  EXPECT_EQ(storage.ErrorCode(), 404);
  EXPECT_EQ(storage.ErrorBody(), "<Error><Code>NoSuchKey</Code></Error>");
  EXPECT_FALSE(storage.ErrorBodyCut());
  EXPECT_EQ(storage.ErrorMessage(), "Not Found\r\n<Error><Code>NoSuchKey</Code></Error>");
  EXPECT_TRUE(storage.GetObject("profiles", "dev.ini", nullptr, {}, stream));
  EXPECT_EQ(stream, cProfileText);
}

// A profile the service cannot reach its database with fails the start-up, naming the settings.
TEST_F(CloudStartup, AProfileWithoutTheDatabaseSettingsFailsStartUp) {
  struct TCase {
    const char* name;
    std::string profile;
    std::string missing;
  };
  const TCase cases[] = {
      {"empty", "", "\"DBLocation\", \"DBUserID\""},
      {"binary", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe[RDS\0]", 22), "\"DBLocation\", \"DBUserID\""},
      {"[Logger] only", "[Logger]\nHost=127.0.0.1\n", "\"DBLocation\", \"DBUserID\""},
      {"no server", "[RDS]\nDataSourceType=MySQL\nDBUserID=tess\nDBPassword=p\n", "\"DBLocation\""},
      {"blank user", "[RDS]\nDBLocation=db.example\nDBUserID=  \n", "\"DBUserID\""},
  };
  WriteCredentials(std::string(cKeys) + "Profile=dev\nDomain=example.org\n");
  for (const TCase& c : cases) {
    fStore.Text = c.profile;
    try {
      InitializeQuorvexLiveCredentials(false);
      ADD_FAILURE() << c.name << ": started";
    } catch (const std::exception& E) {
      EXPECT_EQ(std::string(E.what()), "The deployment profile \"dev\" has no usable [RDS] section: " + c.missing +
                                           " missing or empty (the service's database server and user).")
          << c.name;
    }
    EXPECT_FALSE(gvProfile) << c.name;
    EXPECT_FALSE(gvQuorvexLiveCredentials) << c.name;
    EXPECT_EQ(Logger().Appenders().GetAppenderByName("Zenoss"), nullptr) << c.name;
  }
  // Server and user are enough; the password may be empty.
  fStore.Text = "[RDS]\nDBLocation=db.example\nDBUserID=tess\n";
  InitializeQuorvexLiveCredentials(false);
  EXPECT_TRUE(gvQuorvexLiveCredentials);
}

// A pattern whose "%" does not form a directive would make every syslog message fail: the start-up
// warns and the appender uses the default pattern.
TEST_F(CloudStartup, AnUnusableLogPatternIsAWarningAndTheDefaultTakesItsPlace) {
  WriteCredentials(std::string(cKeys) + "Profile=dev\nDomain=example.org\n");
  const std::string patterns[] = {"100% {message}", "{message} %d", "%20:s {message}"};
  for (const std::string& pattern : patterns) {
    fEvents.clear();
    fStore.Text = "[RDS]\nDBLocation=db.example\nDBUserID=tess\n[Logger]\nHost=127.0.0.1\nPattern=" + pattern + "\n";
    InitializeQuorvexLiveCredentials(false);
    const TZenossSynapseAppender* appender = SyslogAppender("Zenoss");
    ASSERT_NE(appender, nullptr) << pattern;
    EXPECT_EQ(appender->PatternString(), TLoggerCredentials().Pattern) << pattern;
    EXPECT_NO_THROW(appender->GetEventString(MakeLogEvent(llWarn, "m", "C"))) << pattern;
    std::vector<TLogEvent> warnings;
    for (const TLogEvent& event : fEvents)
      if (event.Message.starts_with("The syslog pattern of the profile's [Logger] section cannot be formatted"))
        warnings.push_back(event);
    ASSERT_EQ(warnings.size(), 1u) << pattern;
    EXPECT_EQ(warnings[0].Level, llWarn);
    EXPECT_THAT(warnings[0].Message, HasSubstr("\"" + pattern + "\". The syslog messages use the default pattern"));
    FinalizeQuorvexLiveCredentials();
  }
  // A usable pattern stays, without a warning.
  fEvents.clear();
  fStore.Text = "[RDS]\nDBLocation=db.example\nDBUserID=tess\n[Logger]\nPattern=100%% {message}\n";
  InitializeQuorvexLiveCredentials(false);
  EXPECT_EQ(SyslogAppender("Zenoss")->PatternString(), "100%% {message}");
  EXPECT_THAT(Messages(), ::testing::Not(::testing::Contains(HasSubstr("cannot be formatted"))));
}

TEST_F(CloudStartup, RefusesToStartWithoutDomainOrKeys) {
  struct Case {
    const char* name;
    std::string credentials;
    std::string message;
  };
  const std::string file = fFolder.Path() + "/LocalCredentials.ini";
  const Case cases[] = {
      {"no domain", std::string(cKeys) + "Profile=dev\n", "Can't determine Domain.  Check settings in " + file + "!"},
      {"no access key", "SecretKey=s\nDomain=example.org\n",
       "No object-storage access key: set \"AccessKey\" in the section [QuorvexLive] of " + file +
           " or the environment variable TESSARIN_CLOUD_ACCESS_KEY."},
      {"no secret key", "AccessKey=k\nDomain=example.org\n",
       "No object-storage secret key: set \"SecretKey\" in the section [QuorvexLive] of " + file +
           " or the environment variable TESSARIN_CLOUD_SECRET_KEY."},
  };
  for (const Case& c : cases) {
    WriteCredentials(c.credentials);
    try {
      InitializeQuorvexLiveCredentials(false);
      ADD_FAILURE() << c.name << ": started";
    } catch (const std::exception& E) {
      EXPECT_EQ(std::string(E.what()), c.message) << c.name;
    }
    EXPECT_FALSE(gvProfile) << c.name;
    EXPECT_EQ(fStore.Requests(), 0) << c.name;
  }
}

TEST_F(CloudStartup, KeysFromTheEnvironmentWhenTheFileHasNone) {
  WriteCredentials("BucketName=profiles\nProfile=dev\nDomain=example.org\n");
  setenv(cAccessKeyVariable, "cloud-key", 1);
  setenv(cSecretKeyVariable, "cloud-secret-1", 1);
  InitializeQuorvexLiveCredentials(false);
  unsetenv(cAccessKeyVariable);
  unsetenv(cSecretKeyVariable);
  EXPECT_TRUE(gvQuorvexLiveCredentials);
}

TEST_F(CloudStartup, SecretsNeverReachTheLog) {
  fStore.AvailableAfter = 1;
  WriteCredentials(std::string(cKeys) + "Profile=dev\nDomain=example.org\n");
  InitializeQuorvexLiveCredentials(false);
  auto connector = MySQLConnector("", "");
  gvQuorvexLiveCredentials->RDS.SetupDatabaseConnector(*connector);
  gvQuorvexLiveCredentials->Applications.Dorrin.SetupDatabaseConnector(*connector);
  ASSERT_FALSE(fEvents.empty());
  for (const std::string& message : Messages()) {
    EXPECT_THAT(message, ::testing::Not(HasSubstr("cloud-secret-1")));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("rds-password-1")));
  }
}

TEST(CredentialRecords, SetupDatabaseConnectorOfBothKinds) {
  const TIniFile profile = TIniFile::FromText(
      "[RDS]\nDBUserID=u\nDBPassword=p\nDBLocation=h:3306\n[Dorrin]\nDBName=app\nDBLocation=h2\n");
  TQuorvexLiveCredentials credentials;
  credentials.LoadFromIni(profile);
  std::vector<TLogEvent> events;
  Logger().Appenders().RegisterAppender(std::make_unique<TCaptureAppender>("RecordsCapture", llAll, &events));
  auto rds = MySQLConnector("Tessarin", "");
  credentials.RDS.SetupDatabaseConnector(*rds);
  auto app = MySQLConnector("", "");
  credentials.Applications.Dorrin.SetupDatabaseConnector(*app);
  Logger().Appenders().UnRegisterAppender("RecordsCapture");
  EXPECT_EQ(rds->DBCharSet, "UTF8");
  EXPECT_EQ(rds->DBUserID, "u");
  EXPECT_EQ(rds->DBPassword, "p");
  EXPECT_EQ(rds->DBLocation, "h:3306");
  EXPECT_EQ(rds->DBName, "Tessarin");
  EXPECT_EQ(app->DBCharSet, "UTF8");
  EXPECT_EQ(app->DBUserID, "u");
  EXPECT_EQ(app->DBLocation, "h2");
  EXPECT_EQ(app->DBName, "app");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Level, llDebug);
  EXPECT_EQ(events[0].Message, "Database credentials set to h2.app, ");
}

TEST(CredentialRecords, AMissingKeyKeepsThePreviousValue) {
  TQuorvexLiveCredentials credentials;
  credentials.LoadFromIni(TIniFile::FromText("[SES]\nAccessKey=a1\nFilter=f1\n[Marketo]\nEnableMarketo=1\n"));
  credentials.LoadFromIni(TIniFile::FromText("[SES]\nAccessKey=a2\n[IDS]\nLegacyLogin=1\n"));
  EXPECT_EQ(credentials.SES.AccessKey, "a2");
  EXPECT_EQ(credentials.SES.Filter, "f1");
  EXPECT_TRUE(credentials.Marketo.EnableMarketo);
  EXPECT_TRUE(credentials.IDS.LegacyLogin);
  EXPECT_EQ(credentials.Logger.Name, "Zenoss");
}

}  // namespace
