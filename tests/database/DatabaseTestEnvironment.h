// The databases the database tests run against: an embedded Firebird file of the test's own, the
// Firebird server and the MariaDB that scripts/test-databases.sh started (settings read from its
// state file), each behind a connector on a pool of the test's own.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/SQLParameters.h"
#include "database/SystemConnectors.h"
#include "database/ZDbcPooled.h"
#include "support/TempDirectory.h"

// KEY=VALUE settings of the running test servers: $TESSARIN_TEST_DATABASES, else
// $TESSARIN_BUILD_DIR/test-databases/env. Raises when the file is missing.
const std::map<std::string, std::string>& TestDatabaseSettings();
std::string TestDatabaseSetting(const std::string& AKey);
// The folder of that settings file (the state folder of scripts/test-databases.sh).
std::string TestDatabaseStateDirectory();

enum class TTestBackend { tbEmbeddedFirebird, tbFirebirdServer, tbMariaDB };
std::string BackendName(TTestBackend ABackend);
TSQLDialect BackendDialect(TTestBackend ABackend);

// One database of a backend for one test: the database itself (a fresh embedded file, or the
// shared server database) and connectors on the given pool.
class TTestDatabase {
 public:
  explicit TTestDatabase(TTestBackend ABackend);
  ~TTestDatabase();

  // A connector configured for this database, drawing from APool.
  std::unique_ptr<TDatabaseServiceConnector> MakeConnector(TZConnectionPool& APool) const;
  // The same, with a wrong password.
  std::unique_ptr<TDatabaseServiceConnector> MakeBadConnector(TZConnectionPool& APool) const;
  // A table name unique to this process and call.
  std::string ScratchTableName() const;
  // DDL of a scratch table (ID integer primary key, S text(200), N integer, D date-time).
  std::string CreateScratchTableSQL(const std::string& AName) const;
  // SELECT giving the current physical connection's id in a column named ID.
  std::string ConnectionIdSQL() const;
  // A statement that ends the physical connection with id AId (run from another connection).
  std::string KillConnectionSQL(int64_t AId) const;

  TTestBackend Backend;

 private:
  TTempDirectory fDirectory;
  std::string fEmbeddedPath;
};
