#include "service/Common.h"

#include <algorithm>

#include "acl/ACLManagerFactory.h"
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

std::unique_ptr<TDatabaseServiceConnector> CreateEnterpriseModeConnector(const TServiceConfiguration& AConfig,
                                                                         bool AWarmUp) {
  TIniFile ini = OpenConfigFile();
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
  TConnectorSettings settings;
  settings.DataSourceType = "MySQL";
  settings.DBName = ini.ReadString("DataSource", "DBName", "Tessarin");
  settings.DBLocation = ini.ReadString("DataSource", "DBLocation", "");
  settings.User = ini.ReadString("DataSource", "User", "");
  settings.Password = ini.ReadString("DataSource", "Password", "");
  return CreateConnector(settings);
}

std::unique_ptr<TDatabaseServiceConnector> CreateServiceConnector(const TServiceConfiguration& AConfig,
                                                                  bool AWarmUp) {
  switch (AConfig.ServerMode) {
    case smPersonal:
    case smEXS: return CreateEnterpriseModeConnector(AConfig, AWarmUp);
    case smWeb: return CreateCloudModeConnector();
    default: RaiseUnknownServerMode(AConfig.ServerMode);
  }
}

void CheckDatabaseConnection(const TServiceConfiguration& AConfig) {
  const auto connector = CreateServiceConnector(AConfig, false);  // no warm-up: opening it is the check
  auto connection = connector->CreateConnection();
  connection->SetProperty_Connected(true);
  connection->SetProperty_Connected(false);
}
