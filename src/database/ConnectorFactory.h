// The one place that turns a data-source description into a connector: the data-source type
// names the database platform, and CreateConnector alone knows the connector class of each
// ("Firebird", "MySQL", "MSSQL", "Oracle").
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "database/SystemConnectors.h"

class TZConnectionPool;

// A data source as the configuration describes it. Each type reads the fields it needs:
//   Firebird  DatabaseFile (or ConnectionString), User, Password, CharSet
//   MySQL     DBLocation ("host" or "host:port"), DBName, User, Password, CharSet
//   MSSQL     DBLocation ("host" or "host:port"), DBName, User, Password, ConnectTimeout (or
//             ConnectionString: a whole ODBC connection string, used as it is)
//   Oracle    DatabaseName (the ODBC data source), User, Password (or ConnectionString)
struct TConnectorSettings {
  std::string DataSourceType;  // "Firebird", "MySQL", "MSSQL" or "Oracle", letter case ignored
  // Firebird: a database file path (a relative one is taken from BaseDirectory when that is set)
  // or a server path ("host:path", "inet://host:port/path").
  std::string DatabaseFile;
  std::string BaseDirectory;
  std::string ConnectionString;  // a whole connection string; the address fields are not used then
  std::string DBLocation;
  std::string DBName;
  std::string DatabaseName;
  std::string User;
  std::string Password;
  std::string CharSet = "UTF8";
  int32_t ConnectTimeout = 10;  // seconds; 0: the client library's own limit
  int32_t StatementTimeout = 30;  // seconds a statement may wait for an answer; 0: no limit
  int32_t LockWaitTimeout = 10;   // seconds a statement waits for another's lock; 0: the database's
  // MySQL/MariaDB: each session waits for the cluster's causal reads (Galera wsrep_sync_wait=1),
  // so that a read sees every write committed on any node before it.
  bool CausalReads = false;
  TZConnectionPool* Pool = nullptr;  // not owned; null: the process-wide pool
};

// A new connector of the settings' type, its fields filled from them. Raises EVLDException
// "Unknown DataSourceType in config file: %s" (code 0, llError) for any other type.
std::unique_ptr<TDatabaseServiceConnector> CreateConnector(const TConnectorSettings& ASettings);

// True when APath names a database behind a Firebird server ("inet://host:port/path" or
// "host:path" with a host of two characters or more, so that a drive letter is no host) rather
// than a file.
bool IsFirebirdServerPath(std::string_view APath);

// Splits a database file path into AConnector's DBLocation (its folder) and DBName (the file
// name); a relative path is taken from ABaseDirectory when that is set.
void SetDatabaseFile(TDatabaseServiceConnector& AConnector, std::string_view APath, const std::string& ABaseDirectory);

// How long a statement keeps being run again after update conflicts with concurrent transactions
// (at most 100 times): past it the last conflict is raised (a transient conflict, which a change
// does not run again once its own budget is spent). 30 s by default; [DataSource]
// ConflictRetrySeconds.
void SetFirebirdRestartBudget(std::chrono::milliseconds ABudget);
