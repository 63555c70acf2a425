// The one place that names the concrete ACL stores: the store for a connection's database
// dialect, on that connection.
#pragma once

#include <memory>

#include "acl/AbstractACLManager.h"

// A new store for AConnection's dialect (Dialect()) on AConnection (borrowed; it must outlive the
// manager). Raises EVLDException (code 0) "No access-control store for this database type" for a
// dialect without a store (every dialect of TSQLDialect has one); the error of a connection
// without a dialect propagates.
std::unique_ptr<TAbstractACLManager> CreateACLManager(TDatabaseServiceConnection& AConnection);
