#include "acl/ACLManagerFactory.h"

#include "acl/FirebirdACLManager.h"
#include "acl/MySQLACLManager.h"

std::unique_ptr<TAbstractACLManager> CreateACLManager(TDatabaseServiceConnection& AConnection) {
  switch (AConnection.Dialect()) {
    case TSQLDialect::sdFirebird: return std::make_unique<TFirebirdACLManager>(AConnection);
    case TSQLDialect::sdMySQL: return std::make_unique<TMySQLACLManager>(AConnection);
    case TSQLDialect::sdSQLServer:
    case TSQLDialect::sdOracle: break;
  }
  RaiseError("No access-control store for this database type", 0, llError);
}
