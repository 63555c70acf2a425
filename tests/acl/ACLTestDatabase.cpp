/*
 * Creates a private ACL data database for one test on the chosen backend and removes it again when
 * the object is destroyed. The constructor picks a name for the backend and creates the database:
 * a Firebird file or server database through CreateFirebirdACLDatabase, or a MariaDB database
 * through the root socket, whose schema is then applied over a connector of its own. MakeConnector
 * later hands out connectors to that same name. Server databases are named from the process id and
 * a per-process counter, so parallel test processes and fixtures inside one process never collide.
 */
#include "acl/ACLTestDatabase.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "database/ConnectorFactory.h"
#include "database/DatabaseSchema.h"
#include "database/FirebirdClient.h"

namespace {

// The counter is incremented atomically, so threads of one process draw distinct numbers:
// acl_4711_1, then acl_4711_2, and a second process gets its own id prefix.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  return "acl_" + std::to_string(getpid()) + "_" + std::to_string(++counter);
}

// Keeps the folder of the configured Firebird database path, everything before the last slash, and
// puts AName.fdb beside it on the configured host and port. A path without any slash makes rfind
// return npos, so substr keeps the whole path as the folder.
std::string FirebirdServerURL(const std::string& AName) {
  std::string folder = TestDatabaseSetting("TESSARIN_FIREBIRD_DATABASE");
  folder = folder.substr(0, folder.rfind('/'));
  return "inet://" + TestDatabaseSetting("TESSARIN_FIREBIRD_HOST") + ":" + TestDatabaseSetting("TESSARIN_FIREBIRD_PORT") +
         "/" + folder + "/" + AName + ".fdb";
}

// Drops through an attachment as SYSDBA, since isc_drop_database works on an attached database
// handle.
void DropFirebirdDatabase(const std::string& ADatabase, const std::string& APassword) {
  TFBConnectParams params;
  params.Database = ADatabase;
  params.UserName = "SYSDBA";
  params.Password = APassword;
  auto attachment = TFBAttachment::Attach(params);
  ISC_STATUS_ARRAY status{};
  isc_drop_database(status, attachment->Handle());
}

}  // namespace

// Uses the mariadb command-line client, so ASQL must not contain a double quote. Output is thrown
// away, so only the exit status shows success.
void RunMariaDBRoot(const std::string& ASQL) {
  const std::string command = "mariadb --no-defaults -S '" + TestDatabaseStateDirectory() +
                              "/mariadb/my.sock' -uroot -e \"" + ASQL + "\" >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("MariaDB root statement failed: " + ASQL);
}

TACLTestDatabase::TACLTestDatabase(TTestBackend ABackend) : Backend(ABackend) {
  switch (Backend) {
    case TTestBackend::tbEmbeddedFirebird:
      fName = fDirectory.File("acl.fdb");
      CreateFirebirdACLDatabase(fName, "SYSDBA", "");
      break;
    case TTestBackend::tbFirebirdServer:
      fName = FirebirdServerURL(UniqueName());
      CreateFirebirdACLDatabase(fName, "SYSDBA", TestDatabaseSetting("TESSARIN_FIREBIRD_PASSWORD"));
      break;
    case TTestBackend::tbMariaDB: {
      fName = UniqueName();
      RunMariaDBRoot("CREATE DATABASE " + fName + "; GRANT ALL ON " + fName + ".* TO '" +
                     TestDatabaseSetting("TESSARIN_MYSQL_USER") + "'@'127.0.0.1';");
      TZConnectionPool pool;
      auto connector = MakeConnector(pool);
      ApplyACLDataSchema(*connector->CreateConnection(), TSQLDialect::sdMySQL);
      break;
    }
  }
}

// Embedded files vanish with fDirectory; only server databases need an explicit drop.
TACLTestDatabase::~TACLTestDatabase() {
  try {
    if (Backend == TTestBackend::tbFirebirdServer)
      DropFirebirdDatabase(fName, TestDatabaseSetting("TESSARIN_FIREBIRD_PASSWORD"));
    else if (Backend == TTestBackend::tbMariaDB)
      RunMariaDBRoot("DROP DATABASE IF EXISTS " + fName + ";");
  } catch (const std::exception&) {  // the servers' folders go with the fixture anyway
  }
}

std::unique_ptr<TDatabaseServiceConnector> TACLTestDatabase::MakeConnector(TZConnectionPool& APool) const {
  TConnectorSettings settings;
  settings.Pool = &APool;
  if (Backend == TTestBackend::tbMariaDB) {
    settings.DataSourceType = "MySQL";
    settings.DBLocation = TestDatabaseSetting("TESSARIN_MYSQL_HOST") + ":" + TestDatabaseSetting("TESSARIN_MYSQL_PORT");
    settings.DBName = fName;
    settings.User = TestDatabaseSetting("TESSARIN_MYSQL_USER");
    settings.Password = TestDatabaseSetting("TESSARIN_MYSQL_PASSWORD");
    return CreateConnector(settings);
  }
  settings.DataSourceType = "Firebird";
  settings.DatabaseFile = fName;
  settings.User = "SYSDBA";
  if (Backend == TTestBackend::tbFirebirdServer) settings.Password = TestDatabaseSetting("TESSARIN_FIREBIRD_PASSWORD");
  return CreateConnector(settings);
}
