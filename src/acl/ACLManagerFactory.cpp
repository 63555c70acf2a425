/*
 * Builds the ACL store class that matches the connection's dialect, on that same connection.
 */
#include "acl/ACLManagerFactory.h"

#include "acl/FirebirdACLManager.h"
#include "acl/MSSQLACLManager.h"
#include "acl/MySQLACLManager.h"
#include "acl/OracleACLManager.h"

std::unique_ptr<TAbstractACLManager> CreateACLManager(TDatabaseServiceConnection& AConnection) {
  switch (AConnection.Dialect()) {
    case TSQLDialect::sdFirebird: return std::make_unique<TFirebirdACLManager>(AConnection);
    case TSQLDialect::sdMySQL: return std::make_unique<TMySQLACLManager>(AConnection);
    case TSQLDialect::sdSQLServer: return std::make_unique<TMSSQLACLManager>(AConnection);
    case TSQLDialect::sdOracle: return std::make_unique<TOracleACLManager>(AConnection);
  }
  // Reached only for a dialect value the switch does not name.
  RaiseError("No access-control store for this database type", 0, llError);
}
