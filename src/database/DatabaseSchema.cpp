#include "database/DatabaseSchema.h"

#include "database/ACLDataSchemaText.h"
#include "database/FirebirdClient.h"
#include "database/SystemConnectorsIBO.h"
#include "runtime/StringUtils.h"

std::string_view ACLDataSchemaScript(TSQLDialect ADialect) {
  switch (ADialect) {
    case TSQLDialect::sdFirebird: return cACLDataSchemaFirebird;
    case TSQLDialect::sdMySQL: return cACLDataSchemaMySQL;
    case TSQLDialect::sdSQLServer: return cACLDataSchemaSQLServer;
    case TSQLDialect::sdOracle: return cACLDataSchemaOracle;
  }
  return {};
}

namespace {

// The script text with comments removed (literals kept as they are).
std::string WithoutComments(std::string_view AScript) {
  std::string result;
  for (size_t i = 0; i < AScript.size();) {
    const char c = AScript[i];
    if (c == '\'') {
      const size_t end = AScript.find('\'', i + 1);
      const size_t stop = end == std::string_view::npos ? AScript.size() : end + 1;
      result.append(AScript.substr(i, stop - i));
      i = stop;
    } else if (AScript.substr(i, 2) == "--") {
      i = std::min(AScript.find('\n', i), AScript.size());
    } else if (AScript.substr(i, 2) == "/*") {
      const size_t end = AScript.find("*/", i + 2);
      i = end == std::string_view::npos ? AScript.size() : end + 2;
    } else {
      result.push_back(c);
      ++i;
    }
  }
  return result;
}

std::string ExistsQuery(TSQLDialect ADialect) {
  switch (ADialect) {
    case TSQLDialect::sdFirebird:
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

std::vector<std::string> SplitSQLScript(std::string_view AScript) {
  std::vector<std::string> statements;
  const std::string text = WithoutComments(AScript);
  std::string current;
  bool inLiteral = false;
  for (char c : text) {
    if (c == '\'') inLiteral = !inLiteral;
    if (c == ';' && !inLiteral) {
      if (!Trim(current).empty()) statements.push_back(Trim(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!Trim(current).empty()) statements.push_back(Trim(current));
  return statements;
}

bool ACLDataExists(TDatabaseServiceConnection& AConnection, TSQLDialect ADialect) {
  auto query = AConnection.CreateDBRecordset(ExistsQuery(ADialect));
  query->Open();
  return !query->Eof() && query->FieldByName("N").AsInteger() > 0;
}

bool ApplyACLDataSchema(TDatabaseServiceConnection& AConnection, TSQLDialect ADialect) {
  if (ACLDataExists(AConnection, ADialect)) return false;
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
  TZConnectionPool pool;
  TIBOServiceConnector connector;
  connector.Pool = &pool;
  connector.DBName = APath;
  connector.DBUserID = AUserName;
  connector.DBPassword = APassword;
  connector.DBCharSet = "UTF8";
  auto connection = connector.CreateConnection();
  ApplyACLDataSchema(*connection, TSQLDialect::sdFirebird);
}
