// The ACLData schema scripts and the database tool that applies them.
#include "database/DatabaseSchema.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "database/DatabaseTestEnvironment.h"
#include "database/ConnectorFactory.h"
#include "support/TempDirectory.h"

namespace {

// Checks the ACLData schema scripts for each dialect, and the tessarin_dbtool program that creates
// an embedded Firebird file, applies the schema to server databases and grants the service rights
// to a first administrator. RunTool runs the built tool through the shell with the password in the
// environment. It returns the exit code: 0 for done, 1 for failed, 2 for a usage error. Results
// are read back through CreateConnector or TTestDatabase connections, using ACLDataColumns and
// ServiceRows. The server tests need the MySQL and Firebird settings that TestDatabaseSetting
// supplies, and repeated runs must leave the same single state.
int RunTool(const std::string& AArguments, const std::string& APassword = {}) {
  // The built tool is found through TESSARIN_BUILD_DIR, which the test environment must set.
  const std::string tool = std::string(std::getenv("TESSARIN_BUILD_DIR")) + "/tools/acl_database/tessarin_dbtool";
  // Set on every call, even to an empty string, so a password from an earlier call never reaches
  // the next one; a wrong one here must make the tool exit 1.
  setenv("TESSARIN_DB_PASSWORD", APassword.c_str(), 1);
  // Output is discarded, and std::system returns a wait status rather than the exit code itself.
  const int status = std::system((tool + " " + AArguments + " >/dev/null 2>&1").c_str());
  // A tool ended by a signal gives -1, which no expected code matches.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The columns of ACLData, upper-cased, in table order, as a query reports them.
std::vector<std::string> ACLDataColumns(TDatabaseServiceConnection& AConnection) {
  auto query = AConnection.CreateDBRecordset("SELECT * FROM ACLData");
  query->Open();
  std::vector<std::string> names;
  for (int32_t i = 0; i < query->FieldCount(); ++i) {
    std::string name = query->Field(i).Name;
    // Upper-cased so that column names compare equal whichever case a dialect reports them in.
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    names.push_back(name);
  }
  return names;
}

const std::vector<std::string> cColumns = {"OBJECTGUID", "OBJECTTYPE", "TRUSTEETYPE", "TRUSTEEGUID", "ACCESSRIGHTS",
                                           "LASTMODIFIEDAT"};

TEST(DatabaseSchema, EveryDialectKeysOnObjectAndTrusteeAndIndexesTheType) {
  for (auto dialect : {TSQLDialect::sdFirebird, TSQLDialect::sdMySQL, TSQLDialect::sdSQLServer, TSQLDialect::sdOracle}) {
    const auto statements = SplitSQLScript(ACLDataSchemaScript(dialect));
    ASSERT_FALSE(statements.empty());
    std::string all;
    for (const auto& s : statements) {
      // No statement may still hold a line comment after splitting.
      EXPECT_EQ(s.find("--"), std::string::npos) << s;
      all += s + "\n";
    }
    EXPECT_NE(all.find("PRIMARY KEY (ObjectGUID, TrusteeGUID)"), std::string::npos) << all;
    EXPECT_NE(all.find("IX_ACLData_ObjectType"), std::string::npos) << all;
    EXPECT_NE(all.find("(64"), std::string::npos) << all;   // GUID columns hold 64 characters
    EXPECT_NE(all.find("(255"), std::string::npos) << all;  // free-text object types
    // The widths the stores check lookups against come from the script itself.
    EXPECT_EQ(ACLDataColumnWidth(dialect, "ObjectGUID"), 64u);
    // Column names are matched regardless of case.
    EXPECT_EQ(ACLDataColumnWidth(dialect, "trusteeguid"), 64u);
    EXPECT_EQ(ACLDataColumnWidth(dialect, "ObjectType"), 255u);
    // A column without a declared width in the script throws.
    EXPECT_THROW(ACLDataColumnWidth(dialect, "LastModifiedAt"), EDatabaseError);
  }
  // Comments are removed, a semicolon inside quotes or a block comment does not split, and the
  // blank last statement is dropped, leaving two statements.
  EXPECT_EQ(SplitSQLScript("-- c\nA 'x;y';\n/* ; */ B;\n  ;"), (std::vector<std::string>{"A 'x;y'", "B"}));
}

TEST(DatabaseSchema, ToolCreatesAnEmbeddedFirebirdDatabaseWithTheTable) {
  TTempDirectory directory;
  const std::string path = directory.File("data/acl.fdb");
  ASSERT_EQ(RunTool("create-firebird " + path), 0);
  // A second create on the same path fails with 1, --if-missing turns it into success, and an
  // unknown command is a usage error (2).
  EXPECT_EQ(RunTool("create-firebird " + path), 1);  // exists
  EXPECT_EQ(RunTool("create-firebird " + path + " --if-missing"), 0);
  EXPECT_EQ(RunTool("frobnicate"), 2);

  TZConnectionPool pool;
  TConnectorSettings settings;
  settings.DataSourceType = "Firebird";
  settings.DatabaseFile = path;
  settings.User = "SYSDBA";
  settings.Pool = &pool;
  const auto connector = CreateConnector(settings);
  auto connection = connector->CreateConnection();
  // The table the tool made has the six columns in order.
  EXPECT_EQ(ACLDataColumns(*connection), cColumns);
  // Returns false on a database that already has the table.
  EXPECT_FALSE(ApplyACLDataSchema(*connection, TSQLDialect::sdFirebird));
  const std::string insert =
      "INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights) VALUES ('o', 't', 1, 'u', 1)";
  connection->CreateDBRecordset(insert)->Execute();
  // The second insert repeats the (ObjectGUID, TrusteeGUID) pair, so it breaks the primary key.
  EXPECT_ANY_THROW(connection->CreateDBRecordset(insert)->Execute());  // primary key
}

TEST(DatabaseSchema, ToolAppliesTheSchemaToServerDatabasesOnce) {
  const std::string mysql = "--host " + TestDatabaseSetting("TESSARIN_MYSQL_HOST") + ":" +
                            TestDatabaseSetting("TESSARIN_MYSQL_PORT") + " --database " +
                            TestDatabaseSetting("TESSARIN_MYSQL_DATABASE") + " --user " +
                            TestDatabaseSetting("TESSARIN_MYSQL_USER");
  EXPECT_EQ(RunTool("apply-mysql " + mysql, TestDatabaseSetting("TESSARIN_MYSQL_PASSWORD")), 0);
  // A second apply on the same database still succeeds; a wrong password exits 1.
  EXPECT_EQ(RunTool("apply-mysql " + mysql, TestDatabaseSetting("TESSARIN_MYSQL_PASSWORD")), 0);
  EXPECT_EQ(RunTool("apply-mysql " + mysql, "wrong"), 1);
  EXPECT_EQ(RunTool("apply-firebird " + TestDatabaseSetting("TESSARIN_FIREBIRD_URL"),
                    TestDatabaseSetting("TESSARIN_FIREBIRD_PASSWORD")),
            0);

  // Each server backend, opened through the test environment, now has the table with the same
  // columns.
  for (auto backend : {TTestBackend::tbMariaDB, TTestBackend::tbFirebirdServer}) {
    TTestDatabase database(backend);
    TZConnectionPool pool;
    auto connector = database.MakeConnector(pool);
    auto connection = connector->CreateConnection();
    EXPECT_EQ(ACLDataColumns(*connection), cColumns) << BackendName(backend);
    EXPECT_TRUE(ACLDataExists(*connection, BackendDialect(backend)));
  }
}

// The service's rows of a user: "ObjectType TrusteeType AccessRights" each.
std::vector<std::string> ServiceRows(TDatabaseServiceConnection& AConnection, const std::string& AUser) {
  auto query = AConnection.CreateDBRecordset(
      "SELECT ObjectType, TrusteeType, AccessRights FROM ACLData WHERE ObjectGUID = :ObjectGUID AND TrusteeGUID = :TrusteeGUID");
  // Prepared with named parameters, both bound as strings.
  query->Prepare();
  query->ParamByName("ObjectGUID").SetAsString("Tessarin");
  query->ParamByName("TrusteeGUID").SetAsString(AUser);
  query->Open();
  std::vector<std::string> rows;
  while (!query->Eof()) {
    rows.push_back(query->FieldByName("ObjectType").AsString() + " " +
                   std::to_string(query->FieldByName("TrusteeType").AsInteger()) + " " +
                   std::to_string(query->FieldByName("AccessRights").AsInteger()));
    query->Next();
  }
  return rows;
}

// The first administrator of the cloud mode: the tool writes the row ('Tessarin', 'Service', 1,
// user, 3) the caller authorisation looks for, once however often it runs, on the embedded file,
// the Firebird server and MariaDB; a GUID that cannot be a trustee, or no database, is a usage
// error, a wrong password a failure.
TEST(DatabaseSchema, ToolGrantsTheServiceRightsToTheFirstAdministratorOnce) {
  TTempDirectory directory;
  const std::string embedded = directory.File("acl.fdb");
  ASSERT_EQ(RunTool("create-firebird " + embedded), 0);
  // Includes the process id, so runs in separate processes grant to different users.
  const std::string user = "{ADMIN-" + std::to_string(getpid()) + "}";
  const std::string mysql = "--mysql --host " + TestDatabaseSetting("TESSARIN_MYSQL_HOST") + ":" +
                            TestDatabaseSetting("TESSARIN_MYSQL_PORT") + " --database " +
                            TestDatabaseSetting("TESSARIN_MYSQL_DATABASE") + " --user " +
                            TestDatabaseSetting("TESSARIN_MYSQL_USER");
  // substr(8) drops the leading '--mysql ' (8 characters), which only grant-service is given.
  EXPECT_EQ(RunTool("apply-mysql " + mysql.substr(8), TestDatabaseSetting("TESSARIN_MYSQL_PASSWORD")), 0);
  EXPECT_EQ(RunTool("apply-firebird " + TestDatabaseSetting("TESSARIN_FIREBIRD_URL"),
                    TestDatabaseSetting("TESSARIN_FIREBIRD_PASSWORD")),
            0);
  const std::string firebirdServer = "--firebird " + TestDatabaseSetting("TESSARIN_FIREBIRD_URL");
  // Two rounds on all three databases; the single row checked below shows that the second round
  // adds nothing.
  for (int run = 0; run < 2; ++run) {
    EXPECT_EQ(RunTool("grant-service " + user + " --firebird " + embedded), 0) << run;
    EXPECT_EQ(RunTool("grant-service " + user + " " + mysql, TestDatabaseSetting("TESSARIN_MYSQL_PASSWORD")), 0) << run;
    EXPECT_EQ(RunTool("grant-service " + user + " " + firebirdServer, TestDatabaseSetting("TESSARIN_FIREBIRD_PASSWORD")),
              0)
        << run;
  }
  EXPECT_EQ(RunTool("grant-service " + user + " " + mysql, "wrong"), 1);
  EXPECT_EQ(RunTool("grant-service " + user), 2);                                  // no database
  EXPECT_EQ(RunTool("grant-service --firebird " + embedded), 2);                    // no user
  EXPECT_EQ(RunTool("grant-service '' --firebird " + embedded), 2);                 // empty
  EXPECT_EQ(RunTool("grant-service 'a b' --firebird " + embedded), 2);              // a blank
  // 65 characters, one more than the 64-character GUID columns hold.
  EXPECT_EQ(RunTool("grant-service " + std::string(65, 'x') + " --firebird " + embedded), 2);  // too long
  EXPECT_EQ(RunTool("grant-service " + user + " --firebird " + embedded + " --mysql"), 2);      // two databases

  const std::vector<std::string> expected = {"Service 1 3"};
  TZConnectionPool pool;
  TConnectorSettings settings;
  settings.DataSourceType = "Firebird";
  settings.DatabaseFile = embedded;
  settings.User = "SYSDBA";
  settings.Pool = &pool;
  {
    const auto connector = CreateConnector(settings);
    auto connection = connector->CreateConnection();
    EXPECT_EQ(ServiceRows(*connection, user), expected);
  }
  // MariaDB and the Firebird server each hold the same single row.
  for (auto backend : {TTestBackend::tbMariaDB, TTestBackend::tbFirebirdServer}) {
    TTestDatabase database(backend);
    TZConnectionPool serverPool;
    auto connector = database.MakeConnector(serverPool);
    auto connection = connector->CreateConnection();
    EXPECT_EQ(ServiceRows(*connection, user), expected) << BackendName(backend);
  }
}

}  // namespace
