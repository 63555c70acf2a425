// CreateConnector: the connector each data-source type selects and the fields it fills.
#include "database/ConnectorFactory.h"

#include <gtest/gtest.h>

#include "database/DatabaseTestEnvironment.h"
#include "database/vld_ZeosConnector.h"
#include "diagnostics/SystemExceptions.h"

namespace {

// Checks CreateConnector, which picks a connector class and SQL dialect from the settings'
// DataSourceType. It copies the credentials, location, name and connection string into the
// connector's DB fields. Each TFactoryCase pairs settings built by Settings and WithServerAddress
// with the expected dialect, driver id and fields. Further tests check the FreeTDS connect string
// of the SQL Server connector and the exception raised for an unknown type. A last test checks
// MariaDB's causal-read session setting against a live test database.
struct TFactoryCase {
  const char* Note;
  TConnectorSettings Settings;
  TSQLDialect Dialect;
  std::string DriverID;
  std::string Location;
  std::string Name;
  std::string ConnectionString;
};

// User and password are fixed, so every case can check that credentials are copied whatever the
// type.
TConnectorSettings Settings(std::string AType, std::string ADatabaseFile = {}, std::string ABaseDirectory = {}) {
  TConnectorSettings settings;
  settings.DataSourceType = std::move(AType);
  settings.DatabaseFile = std::move(ADatabaseFile);
  settings.BaseDirectory = std::move(ABaseDirectory);
  settings.User = "app";
  settings.Password = "secret";
  return settings;
}

TConnectorSettings WithServerAddress(TConnectorSettings ASettings) {
  // A single host:port value; the SQL Server connector later splits it into SERVER and PORT.
  ASettings.DBLocation = "db.local:3306";
  ASettings.DBName = "Tessarin";
  // Oracle's expected name comes from here, and its location stays empty.
  ASettings.DatabaseName = "ORCL";
  return ASettings;
}

TEST(ConnectorFactory, EachDataSourceTypeSelectsItsConnectorAndFillsItsFields) {
  TConnectorSettings withConnectionString = Settings("Firebird", "ignored.fdb");
  withConnectionString.ConnectionString = "dbhost/3051:/srv/acl.fdb";
  // Type names match regardless of case. A relative file is joined to BaseDirectory: '/srv/app'
  // with 'data/acl.fdb' gives location '/srv/app/data' and name 'acl.fdb'. An absolute or
  // drive-letter path ignores the base. A host:path or inet URL file, or a set ConnectionString,
  // goes whole into DBConnectionString, leaving location and name empty. Server types ignore
  // DatabaseFile.
  const std::vector<TFactoryCase> cases = {
      {"relative file", Settings("Firebird", "data/acl.fdb", "/srv/app"), TSQLDialect::sdFirebird, "IBO-Firebird",
       "/srv/app/data", "acl.fdb", ""},
      {"absolute file", Settings("firebird", "/var/lib/acl.fdb", "/srv/app"), TSQLDialect::sdFirebird, "IBO-Firebird",
       "/var/lib", "acl.fdb", ""},
      {"no base directory", Settings("FIREBIRD", "acl.fdb"), TSQLDialect::sdFirebird, "IBO-Firebird", "", "acl.fdb", ""},
      {"drive letter", Settings("Firebird", "C:/data/acl.fdb"), TSQLDialect::sdFirebird, "IBO-Firebird", "C:/data",
       "acl.fdb", ""},
      {"host:path", Settings("Firebird", "dbhost:/srv/acl.fdb", "/srv/app"), TSQLDialect::sdFirebird, "IBO-Firebird",
       "", "", "dbhost:/srv/acl.fdb"},
      {"inet URL", Settings("Firebird", "inet://127.0.0.1:3051//srv/acl.fdb"), TSQLDialect::sdFirebird, "IBO-Firebird",
       "", "", "inet://127.0.0.1:3051//srv/acl.fdb"},
      {"connection string", withConnectionString, TSQLDialect::sdFirebird, "IBO-Firebird", "", "",
       "dbhost/3051:/srv/acl.fdb"},
      {"MySQL", WithServerAddress(Settings("mysql", "ignored.fdb")), TSQLDialect::sdMySQL, "mysql", "db.local:3306",
       "Tessarin", ""},
      {"SQL Server", WithServerAddress(Settings("MSSQL")), TSQLDialect::sdSQLServer, "", "db.local:3306", "Tessarin",
       ""},
      {"Oracle", WithServerAddress(Settings("oracle")), TSQLDialect::sdOracle, "", "", "ORCL", ""},
  };
  for (const auto& c : cases) {
    const auto connector = CreateConnector(c.Settings);
    ASSERT_NE(connector, nullptr) << c.Note;
    EXPECT_EQ(connector->Dialect(), c.Dialect) << c.Note;
    EXPECT_EQ(connector->DBDriverID, c.DriverID) << c.Note;
    EXPECT_EQ(connector->DBLocation, c.Location) << c.Note;
    EXPECT_EQ(connector->DBName, c.Name) << c.Note;
    EXPECT_EQ(connector->DBConnectionString, c.ConnectionString) << c.Note;
    EXPECT_EQ(connector->DBUserID, "app") << c.Note;
    EXPECT_EQ(connector->DBPassword, "secret") << c.Note;
    // The character set is UTF8 for every type.
    EXPECT_EQ(connector->DBCharSet, "UTF8") << c.Note;
  }
}

// FreeTDS with a fixed protocol version (its automatic choice retries older protocols after a
// time-out, waiting again each time) and the configured time-out; a connection string as it is.
TEST(ConnectorFactory, SQLServerConnectsWithAFixedProtocolAndTheConfiguredTimeOut) {
  auto settings = WithServerAddress(Settings("MSSQL"));
  settings.ConnectTimeout = 7;
  // The protocol version is 7.4 here whatever the settings hold.
  const std::string common = "DRIVER={FreeTDS};SERVER=db.local;PORT=3306;DATABASE=Tessarin;UID=app;PWD=secret;"
                             "ClientCharset=UTF-8;TDS_Version=7.4;";
  auto connector = CreateConnector(settings);
  ASSERT_NE(dynamic_cast<TZeosMSSQLServiceConnector*>(connector.get()), nullptr);
  // A time-out of 7 appends Timeout=7; a zero time-out appends nothing.
  EXPECT_EQ(static_cast<TZeosMSSQLServiceConnector&>(*connector).ConnectString(), common + "Timeout=7;");
  settings.ConnectTimeout = 0;  // FreeTDS's own: none
  connector = CreateConnector(settings);
  EXPECT_EQ(static_cast<TZeosMSSQLServiceConnector&>(*connector).ConnectString(), common);
  settings.ConnectionString = "DSN=acl;UID=app;PWD=secret;TDS_Version=7.3;Timeout=5;";
  connector = CreateConnector(settings);
  // A set ConnectionString is returned as given, with its own TDS_Version and Timeout.
  EXPECT_EQ(static_cast<TZeosMSSQLServiceConnector&>(*connector).ConnectString(), settings.ConnectionString);
}

TEST(ConnectorFactory, AnUnknownDataSourceTypeIsAServerError) {
  // Only case is ignored: an empty type, a trailing blank or an alias other than the accepted
  // names is unknown.
  for (const char* type : {"Access", "", "Firebird ", "SQLServer"}) {
    try {
      CreateConnector(Settings(type));
      ADD_FAILURE() << "no exception for \"" << type << "\"";
    } catch (const EVLDException& E) {
      // The message ends with the type as given, so for the empty type it ends right after the
      // colon and blank.
      EXPECT_EQ(E.Message, std::string("Unknown DataSourceType in config file: ") + type);
      EXPECT_EQ(E.ErrorCode, 0);
      EXPECT_EQ(E.LogLevel, llError);
    }
  }
}

// [DataSource] CausalReads: each new MariaDB session waits for the cluster's causal reads; the
// setting also separates the pooled sessions, so that one without it is never handed out for it.
TEST(ConnectorFactory, MySQLCausalReadsSetsTheSessionSyncWait) {
  TZConnectionPool pool;
  TTestDatabase database(TTestBackend::tbMariaDB);
  // The order true, false, true means each session after the first is requested from a pool
  // already holding one opened with the other setting. Reading wsrep_sync_wait shows which session
  // was handed out.
  for (const bool causal : {true, false, true}) {
    auto connector = database.MakeConnector(pool);
    auto& mysql = dynamic_cast<TZeosMySQLServiceConnector&>(*connector);
    mysql.CausalReads = causal;
    auto connection = connector->CreateConnection();
    auto query = connection->CreateDBRecordset("SELECT @@SESSION.wsrep_sync_wait AS W");
    query->Open();
    EXPECT_EQ(query->FieldByName("W").AsLargeInt(), causal ? 1 : 0) << causal;
  }
  TConnectorSettings settings = WithServerAddress(Settings("MySQL"));
  settings.CausalReads = true;
  // CreateConnector carries CausalReads from the settings over to the MySQL connector.
  EXPECT_TRUE(dynamic_cast<TZeosMySQLServiceConnector&>(*CreateConnector(settings)).CausalReads);
}

}  // namespace
