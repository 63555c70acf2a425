// An ACLData table of a test's (or benchmark's) own on each backend: a new embedded Firebird
// file, a new database on the test Firebird server, or a new database on the test MariaDB
// (created through the server's root socket). The database is dropped again when the object goes,
// so tests running at the same time never see each other's rows.
#pragma once

#include <memory>
#include <string>

#include "database/DatabaseTestEnvironment.h"
#include "database/SQLParameters.h"
#include "database/SystemConnectors.h"
#include "database/ZDbcPooled.h"
#include "support/TempDirectory.h"

class TACLTestDatabase {
 public:
  explicit TACLTestDatabase(TTestBackend ABackend);
  ~TACLTestDatabase();  // every connector's pool must be gone by then
  TACLTestDatabase(const TACLTestDatabase&) = delete;
  TACLTestDatabase& operator=(const TACLTestDatabase&) = delete;

  // A connector for this database drawing from APool.
  std::unique_ptr<TDatabaseServiceConnector> MakeConnector(TZConnectionPool& APool) const;
  TSQLDialect Dialect() const { return BackendDialect(Backend); }
  // The database: file path, server URL or MariaDB database name.
  const std::string& Name() const { return fName; }

  const TTestBackend Backend;

 private:
  TTempDirectory fDirectory;
  std::string fName;
};

// Runs ASQL as the MariaDB root user through the test server's socket; raises on failure.
void RunMariaDBRoot(const std::string& ASQL);
