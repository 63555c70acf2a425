#include "service/Common.h"

#include <filesystem>

#include "acl/ACLManagerFactory.h"
#include "catalog/SystemCatalog.h"
#include "database/SystemConnectors.h"
#include "database/SystemConnectorsIBO.h"
#include "database/vld_ZeosConnector.h"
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

// "inet://host:port/path" or "host:path": a database behind a Firebird server.
bool IsFirebirdServerPath(std::string_view APath) {
  if (StartsText("inet://", APath)) return true;
  size_t colon = APath.find(':');
  return colon != std::string_view::npos && colon > 1 && APath.substr(0, colon).find('/') == std::string_view::npos;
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
  std::string path(APath);
  if (!path.empty() && std::filesystem::path(path).is_relative())
    path = Catalog().GetProperty_RootDirectory() + cPathDelimiter + path;
  AConnector.DBLocation = ExcludeTrailingPathDelimiter(ExtractFilePath(path));
  AConnector.DBName = ExtractFileName(path);
}

void FBDatabaseWarmup(TDatabaseServiceConnector& AConnector) {
  try {
    auto connection = AConnector.CreateConnection();
    const auto manager = CreateACLManager(*connection);
    TS_ACLEntries entries;
    manager->GetAccessList("test", entries);
  } catch (...) {
    // The database shows its failure again on the first request that uses it.
  }
}

std::unique_ptr<TDatabaseServiceConnector> CreateEnterpriseModeConnector(const TServiceConfiguration& AConfig,
                                                                         bool AWarmUp) {
  TIniFile ini = OpenConfigFile();
  std::unique_ptr<TDatabaseServiceConnector> connector;
  const std::string& type = AConfig.DBType;
  if (SameText(type, "Firebird")) {
    connector = std::make_unique<TIBOServiceConnector>();
    connector->DBDriverID = "IBO-Firebird";
    std::string databaseFile = ini.ReadString("DataSource", "DatabaseFile", "");
    if (IsFirebirdServerPath(databaseFile))
      connector->DBConnectionString = databaseFile;
    else
      SetDatabaseFile(*connector, databaseFile);
    if (AWarmUp) FBDatabaseWarmup(*connector);
    connector->DBUserID = ini.ReadString("DataSource", "User", "");
    connector->DBPassword = ini.ReadString("DataSource", "Password", "");
  } else if (SameText(type, "Oracle")) {
    connector = std::make_unique<TZeosOracleServiceConnector>();
    connector->DBName = ini.ReadString("DataSource", "DatabaseName", "");
    connector->DBUserID = ini.ReadString("DataSource", "User", "");
    connector->DBPassword = ini.ReadString("DataSource", "Password", "");
  } else if (SameText(type, "MSSQL")) {
    connector = std::make_unique<TZeosMSSQLServiceConnector>();
    connector->DBLocation = ini.ReadString("DataSource", "DBLocation", "");
    connector->DBUserID = ini.ReadString("DataSource", "User", "");
    connector->DBPassword = ini.ReadString("DataSource", "Password", "");
    connector->DBName = ini.ReadString("DataSource", "DBName", "");
  } else {
    RaiseError("Unknown DataSourceType in config file: %s", {type}, 0, llError);
  }
  connector->DBCharSet = "UTF8";
  return connector;
}

std::unique_ptr<TDatabaseServiceConnector> CreateCloudModeConnector() {
  TIniFile ini = OpenConfigFile();
  auto connector = std::make_unique<TZeosMySQLServiceConnector>();
  connector->DBDriverID = "mysql";
  connector->DBName = ini.ReadString("DataSource", "DBName", "Tessarin");
  connector->DBLocation = ini.ReadString("DataSource", "DBLocation", "");
  connector->DBUserID = ini.ReadString("DataSource", "User", "");
  connector->DBPassword = ini.ReadString("DataSource", "Password", "");
  connector->DBCharSet = "UTF8";
  return connector;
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
