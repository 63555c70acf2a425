// The ACLData schema per dialect (the scripts in sql/, built in) and the operations that create
// it: applying it to a connection when the table is missing, and creating a new embedded
// Firebird database file that holds it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/SQLParameters.h"
#include "database/SystemConnectors.h"

// The schema script of ADialect.
std::string_view ACLDataSchemaScript(TSQLDialect ADialect);

// The statements of a script: split at ";" outside literals and comments; comment-only and
// empty pieces dropped.
std::vector<std::string> SplitSQLScript(std::string_view AScript);

// True when the table ACLData exists in the connection's database.
bool ACLDataExists(TDatabaseServiceConnection& AConnection, TSQLDialect ADialect);

// Creates the table and its index unless the table exists. Returns true when it created them.
bool ApplyACLDataSchema(TDatabaseServiceConnection& AConnection, TSQLDialect ADialect);

// Creates the database file APath for the embedded engine (failing when it exists) with
// character set UTF8 and the ACLData schema.
void CreateFirebirdACLDatabase(const std::string& APath, const std::string& AUserName, const std::string& APassword);
