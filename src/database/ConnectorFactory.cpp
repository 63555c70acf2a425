/*
 * Builds a database connector from a TConnectorSettings. CreateConnector finds the type name in
 * cDataSourceTypes, ignoring letter case, and calls its creator. The creator makes that platform's
 * connector class, copies the shared fields through SetCommonFields and then sets the platform's
 * own address fields. SetDatabaseFile splits a Firebird file path into its folder and its file
 * name.
 */
#include "database/ConnectorFactory.h"

#include <filesystem>

#include "database/SystemConnectorsIBO.h"
#include "database/vld_ZeosConnector.h"
#include "diagnostics/SystemExceptions.h"
#include "runtime/FileUtils.h"
#include "runtime/StringUtils.h"

namespace {

// The fields every connector takes the same way.
void SetCommonFields(TDatabaseServiceConnector& AConnector, const TConnectorSettings& ASettings) {
  AConnector.DBUserID = ASettings.User;
  AConnector.DBPassword = ASettings.Password;
  AConnector.DBCharSet = ASettings.CharSet;
  AConnector.DBConnectionString = ASettings.ConnectionString;
  AConnector.DBConnectTimeout = ASettings.ConnectTimeout;
  AConnector.DBStatementTimeout = ASettings.StatementTimeout;
  AConnector.DBLockWaitTimeout = ASettings.LockWaitTimeout;
}

std::unique_ptr<TDatabaseServiceConnector> CreateFirebirdConnector(const TConnectorSettings& ASettings) {
  auto connector = std::make_unique<TIBOServiceConnector>();
  // A null pool leaves the connector's own pool in place.
  if (ASettings.Pool) connector->Pool = ASettings.Pool;
  SetCommonFields(*connector, ASettings);
  connector->DBDriverID = "IBO-Firebird";
  // A whole connection string wins: the file or server path is not looked at.
  if (!ASettings.ConnectionString.empty()) return connector;
  // A server path such as "db1:/data/a.fdb" becomes the connection string; a local file is split
  // into folder and name.
  if (IsFirebirdServerPath(ASettings.DatabaseFile))
    connector->DBConnectionString = ASettings.DatabaseFile;
  else
    SetDatabaseFile(*connector, ASettings.DatabaseFile, ASettings.BaseDirectory);
  return connector;
}

template <class TConnector>
std::unique_ptr<TConnector> CreateSociConnector(const TConnectorSettings& ASettings) {
  auto connector = std::make_unique<TConnector>();
  if (ASettings.Pool) connector->Pool = ASettings.Pool;
  SetCommonFields(*connector, ASettings);
  return connector;
}

std::unique_ptr<TDatabaseServiceConnector> CreateMySQLConnector(const TConnectorSettings& ASettings) {
  // Of the creators, only MySQL sets CausalReads.
  auto connector = CreateSociConnector<TZeosMySQLServiceConnector>(ASettings);
  connector->DBDriverID = "mysql";
  connector->DBLocation = ASettings.DBLocation;
  connector->DBName = ASettings.DBName;
  connector->CausalReads = ASettings.CausalReads;
  return connector;
}

std::unique_ptr<TDatabaseServiceConnector> CreateSQLServerConnector(const TConnectorSettings& ASettings) {
  auto connector = CreateSociConnector<TZeosMSSQLServiceConnector>(ASettings);
  connector->DBLocation = ASettings.DBLocation;
  connector->DBName = ASettings.DBName;
  return connector;
}

std::unique_ptr<TDatabaseServiceConnector> CreateOracleConnector(const TConnectorSettings& ASettings) {
  auto connector = CreateSociConnector<TZeosOracleServiceConnector>(ASettings);
  // Oracle reads DatabaseName rather than DBName and sets no location.
  connector->DBName = ASettings.DatabaseName;
  return connector;
}

struct TDataSourceType {
  std::string_view Name;
  std::unique_ptr<TDatabaseServiceConnector> (*Create)(const TConnectorSettings&);
};

constexpr TDataSourceType cDataSourceTypes[] = {
    {"Firebird", CreateFirebirdConnector},
    {"MySQL", CreateMySQLConnector},
    {"MSSQL", CreateSQLServerConnector},
    {"Oracle", CreateOracleConnector},
};

}  // namespace

std::unique_ptr<TDatabaseServiceConnector> CreateConnector(const TConnectorSettings& ASettings) {
  // The first entry whose name matches wins; an unknown type falls through to RaiseError.
  for (const auto& type : cDataSourceTypes)
    if (SameText(type.Name, ASettings.DataSourceType)) return type.Create(ASettings);
  RaiseError("Unknown DataSourceType in config file: %s", {ASettings.DataSourceType}, 0, llError);
}

// Example: "C:\data\a.fdb" has its colon at position 1 and is a file; "db1:/data/a.fdb" has its
// colon at 3 with no "/" before it and is a server path; "/data/a:b.fdb" has a "/" before the
// colon and is a file.
bool IsFirebirdServerPath(std::string_view APath) {
  if (StartsText("inet://", APath)) return true;
  const size_t colon = APath.find(':');
  return colon != std::string_view::npos && colon > 1 && APath.substr(0, colon).find('/') == std::string_view::npos;
}

void SetDatabaseFile(TDatabaseServiceConnector& AConnector, std::string_view APath, const std::string& ABaseDirectory) {
  std::string path(APath);
  // Only a non-empty relative path is joined to a non-empty base directory; for example,
  // "main.fdb" with "/srv/db" gives DBName "main.fdb" in the "/srv/db" folder.
  if (!path.empty() && !ABaseDirectory.empty() && std::filesystem::path(path).is_relative())
    path = ABaseDirectory + cPathDelimiter + path;
  AConnector.DBLocation = ExcludeTrailingPathDelimiter(ExtractFilePath(path));
  AConnector.DBName = ExtractFileName(path);
}
