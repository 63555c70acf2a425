/*
 * Provides the built-in ACLData schema scripts, one per SQL dialect, and the helpers that read and
 * run them. Column widths are parsed once from the script text so that callers can reject values
 * too long for a column. A script is stripped of comments and split into statements, which are
 * executed one by one on a connection, but only when a dialect-specific catalog query finds no
 * ACLData table. A new embedded Firebird database is created as an empty file, then reopened
 * through a pooled connector to receive the schema.
 */
#include "database/DatabaseSchema.h"

#include <array>

#include "database/ACLDataSchemaText.h"
#include "database/ConnectorFactory.h"
#include "database/FirebirdClient.h"
#include "database/ZDbcPooled.h"
#include "runtime/StringUtils.h"

std::string_view ACLDataSchemaScript(TSQLDialect ADialect) {
  switch (ADialect) {
    case TSQLDialect::sdFirebird: return cACLDataSchemaFirebird;
    case TSQLDialect::sdMySQL: return cACLDataSchemaMySQL;
    case TSQLDialect::sdSQLServer: return cACLDataSchemaSQLServer;
    case TSQLDialect::sdOracle: return cACLDataSchemaOracle;
  }
  // An enum value outside the four dialects gives an empty script.
  return {};
}

namespace {

// The script text with comments removed (literals kept as they are).
std::string WithoutComments(std::string_view AScript) {
  std::string result;
  for (size_t i = 0; i < AScript.size();) {
    const char c = AScript[i];
    if (c == '\'') {
      // A literal is copied through its closing quote, so comment markers inside it stay; for
      // 'it''s' the two pieces 'it' and 's' are copied back to back and the text is unchanged.
      const size_t end = AScript.find('\'', i + 1);
      // An unterminated literal copies the rest of the script.
      const size_t stop = end == std::string_view::npos ? AScript.size() : end + 1;
      result.append(AScript.substr(i, stop - i));
      i = stop;
    } else if (AScript.substr(i, 2) == "--") {
      // Stops at the newline without consuming it, so the newline is still copied and
      // DeclaredWidths sees the same line breaks.
      i = std::min(AScript.find('\n', i), AScript.size());
    } else if (AScript.substr(i, 2) == "/*") {
      const size_t end = AScript.find("*/", i + 2);
      // A block comment is dropped whole, including any newlines inside it; an unclosed one drops
      // the rest of the script.
      i = end == std::string_view::npos ? AScript.size() : end + 2;
    } else {
      result.push_back(c);
      ++i;
    }
  }
  return result;
}

// The width of every column a script declares with one: "<name> <type>(<width>" at the start of
// a line of its CREATE TABLE.
std::vector<std::pair<std::string, size_t>> DeclaredWidths(std::string_view AScript) {
  std::vector<std::pair<std::string, size_t>> widths;
  // Works line by line, so each column definition must sit on its own line of the script.
  for (const std::string& line : SplitString(WithoutComments(AScript), '\n')) {
    const std::string text = Trim(line);
    const size_t blank = text.find(' ');
    const size_t open = text.find('(');
    // Requires a blank before the first parenthesis, so "Name VARCHAR(40) NOT NULL," qualifies but
    // a line that starts with a parenthesised word does not.
    if (blank == std::string::npos || open == std::string::npos || open < blank) continue;
    // Reads the digits right after the parenthesis: "VARCHAR(40)" gives 40, and "NUMERIC(10,2)"
    // gives 10.
    const auto width = TryStrToInt(text.substr(open + 1, text.find_first_not_of("0123456789", open + 1) - open - 1));
    // Only a positive width is recorded, keyed by the first word of the line.
    if (width && *width > 0) widths.emplace_back(text.substr(0, blank), size_t(*width));
  }
  return widths;
}

std::string ExistsQuery(TSQLDialect ADialect) {
  switch (ADialect) {
    case TSQLDialect::sdFirebird:
      // Firebird and Oracle store unquoted names in upper case, so those catalogs are searched for
      // 'ACLDATA'.
      return "SELECT COUNT(*) AS N FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'ACLDATA'";
    case TSQLDialect::sdMySQL:
      return "SELECT COUNT(*) AS N FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
             "TABLE_NAME = 'ACLData'";
    case TSQLDialect::sdSQLServer:
      return "SELECT COUNT(*) AS N FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_NAME = 'ACLData'";
    case TSQLDialect::sdOracle: return "SELECT COUNT(*) AS N FROM USER_TABLES WHERE TABLE_NAME = 'ACLDATA'";
  }
  return {};
}

}  // namespace

size_t ACLDataColumnWidth(TSQLDialect ADialect, std::string_view AColumn) {
  // Parsed once; the scripts are built in and never change.
  static const auto widths = [] {
    // The array is indexed by the enum's numeric value, so the four dialects must number 0 to 3.
    std::array<std::vector<std::pair<std::string, size_t>>, 4> result;
    for (auto dialect :
         {TSQLDialect::sdFirebird, TSQLDialect::sdMySQL, TSQLDialect::sdSQLServer, TSQLDialect::sdOracle})
      result.at(size_t(dialect)) = DeclaredWidths(ACLDataSchemaScript(dialect));
    return result;
  }();
  // Names are compared with SameText, and the first declaration of a column wins.
  for (const auto& [name, width] : widths[size_t(ADialect)])
    if (SameText(name, AColumn)) return width;
  throw EDatabaseError("ACLData declares no width for column " + std::string(AColumn));
}

bool FitsColumnWidth(std::string_view AValue, size_t AWidth) {
  // Byte length is an upper bound on the character count, so a short value is accepted without a
  // scan.
  if (AValue.size() <= AWidth) return true;  // at most one character per byte
  size_t characters = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "ééé" is 6 bytes but 3
  // characters, so it fits a width of 3.
  for (char c : AValue)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && ++characters > AWidth) return false;
  return true;
}

std::vector<std::string> SplitSQLScript(std::string_view AScript) {
  std::vector<std::string> statements;
  const std::string text = WithoutComments(AScript);
  std::string current;
  bool inLiteral = false;
  for (char c : text) {
    // Each quote toggles the state, so a doubled quote inside a literal toggles twice and leaves
    // it inside.
    if (c == '\'') inLiteral = !inLiteral;
    if (c == ';' && !inLiteral) {
      // Statements are trimmed, and pieces made only of blanks, such as the one after a final ";",
      // are dropped.
      if (!Trim(current).empty()) statements.push_back(Trim(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // A last statement with no closing ";" is still kept.
  if (!Trim(current).empty()) statements.push_back(Trim(current));
  return statements;
}

bool ACLDataExists(TDatabaseServiceConnection& AConnection, TSQLDialect ADialect) {
  auto query = AConnection.CreateDBRecordset(ExistsQuery(ADialect));
  query->Open();
  // An empty result counts as absent; otherwise the table exists when the count N is positive.
  return !query->Eof() && query->FieldByName("N").AsInteger() > 0;
}

bool ApplyACLDataSchema(TDatabaseServiceConnection& AConnection, TSQLDialect ADialect) {
  // Nothing is executed when the table is already there, so applying the schema twice is harmless.
  if (ACLDataExists(AConnection, ADialect)) return false;
  // Statements run in script order, each as its own recordset; the first failure raises and skips
  // the rest.
  for (const auto& statement : SplitSQLScript(ACLDataSchemaScript(ADialect)))
    AConnection.CreateDBRecordset(statement)->Execute();
  return true;
}

void CreateFirebirdACLDatabase(const std::string& APath, const std::string& AUserName, const std::string& APassword) {
  TFBConnectParams params;
  params.Database = APath;
  params.UserName = AUserName;
  params.Password = APassword;
  TFBAttachment::Create(params);  // detached again at once
  // The pool is declared before the connector and the connection, so it is destroyed after both.
  TZConnectionPool pool;
  TConnectorSettings settings;
  settings.DataSourceType = "Firebird";
  settings.DatabaseFile = APath;
  settings.User = AUserName;
  settings.Password = APassword;
  // The connector borrows this local pool through a pointer; it is not owned by the settings.
  settings.Pool = &pool;
  const auto connector = CreateConnector(settings);
  auto connection = connector->CreateConnection();
  // The database was created moments ago, so this always applies the script.
  ApplyACLDataSchema(*connection, TSQLDialect::sdFirebird);
}
