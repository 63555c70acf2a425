/*
 * Reads the service's configuration file and builds database connectors from it. LoadConfig checks
 * the general, service, cloud and data-source settings into a TServiceConfiguration, raising on a
 * value out of range or form. CreateServiceConnector picks a connector builder by server mode. The
 * enterprise and cloud builders reopen the file and set the process-wide change wait limits first.
 * The profile builder takes its settings from credentials loaded beforehand.
 * CheckDatabaseConnection opens and closes one connection as a start-up test, and its failures
 * reach the caller as exceptions.
 */
#include "service/Common.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>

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

// The index is the mode number: ServerModeFromName answers it, and CreateServiceConnector compares
// it with smPersonal, smEXS and smWeb.
constexpr const char* cServerModeNames[] = {"smPersonal", "smEXS", "smWeb"};

// Each caller reopens the file, and a missing file stops it with the file name in the message.
TIniFile OpenConfigFile() {
  std::string fileName = ConfigFileName();
  TIniFile ini(fileName);
  if (!ini.Exists()) throw std::runtime_error(Format("Unable to load configuration file: %s", {fileName}));
  return ini;
}

// An address setting: empty, or an http:// or https:// URL with a host part.
std::string ReadAddress(const TIniFile& AIni, std::string_view ASection, std::string_view AKey,
                        std::string_view AFallback) {
  const std::string value = AIni.ReadString(ASection, AKey, AFallback);
  if (value.empty()) return value;
  const std::string lower = LowerCase(value);
  const size_t scheme = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
  if (scheme == 0 || value.size() == scheme || value[scheme] == '/' ||
      value.find_first_of(" \t") != std::string::npos)
    AIni.RaiseInvalid(ASection, AKey, value, "expected an http:// or https:// address");
  return value;
}

// The numbers and switches of the "DataSource" section, checked, over ASettings' defaults.
TConnectorSettings ReadDataSourceNumbers(const TIniFile& AIni, TConnectorSettings ASettings) {
  // Takes a copy of the settings and answers it changed. CausalReads defaults to false whatever
  // ASettings holds, and both timeouts are limited to 0..3600.
  ASettings.ConnectTimeout = AIni.ReadCheckedInteger("DataSource", "ConnectTimeout", ASettings.ConnectTimeout, 0,
                                                     std::numeric_limits<int32_t>::max());
  ASettings.CausalReads = AIni.ReadCheckedBool("DataSource", "CausalReads", false);
  ASettings.StatementTimeout = AIni.ReadCheckedInteger("DataSource", "StatementTimeout", ASettings.StatementTimeout, 0, 3600);
  ASettings.LockWaitTimeout = AIni.ReadCheckedInteger("DataSource", "LockWaitTimeout", ASettings.LockWaitTimeout, 0, 3600);
  return ASettings;
}

// noreturn lets the switch in CreateServiceConnector end without a return after its default case.
[[noreturn]] void RaiseUnknownServerMode(uint8_t AMode) {
  throw std::runtime_error(Format("Unknown server mode: %d", {int(AMode)}));
}

}  // namespace

// The file is looked for one directory above the catalog's root directory.
std::string ConfigFileName() {
  return Catalog().GetProperty_RootDirectory() + cPathDelimiter + ".." + cPathDelimiter + std::string(cConfigFileName);
}

// SameText ignores case, so "SMWEB" gives 2. A name not in the table gives cUnknownServerMode.
uint8_t ServerModeFromName(std::string_view AName) {
  for (uint8_t mode = 0; mode < std::size(cServerModeNames); ++mode)
    if (SameText(cServerModeNames[mode], AName)) return mode;
  return cUnknownServerMode;
}

TServiceConfiguration LoadConfig() {
  TIniFile ini = OpenConfigFile();
  TServiceConfiguration config;
  // A missing ServerMode keeps the unknown mode (the start event refuses it); a value that names
  // no mode is refused here, with the file, the section and the value.
  if (std::optional<std::string> mode = ini.FindValue("General", "ServerMode")) {
    config.ServerMode = ServerModeFromName(*mode);
    if (config.ServerMode == cUnknownServerMode)
      ini.RaiseInvalid("General", "ServerMode", *mode, "expected one of smPersonal, smEXS, smWeb");
  } else {
    // "smEnterprise" is not in cServerModeNames, so this gives cUnknownServerMode, as the comment
    // above describes.
    config.ServerMode = ServerModeFromName("smEnterprise");
  }
  config.IdentityServiceURL = ReadAddress(ini, "Services", "IdentityServiceURL", "");
  config.EventDispatchingServiceURL = ReadAddress(ini, "Services", "EDSServiceURL", "");
  config.SessionCacheSeconds = ini.ReadCheckedInteger("Services", "SessionCacheSeconds", 0, 0, cMaxSessionCacheSeconds);
  config.DBType = ini.ReadString("DataSource", "DataSourceType", "");
  config.DataFolder = ini.ReadString("General", "DataPath", "");
  // Only the two listed values are taken, and CloudProfile is set for S3 alone.
  const std::string source = ini.ReadChoice("Cloud", "ProfileSource", "S3", {"S3", "LocalConfiguration"});
  config.CloudProfile = source == "S3";
  TCloudSettings& cloud = config.Cloud;
  cloud.CredentialsFolder = IncludeTrailingPathDelimiter(ini.ReadString("Cloud", "CredentialsFolder", cloud.CredentialsFolder));
  cloud.StorageEndpoint = ReadAddress(ini, "Cloud", "StorageEndpoint", cloud.StorageEndpoint);
  while (cloud.StorageEndpoint.ends_with('/')) cloud.StorageEndpoint.pop_back();
  cloud.SettingsServiceURL = ReadAddress(ini, "Cloud", "SettingsServiceURL", cloud.SettingsServiceURL);
  cloud.SyslogPort = ini.ReadCheckedInteger("Cloud", "SyslogPort", cloud.SyslogPort, 1, 65535);
  // Read in milliseconds, from 10 up to 3600000, one hour.
  const int32_t retry = ini.ReadCheckedInteger("Cloud", "ProfileRetryInterval",
                                               static_cast<int32_t>(cloud.RetryInterval.count()), 10, 3600000);
  cloud.RetryInterval = std::chrono::milliseconds(retry);
  config.CloudIdentityServiceURL = ReadAddress(ini, "Cloud", "IdentityServiceURL", "");
  // Read here as well as by the connector: a value that does not parse stops the start.
  ReadDataSourceNumbers(ini, TConnectorSettings());
  return config;
}

void SetDatabaseFile(TDatabaseServiceConnector& AConnector, std::string_view APath) {
  SetDatabaseFile(AConnector, APath, Catalog().GetProperty_RootDirectory());
}

// Any failure to connect or to read the access list for "test" reaches the caller. The entries
// themselves are unused.
void PingDatabase(TDatabaseServiceConnector& AConnector) {
  auto connection = AConnector.CreateConnection();
  const auto manager = CreateACLManager(*connection);
  TS_ACLEntries entries;
  manager->GetAccessList("test", entries);
}

void FBDatabaseWarmup(TDatabaseServiceConnector& AConnector) {
  try {
    // Every exception is swallowed, so a warm-up never stops the start.
    PingDatabase(AConnector);
  } catch (...) {
    // The database shows its failure again on the first request that uses it.
  }
}

namespace {
// The bounds of a change's waits (writer claims, running again after conflicts), in seconds.
void ApplyChangeWaitLimits(TIniFile& AIni) {
  // WriterWait takes 1..3600 seconds and ConflictRetry 0..3600, both 30 by default. The same
  // ConflictRetry also becomes the Firebird restart budget.
  TChangeWaitLimits limits;
  limits.WriterWait = std::chrono::seconds(AIni.ReadCheckedInteger("DataSource", "WriterWaitSeconds", 30, 1, 3600));
  limits.ConflictRetry = std::chrono::seconds(AIni.ReadCheckedInteger("DataSource", "ConflictRetrySeconds", 30, 0, 3600));
  SetDefaultChangeWaitLimits(limits);
  SetFirebirdRestartBudget(limits.ConflictRetry);
}
}  // namespace

std::unique_ptr<TDatabaseServiceConnector> CreateEnterpriseModeConnector(const TServiceConfiguration& AConfig,
                                                                         bool AWarmUp) {
  TIniFile ini = OpenConfigFile();
  // The limits are process-wide and set again on each call.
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
  settings = ReadDataSourceNumbers(ini, settings);
  auto connector = CreateConnector(settings);
  // Only when asked and for the Firebird dialect. The warm-up uses its own connector, discarded at
  // once, while the returned one keeps the full settings.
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
  // MySQL is fixed, and DBName has a built-in default when the file names none.
  settings.DBName = ini.ReadString("DataSource", "DBName", "Tessarin");
  settings.DBLocation = ini.ReadString("DataSource", "DBLocation", "");
  settings.User = ini.ReadString("DataSource", "User", "");
  settings.Password = ini.ReadString("DataSource", "Password", "");
  settings = ReadDataSourceNumbers(ini, settings);
  return CreateConnector(settings);
}

std::unique_ptr<TDatabaseServiceConnector> CreateProfileConnector() {
  // Refused while gvQuorvexLiveCredentials is empty.
  if (!gvQuorvexLiveCredentials) throw std::runtime_error("The cloud credentials are not loaded.");
  TConnectorSettings settings;
  settings.DataSourceType = "MySQL";
  settings.DBName = "Tessarin";
  auto connector = CreateConnector(settings);
  // The connection details come from the credentials' RDS part, not from the configuration file.
  gvQuorvexLiveCredentials->RDS.SetupDatabaseConnector(*connector);
  return connector;
}

std::unique_ptr<TDatabaseServiceConnector> CreateServiceConnector(const TServiceConfiguration& AConfig,
                                                                  bool AWarmUp) {
  switch (AConfig.ServerMode) {
    case smPersonal:
    // smPersonal and smEXS share the file-configured connector.
    case smEXS: return CreateEnterpriseModeConnector(AConfig, AWarmUp);
    // In web mode CloudProfile picks between the credentials and the file's DataSource section.
    case smWeb: return AConfig.CloudProfile ? CreateProfileConnector() : CreateCloudModeConnector();
    default: RaiseUnknownServerMode(AConfig.ServerMode);
  }
}

void CheckDatabaseConnection(const TServiceConfiguration& AConfig) {
  // The profile that names the cloud database is read by the start event, after this check; the
  // database shows a failure on the first request then.
  if (AConfig.ServerMode == smWeb && AConfig.CloudProfile) return;
  // The connection is opened and closed at once; any exception from either step reaches the
  // caller.
  const auto connector = CreateServiceConnector(AConfig, false);  // no warm-up: opening it is the check
  auto connection = connector->CreateConnection();
  connection->SetProperty_Connected(true);
  connection->SetProperty_Connected(false);
}
