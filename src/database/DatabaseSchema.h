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

// The width in characters of the text column AColumn of ACLData ("ObjectGUID", "ObjectType",
// "TrusteeGUID") as ADialect's schema script declares it. Raises EDatabaseError for a column the
// script does not declare with a width.
size_t ACLDataColumnWidth(TSQLDialect ADialect, std::string_view AColumn);

// True when the UTF-8 text AValue has at most AWidth characters: only such a value can be
// stored in (and so match a row of) a column of that width.
bool FitsColumnWidth(std::string_view AValue, size_t AWidth);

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
