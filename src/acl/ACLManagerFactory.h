// The one place that names the concrete ACL stores: the store for a database dialect, on a
// request's connection. SQL Server and Oracle stores are not part of this build yet.
#pragma once

#include <memory>

#include "acl/AbstractACLManager.h"
#include "database/SQLParameters.h"

// A new store for ADialect on AConnection (borrowed; it must outlive the manager). Raises
// EVLDException (code 0) for a dialect without a store.
std::unique_ptr<TAbstractACLManager> CreateACLManager(TSQLDialect ADialect, TDatabaseServiceConnection& AConnection);
