#include "service/Common.h"

#include <algorithm>
#include <chrono>

#include "acl/ACLManagerFactory.h"
#include "acl/AbstractACLManager.h"
#include "cloud/CredentialManager.h"
#include "catalog/SystemCatalog.h"
#include "database/ConnectorFactory.h"
#include "database/SystemConnectors.h"
#include "diagnostics/SystemExceptions.h"
#include "runtime/FileUtils.h"
#include "runtime/StringUtils.h"

namespace {

constexpr const char* cServerModeNames[] = {"smPersonal", "smEXS", "smWeb"};

TIniFile OpenConfigFile() {
  std::string fileName = ConfigFileName();
  TIniFile ini(fileName);
  if (!ini.Exists()) throw std::runtime_error(Format("Unable to load configuration file: %s", {fileName}));
  return ini;
}

[[noreturn]] void RaiseUnknownServerMode(uint8_t AMode) {
  throw std::runtime_error(Format("Unknown server mode: %d", {int(AMode)}));
}

}  // namespace

std::string ConfigFileName() {
  return Catalog().GetProperty_RootDirectory() + cPathDelimiter + ".." + cPathDelimiter + std::string(cConfigFileName);
}

uint8_t ServerModeFromName(std::string_view AName) {
  for (uint8_t mode = 0; mode < std::size(cServerModeNames); ++mode)
    if (SameText(cServerModeNames[mode], AName)) return mode;
  return cUnknownServerMode;
}

TServiceConfiguration LoadConfig() {
  TIniFile ini = OpenConfigFile();
  TServiceConfiguration config;
  config.ServerMode = ServerModeFromName(ini.ReadString("General", "ServerMode", "smEnterprise"));
  config.IdentityServiceURL = ini.ReadString("Services", "IdentityServiceURL", "");
  config.EventDispatchingServiceURL = ini.ReadString("Services", "EDSServiceURL", "");
  config.DBType = ini.ReadString("DataSource", "DataSourceType", "");
  config.DataFolder = ini.ReadString("General", "DataPath", "");
  const std::string source = ini.ReadString("Cloud", "ProfileSource", "S3");
  if (SameText(source, "LocalConfiguration"))
    config.CloudProfile = false;
  else if (!SameText(source, "S3") && config.ServerMode == smWeb)
    throw std::runtime_error(Format("Unknown ProfileSource in config file: %s", {source}));
  TCloudSettings& cloud = config.Cloud;
  cloud.CredentialsFolder = IncludeTrailingPathDelimiter(ini.ReadString("Cloud", "CredentialsFolder", cloud.CredentialsFolder));
  cloud.StorageEndpoint = ini.ReadString("Cloud", "StorageEndpoint", cloud.StorageEndpoint);
  while (cloud.StorageEndpoint.ends_with('/')) cloud.StorageEndpoint.pop_back();
  cloud.SettingsServiceURL = ini.ReadString("Cloud", "SettingsServiceURL", cloud.SettingsServiceURL);
  cloud.SyslogPort = ini.ReadInteger("Cloud", "SyslogPort", cloud.SyslogPort);
  if (cloud.SyslogPort <= 0 || cloud.SyslogPort > 65535) cloud.SyslogPort = 514;
  const int32_t retry = ini.ReadInteger("Cloud", "ProfileRetryInterval", static_cast<int32_t>(cloud.RetryInterval.count()));
  cloud.RetryInterval = std::chrono::milliseconds(std::clamp<int32_t>(retry, 10, 3600000));
  config.CloudIdentityServiceURL = ini.ReadString("Cloud", "IdentityServiceURL", "");
  return config;
}

void SetDatabaseFile(TDatabaseServiceConnector& AConnector, std::string_view APath) {
  SetDatabaseFile(AConnector, APath, Catalog().GetProperty_RootDirectory());
}

void PingDatabase(TDatabaseServiceConnector& AConnector) {
  auto connection = AConnector.CreateConnection();
  const auto manager = CreateACLManager(*connection);
  TS_ACLEntries entries;
  manager->GetAccessList("test", entries);
}

void FBDatabaseWarmup(TDatabaseServiceConnector& AConnector) {
  try {
    PingDatabase(AConnector);
  } catch (...) {
    // The database shows its failure again on the first request that uses it.
  }
}

namespace {
// The bounds of a change's waits (writer claims, running again after conflicts), in seconds.
void ApplyChangeWaitLimits(TIniFile& AIni) {
  TChangeWaitLimits limits;
  limits.WriterWait = std::chrono::seconds(std::clamp(AIni.ReadInteger("DataSource", "WriterWaitSeconds", 30), 1, 3600));
  limits.ConflictRetry =
      std::chrono::seconds(std::clamp(AIni.ReadInteger("DataSource", "ConflictRetrySeconds", 30), 0, 3600));
  SetDefaultChangeWaitLimits(limits);
  SetFirebirdRestartBudget(limits.ConflictRetry);
}

// The bounds of each statement's waits, in seconds: for the server's answer, and for a lock.
void ReadStatementLimits(TIniFile& AIni, TConnectorSettings& ASettings) {
  ASettings.StatementTimeout = std::clamp(AIni.ReadInteger("DataSource", "StatementTimeout", 30), 0, 3600);
  ASettings.LockWaitTimeout = std::clamp(AIni.ReadInteger("DataSource", "LockWaitTimeout", 10), 0, 3600);
}
}  // namespace

std::unique_ptr<TDatabaseServiceConnector> CreateEnterpriseModeConnector(const TServiceConfiguration& AConfig,
                                                                         bool AWarmUp) {
  TIniFile ini = OpenConfigFile();
  ApplyChangeWaitLimits(ini);
  TConnectorSettings settings;
  settings.DataSourceType = AConfig.DBType;
  settings.DatabaseFile = ini.ReadString("DataSource", "DatabaseFile", "");
  settings.BaseDirectory = Catalog().GetProperty_RootDirectory();
  settings.DBLocation = ini.ReadString("DataSource", "DBLocation", "");
  settings.DBName = ini.ReadString("DataSource", "DBName", "");
  settings.DatabaseName = ini.ReadString("DataSource", "DatabaseName", "");
  settings.User = ini.ReadString("DataSource", "User", "");
  settings.Password = ini.ReadString("DataSource", "Password", "");
  settings.ConnectionString = ini.ReadString("DataSource", "ConnectionString", "");
  settings.ConnectTimeout = std::max(0, ini.ReadInteger("DataSource", "ConnectTimeout", settings.ConnectTimeout));
  settings.CausalReads = ini.ReadInteger("DataSource", "CausalReads", 0) != 0;
  ReadStatementLimits(ini, settings);
  auto connector = CreateConnector(settings);
  if (AWarmUp && connector->Dialect() == TSQLDialect::sdFirebird) {
    // The warm-up opens the database as the connector stood before its user name, password and
    // character set were set.
    TConnectorSettings warmUp = settings;
    warmUp.User.clear();
    warmUp.Password.clear();
    warmUp.CharSet.clear();
    FBDatabaseWarmup(*CreateConnector(warmUp));
  }
  return connector;
}

std::unique_ptr<TDatabaseServiceConnector> CreateCloudModeConnector() {
  TIniFile ini = OpenConfigFile();
  ApplyChangeWaitLimits(ini);
  TConnectorSettings settings;
  settings.DataSourceType = "MySQL";
  settings.DBName = ini.ReadString("DataSource", "DBName", "Tessarin");
  settings.DBLocation = ini.ReadString("DataSource", "DBLocation", "");
  settings.User = ini.ReadString("DataSource", "User", "");
  settings.Password = ini.ReadString("DataSource", "Password", "");
  settings.CausalReads = ini.ReadInteger("DataSource", "CausalReads", 0) != 0;
  ReadStatementLimits(ini, settings);
  return CreateConnector(settings);
}

std::unique_ptr<TDatabaseServiceConnector> CreateProfileConnector() {
  if (!gvQuorvexLiveCredentials) throw std::runtime_error("The cloud credentials are not loaded.");
  TConnectorSettings settings;
  settings.DataSourceType = "MySQL";
  settings.DBName = "Tessarin";
  auto connector = CreateConnector(settings);
  gvQuorvexLiveCredentials->RDS.SetupDatabaseConnector(*connector);
  return connector;
}

std::unique_ptr<TDatabaseServiceConnector> CreateServiceConnector(const TServiceConfiguration& AConfig,
                                                                  bool AWarmUp) {
  switch (AConfig.ServerMode) {
    case smPersonal:
    case smEXS: return CreateEnterpriseModeConnector(AConfig, AWarmUp);
    case smWeb: return AConfig.CloudProfile ? CreateProfileConnector() : CreateCloudModeConnector();
    default: RaiseUnknownServerMode(AConfig.ServerMode);
  }
}

void CheckDatabaseConnection(const TServiceConfiguration& AConfig) {
  // The profile that names the cloud database is read by the start event, after this check; the
  // database shows a failure on the first request then.
  if (AConfig.ServerMode == smWeb && AConfig.CloudProfile) return;
  const auto connector = CreateServiceConnector(AConfig, false);  // no warm-up: opening it is the check
  auto connection = connector->CreateConnection();
  connection->SetProperty_Connected(true);
  connection->SetProperty_Connected(false);
}
