/*
 * Supplies the database tests with their backends. It first finds a KEY=VALUE settings file
 * through environment variables and parses it once per process. For each test, TTestDatabase
 * chooses the backend. For embedded Firebird, its constructor creates a fresh database file in the
 * object's own temporary directory, and that file must exist before MakeConnector points a
 * connector at it. The other methods build connectors from the settings and return the SQL text
 * that differs between the Firebird and MySQL dialects.
 */
#include "database/DatabaseTestEnvironment.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "database/ConnectorFactory.h"
#include "database/FirebirdClient.h"

namespace {

// An explicit path wins over the build directory. When neither variable is set, the empty result
// makes TestDatabaseSettings throw.
std::string TestDatabaseSettingsPath() {
  if (const char* explicitPath = std::getenv("TESSARIN_TEST_DATABASES")) return explicitPath;
  if (const char* build = std::getenv("TESSARIN_BUILD_DIR")) return std::string(build) + "/test-databases/env";
  return {};
}

}  // namespace

// Example: "/b/test-databases/env" gives "/b/test-databases". A path without any '/', including
// the empty one, gives ".".
std::string TestDatabaseStateDirectory() {
  const std::string path = TestDatabaseSettingsPath();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

const std::map<std::string, std::string>& TestDatabaseSettings() {
  // Parsed in a function-local static, so only the first call reads the file. If the lambda
  // throws, the static stays uninitialised and the next call tries again.
  static const std::map<std::string, std::string> settings = [] {
    const std::string path = TestDatabaseSettingsPath();
    std::ifstream file(path);
    if (path.empty() || !file)
      throw std::runtime_error("test database settings not found (" + path +
                               "): run through ctest, or scripts/test-databases.sh start");
    std::map<std::string, std::string> result;
    std::string line;
    while (std::getline(file, line)) {
      const auto eq = line.find('=');
      // Splits at the first '=', so "A=b=c" gives key "A" and value "b=c". Lines without '=' are
      // skipped, keys are not trimmed, and a repeated key keeps its last value.
      if (eq != std::string::npos) result[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return result;
  }();
  return settings;
}

std::string TestDatabaseSetting(const std::string& AKey) {
  const auto& settings = TestDatabaseSettings();
  const auto it = settings.find(AKey);
  if (it == settings.end()) throw std::runtime_error("test database setting missing: " + AKey);
  return it->second;
}

std::string BackendName(TTestBackend ABackend) {
  switch (ABackend) {
    case TTestBackend::tbEmbeddedFirebird: return "EmbeddedFirebird";
    case TTestBackend::tbFirebirdServer: return "FirebirdServer";
    case TTestBackend::tbMariaDB: return "MariaDB";
  }
  // Reached only for a value outside the three enumerators.
  return {};
}

TSQLDialect BackendDialect(TTestBackend ABackend) {
  return ABackend == TTestBackend::tbMariaDB ? TSQLDialect::sdMySQL : TSQLDialect::sdFirebird;
}

TTestDatabase::TTestDatabase(TTestBackend ABackend) : Backend(ABackend) {
  // Only the embedded backend gets its own database. Both server backends share the database named
  // in the settings.
  if (Backend != TTestBackend::tbEmbeddedFirebird) return;
  fEmbeddedPath = fDirectory.File("test.fdb");
  TFBConnectParams params;
  params.Database = fEmbeddedPath;
  params.UserName = "SYSDBA";
  TFBAttachment::Create(params);
}

TTestDatabase::~TTestDatabase() = default;

std::unique_ptr<TDatabaseServiceConnector> TTestDatabase::MakeConnector(TZConnectionPool& APool) const {
  TConnectorSettings settings;
  settings.Pool = &APool;
  // Any missing setting throws from TestDatabaseSetting. The embedded branch needs no setting,
  // only the file created in the constructor.
  if (Backend == TTestBackend::tbMariaDB) {
    settings.DataSourceType = "MySQL";
    settings.DBLocation = TestDatabaseSetting("TESSARIN_MYSQL_HOST") + ":" + TestDatabaseSetting("TESSARIN_MYSQL_PORT");
    settings.DBName = TestDatabaseSetting("TESSARIN_MYSQL_DATABASE");
    settings.User = TestDatabaseSetting("TESSARIN_MYSQL_USER");
    settings.Password = TestDatabaseSetting("TESSARIN_MYSQL_PASSWORD");
    return CreateConnector(settings);
  }
  settings.DataSourceType = "Firebird";
  settings.User = "SYSDBA";
  if (Backend == TTestBackend::tbEmbeddedFirebird) {
    settings.DatabaseFile = fEmbeddedPath;
  } else {
    settings.ConnectionString = TestDatabaseSetting("TESSARIN_FIREBIRD_URL");
    settings.Password = TestDatabaseSetting("TESSARIN_FIREBIRD_PASSWORD");
  }
  return CreateConnector(settings);
}

std::unique_ptr<TDatabaseServiceConnector> TTestDatabase::MakeBadConnector(TZConnectionPool& APool) const {
  // Starts from a working connector and spoils exactly one field, so the connect itself is what
  // fails.
  auto connector = MakeConnector(APool);
  if (Backend == TTestBackend::tbEmbeddedFirebird)
    connector->DBName = "missing.fdb";  // the embedded engine does not check passwords
  else
    connector->DBPassword = "wrong-password";
  return connector;
}

std::string TTestDatabase::ScratchTableName() const {
  // Static, so every instance shares the count. The pid keeps parallel test processes apart: the
  // third call in process 4321 gives "T_4321_3".
  static std::atomic<int> counter{0};
  return "T_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

std::string TTestDatabase::CreateScratchTableSQL(const std::string& AName) const {
  if (Backend == TTestBackend::tbMariaDB)
    return "CREATE TABLE " + AName +
           " (ID INT NOT NULL PRIMARY KEY, S VARCHAR(200), N INT, D DATETIME(6)) ENGINE=InnoDB "
           "DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
  return "CREATE TABLE " + AName + " (ID INTEGER NOT NULL PRIMARY KEY, S VARCHAR(200), N INTEGER, D TIMESTAMP)";
}

std::string TTestDatabase::ConnectionIdSQL() const {
  if (Backend == TTestBackend::tbMariaDB) return "SELECT CONNECTION_ID() AS ID";
  return "SELECT CURRENT_CONNECTION AS ID FROM RDB$DATABASE";
}

std::string TTestDatabase::KillConnectionSQL(int64_t AId) const {
  if (Backend == TTestBackend::tbMariaDB) return "KILL " + std::to_string(AId);
  // Firebird ends an attachment by deleting its monitoring row, for example "... WHERE
  // MON$ATTACHMENT_ID = 17".
  return "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + std::to_string(AId);
}
