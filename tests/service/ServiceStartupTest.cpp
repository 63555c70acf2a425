// The configuration file, the event-dispatching client and the service's start-up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

#include "catalog/ResourceFile.h"
#include "catalog/SystemCatalog.h"
#include "database/DatabaseSchema.h"
#include "database/SystemConnectors.h"
#include "database/vld_ZeosConnector.h"
#include "diagnostics/SystemExceptions.h"
#include "hosting/Exports.h"
#include "hosting/LibraryContext.h"
#include "identity/vld_EDSClient.h"
#include "service/Common.h"
#include "service/ServiceContext.h"
#include "runtime/StringUtils.h"
#include "service/TessarinQuapp.h"
#include "support/ChildProcess.h"
#include "support/LogFiles.h"
#include "support/TempDirectory.h"

namespace {

// <temp>/app is the root directory; the configuration file lives in <temp>.
struct TServiceRoot {
  TTempDirectory Top;
  std::string App() const { return Top.File("app"); }
  // WriteConfig replaces the whole file each time, so every test states the full configuration it
  // relies on and none inherits the file an earlier test left behind.
  void WriteConfig(const std::string& AText) const { WriteWholeFile(Top.File("LocalDorrin.ini"), AText); }
};

// A function-local static creates the temporary directory on first use and shares it between the
// environment and every test. Forked children inherit the same paths.
TServiceRoot& Root() {
  static TServiceRoot root;
  return root;
}

// The service's resource file; ARequiresDatabase is its FRequiresVQD.
void WriteResourceFile(bool ARequiresDatabase) {
  // Only RequiresVQD varies with the argument; the title, character set and plugin type stay the
  // same across both resource files the tests write.
  TGlobalCatalogSection global;
  global.QuappTitle = "Tessarin";
  global.QuappBrowserCharSet = "utf-8";
  global.QuappType = xtVelderPlugin;
  global.RequiresVQD = ARequiresDatabase;
  // The resource file goes into the root directory, next to the data folder that relative database
  // paths resolve against.
  WriteWholeFile(Root().App() + "/Tessarin.Vqr",
                 ComposeApplicationResourceFile(global, "{5C0E7A1D-3B94-4F62-9A8E-71D2C4B6E053}"));
}

class TServiceEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test. The host settings file is written before the catalog is given its
  // name, and its RootDirectory points at App(), so start-up and LoadConfig both resolve the root,
  // and the configuration in its parent, inside the temporary directory.
  void SetUp() override {
    std::filesystem::create_directories(Root().App());
    WriteResourceFile(false);
    WriteWholeFile(Root().Top.File("host-settings.ini"), "[Configuration]\nRootDirectory=" + Root().App() + "\n");
    Catalog().SetHostSettingsFileName(Root().Top.File("host-settings.ini"));
  }
};

// Registered during static initialisation; GoogleTest owns the environment from here on, and the
// pointer itself is never read.
[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TServiceEnvironment);

// FirebirdConfig replaces %DATA% with an absolute folder, so a test can give its data and logs a
// folder of their own. The start-up tests search the logs for the password "secret" to check it
// never appears there.
const char* const cFirebirdConfig =
    "[General]\nServerMode=smPersonal\nDataPath=%DATA%\n"
    "[Services]\nIdentityServiceURL=http://127.0.0.1:1/?cls=soap\nEDSServiceURL=http://eds.local/\n"
    "[DataSource]\nDataSourceType=firebird\nDatabaseFile=data/acl.fdb\nUser=SYSDBA\nPassword=secret\n";

// The log of the data folder the configuration names.
std::string ServiceLog(const std::string& ADataFolder = "data") {
  // The log path is <data folder>/logs/Tessarin/ plus today's file name. Pass the same folder name
  // given to FirebirdConfig so that each configuration's log is read on its own.
  return ReadWholeFile(Root().Top.File(ADataFolder + "/logs/Tessarin/") + TodaysLogFileName());
}

std::string FirebirdConfig(const std::string& ADataFolder = "data") {
  // For example, FirebirdConfig("reachable") yields DataPath=<temp>/reachable.
  return ReplaceAll(cFirebirdConfig, "%DATA%", Root().Top.File(ADataFolder));
}

// The connector of the library's context (null while there is none).
TDatabaseServiceConnector* ServiceConnector() {
  // There is no context before start-up or after a failed one, so a non-null connector is what the
  // start-up children take as proof that start-up got that far.
  THostContext* context = LibraryContext();
  return context ? TServiceContext::Of(*context).Connector() : nullptr;
}

}  // namespace

TEST(Configuration, ServerModeByMemberNameIgnoringCase) {
  struct Case {
    const char* name;
    uint8_t mode;
  };
  // "smweb" and "SMPERSONAL" match regardless of case. "smWeb " with a trailing space does not
  // match, so the name is compared without trimming; anything unmatched gives cUnknownServerMode.
  const Case cases[] = {{"smweb", smWeb}, {"SMPERSONAL", smPersonal}, {"smEXS", smEXS},
                        {"smEnterprise", cUnknownServerMode}, {"", cUnknownServerMode}, {"smWeb ", cUnknownServerMode}};
  for (const Case& c : cases) EXPECT_EQ(ServerModeFromName(c.name), c.mode) << c.name;
}

TEST(Configuration, ReadsTheFileInTheParentOfTheRoot) {
  Root().WriteConfig(FirebirdConfig());
  TServiceConfiguration config = LoadConfig();
  // The name is the root joined with "/../LocalDorrin.ini" and is not normalised, so it is
  // compared as that exact text.
  EXPECT_EQ(ConfigFileName(), Root().App() + "/../LocalDorrin.ini");
  EXPECT_EQ(config.ServerMode, smPersonal);
  EXPECT_EQ(config.IdentityServiceURL, "http://127.0.0.1:1/?cls=soap");
  EXPECT_EQ(config.EventDispatchingServiceURL, "http://eds.local/");
  EXPECT_EQ(config.DBType, "firebird");

  Root().WriteConfig("[General]\nServerMode=smEXS\n");  // no Services, no DataSource: empty values
  config = LoadConfig();
  EXPECT_EQ(config.ServerMode, smEXS);
  EXPECT_EQ(config.IdentityServiceURL, "");
  EXPECT_EQ(config.DBType, "");
}

TEST(Configuration, CloudSettingsWithTheirDefaults) {
  Root().WriteConfig("[General]\nServerMode=smWeb\n");
  TServiceConfiguration config = LoadConfig();
  // With no [Cloud] section, CloudProfile is on and every cloud setting takes the default checked
  // below.
  EXPECT_TRUE(config.CloudProfile);
  EXPECT_EQ(config.Cloud.CredentialsFolder, "/etc/velder/");
  EXPECT_EQ(config.Cloud.StorageEndpoint, "http://s3.amazonaws.com");
  EXPECT_EQ(config.Cloud.SettingsServiceURL, "");  // the fixed local endpoint
  EXPECT_EQ(config.Cloud.SyslogPort, 514);
  EXPECT_EQ(config.Cloud.RetryInterval, std::chrono::milliseconds(5000));
  EXPECT_EQ(config.CloudIdentityServiceURL, "");

  // ProfileSource matches regardless of case ("localconfiguration"), and "$domain" in the identity
  // URL is kept literally.
  Root().WriteConfig("[General]\nServerMode=smWeb\n[Cloud]\nProfileSource=localconfiguration\n"
                     "CredentialsFolder=/srv/creds\nStorageEndpoint=http://127.0.0.1:9000/\n"
                     "SettingsServiceURL=http://127.0.0.1:1/s\nIdentityServiceURL=http://ids.$domain:81/\n"
                     "SyslogPort=5514\nProfileRetryInterval=250\n");
  config = LoadConfig();
  EXPECT_FALSE(config.CloudProfile);
  // The values read back show a slash added to CredentialsFolder and the trailing slash removed
  // from StorageEndpoint.
  EXPECT_EQ(config.Cloud.CredentialsFolder, "/srv/creds/");
  EXPECT_EQ(config.Cloud.StorageEndpoint, "http://127.0.0.1:9000");
  EXPECT_EQ(config.Cloud.SettingsServiceURL, "http://127.0.0.1:1/s");
  EXPECT_EQ(config.Cloud.SyslogPort, 5514);
  EXPECT_EQ(config.Cloud.RetryInterval, std::chrono::milliseconds(250));
  EXPECT_EQ(config.CloudIdentityServiceURL, "http://ids.$domain:81/");

  Root().WriteConfig("[General]\nServerMode=smWeb\n[Cloud]\nProfileSource=Disk\n");
  // A ProfileSource outside the known names fails the whole read rather than falling back to a
  // default.
  EXPECT_THROW(LoadConfig(), std::runtime_error);
}

TEST(Configuration, MissingFileIsRefusedWithItsName) {
  std::filesystem::remove(Root().Top.File("LocalDorrin.ini"));
  try {
    LoadConfig();
    FAIL() << "no exception";
  } catch (const std::exception& E) {
    // The message carries the same unnormalised path that ConfigFileName returns.
    EXPECT_EQ(std::string(E.what()), "Unable to load configuration file: " + Root().App() + "/../LocalDorrin.ini");
  }
}

// Every setting the service reads is checked when the file is read: a value that does not parse
// names the file, the section, the key and the value (it used to become a default without a word:
// "CausalReads=yes please" read as 0, "ServerMode=smPersonal ;x" gave "Unknown server mode: 255").
TEST(Configuration, ValuesThatDoNotParseStopTheStart) {
  struct Case {
    const char* from;  // a line of FirebirdConfig, or "" to append
    const char* to;
    const char* message;  // after "Invalid setting in <file>: "
  };
  const Case cases[] = {
      {"ServerMode=smPersonal", "ServerMode=smEnterprise",
       "[General] ServerMode=smEnterprise (expected one of smPersonal, smEXS, smWeb)"},
      {"ServerMode=smPersonal", "ServerMode=smPersonal,smWeb", "[General] ServerMode=smPersonal,smWeb (expected"},
      {"", "CausalReads=yes please", "[DataSource] CausalReads=yes please (expected 1 or 0"},
      {"", "ConnectTimeout=ten", "[DataSource] ConnectTimeout=ten (expected a whole number from 0 to"},
      {"", "ConnectTimeout=-5", "[DataSource] ConnectTimeout=-5 (expected"},
      {"IdentityServiceURL=http://127.0.0.1:1/?cls=soap", "IdentityServiceURL=ids.example.com/?cls=soap",
       "[Services] IdentityServiceURL=ids.example.com/?cls=soap (expected an http:// or https:// address)"},
      {"EDSServiceURL=http://eds.local/", "EDSServiceURL=http://", "[Services] EDSServiceURL=http:// (expected"},
      {"", "[Cloud]\nSyslogPort=70000", "[Cloud] SyslogPort=70000 (expected a whole number from 1 to 65535)"},
      {"", "[Cloud]\nProfileRetryInterval=5s", "[Cloud] ProfileRetryInterval=5s (expected"},
      {"", "[Cloud]\nProfileSource=Disk", "[Cloud] ProfileSource=Disk (expected one of S3, LocalConfiguration)"},
      {"", "[Cloud]\nStorageEndpoint=s3.amazonaws.com", "[Cloud] StorageEndpoint=s3.amazonaws.com (expected"},
  };
  for (const Case& c : cases) {
    // With an empty "from", the line is appended at the end of the text. That puts it in
    // [DataSource], the last section of the base file, unless the case opens its own [Cloud]
    // section first.
    const std::string text = *c.from ? ReplaceAll(FirebirdConfig(), c.from, c.to) : FirebirdConfig() + c.to + "\n";
    Root().WriteConfig(text);
    try {
      LoadConfig();
      ADD_FAILURE() << "accepted: " << c.to;
    } catch (const ESettingError& E) {
      // rfind(..., 0) == 0 is a prefix test, so messages ending at "(expected" check only the
      // start of the hint. Any exception type other than ESettingError escapes the catch and fails
      // the test.
      EXPECT_EQ(std::string(E.what()).rfind("Invalid setting in " + ConfigFileName() + ": " + c.message, 0), 0u)
          << E.what();
    }
  }
}

// The forms an operator writes: inline comments, a byte-order mark, Windows line ends, a quoted
// password holding " ;", an ODBC connection string with ";" in it, the switches' words.
TEST(Configuration, CommentsQuotesAndTheByteOrderMark) {
  // The text opens with a UTF-8 byte-order mark and uses CRLF line ends throughout; each value
  // after it carries a trailing inline comment.
  Root().WriteConfig(
      "\xEF\xBB\xBF[General]\r\nServerMode=smPersonal   ; smPersonal or smEXS\r\nDataPath=/srv/t ; logs\r\n"
      "[DataSource]\r\nDataSourceType=MSSQL ; the server\r\nPassword=\"p ;w#\"  ; quoted\r\n"
      "ConnectionString=Driver={ODBC Driver 18 for SQL Server};Server=h,1433;Encrypt=no   ; as written\r\n"
      "ConnectTimeout=7 ; seconds\r\nCausalReads=on\r\n");
  const TServiceConfiguration config = LoadConfig();
  EXPECT_EQ(config.ServerMode, smPersonal);
  // "/srv/t ; logs" reads as "/srv/t": a ';' after whitespace starts a comment, and the whitespace
  // before it is dropped.
  EXPECT_EQ(config.DataFolder, "/srv/t");
  EXPECT_EQ(config.DBType, "MSSQL");
  // Password and ConnectionString are read back directly through TIniFile from the same file.
  const TIniFile ini(ConfigFileName());
  EXPECT_EQ(ini.ReadString("DataSource", "Password", ""), "p ;w#");
  // The ';' characters that follow text directly stay in the value. Only the one after the spaces,
  // "; as written", is cut, and the quoted " ;" in the password survives because it sits inside
  // quotes.
  EXPECT_EQ(ini.ReadString("DataSource", "ConnectionString", ""),
            "Driver={ODBC Driver 18 for SQL Server};Server=h,1433;Encrypt=no");
}

// The configuration the package installs, read through the service's own reader from where the
// package puts it (the parent folder of the root directory), and the values the service then uses.
TEST(Configuration, ThePackagedConfigurationAsInstalled) {
  // TESSARIN_SOURCE_TREE is a macro supplied to the build naming the source directory.
  const char* source = TESSARIN_SOURCE_TREE;
  const std::string packaged = ReadWholeFile(std::string(source) + "/packaging/LocalDorrin.ini");
  // An unreadable file reads as empty, so this stops the test before an empty configuration is
  // loaded.
  ASSERT_FALSE(packaged.empty());
  Root().WriteConfig(packaged);
  const TServiceConfiguration config = LoadConfig();
  EXPECT_EQ(config.ServerMode, smPersonal);
  EXPECT_EQ(config.DataFolder, "/var/lib/tessarin/data");
  EXPECT_EQ(config.IdentityServiceURL, "https://ids.example.com/?cls=soap");
  EXPECT_EQ(config.EventDispatchingServiceURL, "");
  EXPECT_EQ(config.DBType, "Firebird");
  const auto connector = CreateEnterpriseModeConnector(config, false);
  ASSERT_EQ(connector->Dialect(), TSQLDialect::sdFirebird);
  EXPECT_EQ(connector->DBLocation, "/var/lib/tessarin/data");
  EXPECT_EQ(connector->DBName, "acl.fdb");
  EXPECT_EQ(connector->DBUserID, "SYSDBA");
  EXPECT_EQ(connector->DBPassword, "");
}

// The configuration examples of the README, as an operator copies them with their comments.
TEST(Configuration, TheReadmeExamplesReadAsTheyAreMeant) {
  const char* source = TESSARIN_SOURCE_TREE;
  const std::string readme = ReadWholeFile(std::string(source) + "/README.md");
  std::vector<std::string> blocks;
  // Each "```ini\n" fence is found, its seven characters are skipped, and the block runs up to the
  // next "```". An unclosed fence fails the test.
  for (size_t at = 0; (at = readme.find("```ini\n", at)) != std::string::npos;) {
    at += 7;
    const size_t end = readme.find("```", at);
    ASSERT_NE(end, std::string::npos);
    const std::string block = readme.substr(at, end - at);
    // Only blocks that set ServerMode or DataSourceType count as whole configurations; other ini
    // snippets are skipped.
    if (block.find("ServerMode=") != std::string::npos || block.find("DataSourceType=") != std::string::npos)
      blocks.push_back(block);
  }
  ASSERT_GE(blocks.size(), 4u);
  for (const std::string& block : blocks) {
    Root().WriteConfig(block);
    EXPECT_NO_THROW(LoadConfig()) << block;
  }
  // The first such block is expected to be the personal-mode Firebird example.
  Root().WriteConfig(blocks[0]);
  TServiceConfiguration config = LoadConfig();
  EXPECT_EQ(config.ServerMode, smPersonal);
  EXPECT_EQ(config.DataFolder, "/var/lib/tessarin");
  EXPECT_EQ(config.EventDispatchingServiceURL, "");
  EXPECT_EQ(config.DBType, "Firebird");
  EXPECT_EQ(CreateEnterpriseModeConnector(config, false)->DBName, "acl.fdb");
  // The Galera example: CausalReads on.
  const auto galera = std::find_if(blocks.begin(), blocks.end(),
                                   [](const std::string& ABlock) { return ABlock.find("CausalReads=") != std::string::npos; });
  ASSERT_NE(galera, blocks.end());
  // The placeholder is replaced with a port number so the block reads as a complete configuration.
  Root().WriteConfig(ReplaceAll(*galera, "<galera balancer port>", "3306"));
  config = LoadConfig();
  EXPECT_EQ(config.ServerMode, smWeb);
  EXPECT_FALSE(config.CloudProfile);
  const auto connector = CreateServiceConnector(config, false);
  // The cast checks that CreateServiceConnector chose the MySQL connector for this data source,
  // and gives access to its CausalReads flag.
  auto* mysql = dynamic_cast<TZeosMySQLServiceConnector*>(connector.get());
  ASSERT_NE(mysql, nullptr);
  EXPECT_TRUE(mysql->CausalReads);
}

TEST(Configuration, FirebirdConnectorFromTheDataSource) {
  Root().WriteConfig(FirebirdConfig());
  const TServiceConfiguration config = LoadConfig();
  auto connector = CreateEnterpriseModeConnector(config);
  ASSERT_EQ(connector->Dialect(), TSQLDialect::sdFirebird);
  // A relative DatabaseFile resolves against the root directory, not DataPath: "data/acl.fdb"
  // gives DBLocation "<root>/data" and DBName "acl.fdb".
  EXPECT_EQ(connector->DBLocation, Root().App() + "/data");
  EXPECT_EQ(connector->DBName, "acl.fdb");
  EXPECT_EQ(connector->DBUserID, "SYSDBA");
  EXPECT_EQ(connector->DBCharSet, "UTF8");

  TDatabaseServiceConnector absolute;
  // An absolute path is split at its last slash into folder and file name.
  SetDatabaseFile(absolute, "/var/lib/tessarin/acl.fdb");
  EXPECT_EQ(absolute.DBLocation, "/var/lib/tessarin");
  EXPECT_EQ(absolute.DBName, "acl.fdb");

  Root().WriteConfig(ReplaceAll(FirebirdConfig(), "DatabaseFile=data/acl.fdb", "DatabaseFile=inet://127.0.0.1:3051//srv/acl.fdb"));
  EXPECT_EQ(CreateEnterpriseModeConnector(config)->DBConnectionString, "inet://127.0.0.1:3051//srv/acl.fdb");
}

TEST(Configuration, UnknownDataSourceTypeIsAServerError) {
  Root().WriteConfig(ReplaceAll(FirebirdConfig(), "DataSourceType=firebird", "DataSourceType=Access"));
  // LoadConfig accepts any DataSourceType text; the refusal comes only when the connector is
  // created.
  const TServiceConfiguration config = LoadConfig();
  try {
    CreateEnterpriseModeConnector(config);
    FAIL() << "no exception";
  } catch (const EVLDException& E) {
    EXPECT_EQ(E.Message, "Unknown DataSourceType in config file: Access");
    EXPECT_EQ(E.ErrorCode, 0);
    EXPECT_EQ(E.LogLevel, llError);
  }
}

TEST(EventDispatching, AddressAndManager) {
  InitializeEDSUnit();
  // After InitializeEDSUnit the address holds "$domain" literally.
  EXPECT_EQ(EDSUrl(), "http://eds.$domain/?cls=soap");
  // An empty URL leaves the current address unchanged.
  SetEDSServiceURL("");
  EXPECT_EQ(EDSUrl(), "http://eds.$domain/?cls=soap");
  TEDSManager* manager = EDSManager();
  // A second InitializeEDSManager keeps the existing manager and does not change the address.
  InitializeEDSManager("http://other/");
  EXPECT_EQ(EDSManager(), manager);
  EXPECT_EQ(EDSUrl(), "http://eds.$domain/?cls=soap");
  FinalizeEDSManager();
  try {
    // Finalizing a manager that is already finalized throws instead of passing silently.
    FinalizeEDSManager();
    FAIL() << "no exception";
  } catch (const EVLDException& E) {
    EXPECT_EQ(E.Message, "EDSManager is not initialized");
  }
  FinalizeEDSUnit();
}

// Start-up runs once per process: each case in a child.
TEST(ServiceStartup, StartsAndRaisesTheWebMethodPostLimits) {
  Root().WriteConfig(FirebirdConfig());
  // The lambda's return value becomes the child's exit status. Each nonzero value names the step
  // that failed, so a failure shows which step broke.
  int status = RunInChildProcess([] {
    // StartupProc returns 1 when start-up succeeds and 0 when it fails.
    if (StartupProc() != 1) return 1;
    if (!ServiceConnector()) return 2;
    const TPostSubmitLimits& limits = Catalog().PostLimits;
    // The limit is exclusive: cWebMethodPostLimit - 1 bytes are accepted, cWebMethodPostLimit
    // bytes are refused. Kind names match regardless of case ("SOAP" and "soap").
    if (!limits.CanAccept("json", cWebMethodPostLimit - 1) || limits.CanAccept("json", cWebMethodPostLimit)) return 3;
    if (!limits.CanAccept("SOAP", cWebMethodPostLimit - 1) || limits.CanAccept("soap", cWebMethodPostLimit)) return 4;
    // The event-dispatching address comes from the configuration's EDSServiceURL.
    if (EDSUrl() != "http://eds.local/") return 5;
    std::string log = ServiceLog();
    if (log.find("INFO  Startup Completed") == std::string::npos) return 6;
    if (log.find("secret") != std::string::npos) return 7;  // the database password is never logged
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// With FRequiresVQD the service opens its own database before the start event: it starts when
// the database opens and ends its start-up when it does not.
TEST(ServiceStartup, ARequiredDatabaseIsOpenedBeforeTheStart) {
  // The destructor restores the resource file without a required database on every exit path,
  // including a failed assertion, because the other start-up tests expect to start without one.
  struct TRequired {
    TRequired() { WriteResourceFile(true); }
    ~TRequired() { WriteResourceFile(false); }
  } required;
  const std::string database = Root().App() + "/data/required.fdb";
  std::filesystem::create_directories(Root().App() + "/data");
  // Removed so that CreateFirebirdACLDatabase starts from no file at all.
  std::filesystem::remove(database);
  // The embedded engine does not survive a fork: it runs in the children only.
  ASSERT_EQ(RunInChildProcess([&] {
              CreateFirebirdACLDatabase(database, "SYSDBA", "");
              return 0;
            }),
            0);

  // The "reachable" data folder keeps this case's log separate, so a later case cannot find its
  // lines there.
  Root().WriteConfig(ReplaceAll(FirebirdConfig("reachable"), "data/acl.fdb", "data/required.fdb"));
  EXPECT_EQ(RunInChildProcess([] {
              if (StartupProc() != 1) return 1;
              if (!ServiceConnector()) return 2;
              if (ServiceLog("reachable").find("Unable to connect") != std::string::npos) return 3;
              return 0;
            }),
            0);

  const std::string fatal =
      "FATAL Unable to connect to the Firebird database server; the Quapp will now terminate. EFirebirdError - ";
  const std::vector<std::pair<std::string, std::string>> unreachable = {
      {"missing", "data/missing.fdb"},           // no such database file
      {"refused", "inet://127.0.0.1:1//x.fdb"},  // no server listening
  };
  for (const auto& [folder, file] : unreachable) {
    Root().WriteConfig(ReplaceAll(FirebirdConfig(folder), "data/acl.fdb", file));
    // The folder is copied into a named local because the lambda captures by reference, and a
    // structured binding cannot be captured before C++20.
    const std::string logFolder = folder;
    EXPECT_EQ(RunInChildProcess([&] {
                // A failed database open makes start-up return 0 and leaves no connector behind.
                if (StartupProc() != 0) return 1;
                if (ServiceConnector()) return 2;
                const std::string log = ServiceLog(logFolder);
                if (log.find(fatal) == std::string::npos) return 3;
                if (log.find("secret") != std::string::npos) return 4;
                // The start event handler must never be reached when the database did not open.
                if (log.find("Calling OnStart event handler") != std::string::npos) return 5;
                return 0;
              }),
              0)
        << folder;
  }
}

// Without a ServerMode the mode is the unknown one, refused by the start event (a value that
// names no mode is refused when the file is read: Configuration.ValuesThatDoNotParseStopTheStart).
TEST(ServiceStartup, UnknownServerModeFailsStartup) {
  // Deleting the line leaves the mode unset, and the log shows it as 255.
  Root().WriteConfig(ReplaceAll(FirebirdConfig(), "ServerMode=smPersonal", ""));
  int status = RunInChildProcess([] {
    if (StartupProc() != 0) return 1;
    if (ServiceConnector()) return 2;
    // The log entry spans two lines joined by CRLF: the event and mode, then the exception type
    // and its message.
    if (ServiceLog().find("FATAL Error occurred in OnStart event (ServerMode=Plugin):\r\n"
                          "[std::runtime_error] Unknown server mode: 255") == std::string::npos)
      return 3;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(ServiceStartup, MissingConfigurationFailsStartupWithoutEndingTheProcess) {
  std::filesystem::remove(Root().Top.File("LocalDorrin.ini"));
  int status = RunInChildProcess([] {
    // StartupProc returning 0 shows that start-up reported the failure and came back instead of
    // ending the child process.
    return StartupProc() == 0 ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}
