// The connector model without a database: names, addresses, capabilities, parameter scanning,
// value conversions and the Firebird connector's escaping.
#include "database/SystemConnectors.h"

#include <gtest/gtest.h>

#include "database/ConnectorFactory.h"
#include "database/SQLParameters.h"

namespace {

using namespace std::chrono_literals;

// With the default quotes each dot-separated part of an identifier is quoted on its own, so a
// schema and a table become two quoted names. Clearing only one side of each quote pair is enough
// to switch both lookups to sanitising, where characters that cannot stand in a bare name become
// underscores.
TEST(SystemConnectors, SQLIdentifiersAreQuotedPerPartOrSanitised) {
  TDatabaseServiceConnector connector;
  EXPECT_EQ(connector.GetSQLID("dbo.ACLData"), "\"dbo\".\"ACLData\"");
  EXPECT_EQ(connector.GetSQLParameterID("Last Modified"), "\"Last Modified\"");
  connector.DBIdentifierLeftQuote.clear();
  connector.DBParameterRightQuote.clear();
  EXPECT_EQ(connector.GetSQLID("my-table name"), "my_table_name");
  // When sanitising, the dot is replaced like any other character, so the name is no longer split
  // into parts.
  EXPECT_EQ(connector.GetSQLParameterID("a.b-c"), "a_b_c");
}

// The address is the name alone until a location is set, then the location and the name joined by
// a slash.
TEST(SystemConnectors, DatabaseAddressJoinsLocationAndName) {
  TDatabaseServiceConnector connector;
  connector.DBName = "acl.fdb";
  EXPECT_EQ(connector.GetDBAddress(), "acl.fdb");
  connector.DBLocation = "/var/lib/tessarin";
  EXPECT_EQ(connector.GetDBAddress(), "/var/lib/tessarin/acl.fdb");
}

TEST(SystemConnectors, ValidateSQLReturnsOrdinaryTextUnchanged) {
  // A null first argument is accepted. Plain SQL and a quoted query name both come back character
  // for character.
  EXPECT_EQ(ValidateSQL(nullptr, "SELECT * FROM ACLData WHERE ObjectGUID = :G"),
            "SELECT * FROM ACLData WHERE ObjectGUID = :G");
  EXPECT_EQ(ValidateSQL(nullptr, "'NamedQuery'"), "'NamedQuery'");
}

// The base connector reports no capabilities and cannot connect: asking for a connection leaves it
// disconnected. Its recordset and transaction factories yield null, and escaping returns the input
// with its quote not doubled.
TEST(SystemConnectors, BaseObjectsDoNothing) {
  TDatabaseServiceConnector connector;
  EXPECT_EQ(connector.Capabilities(), 0);
  auto connection = connector.CreateConnection();
  connection->SetProperty_Connected(true);
  EXPECT_FALSE(connection->GetProperty_Connected());
  EXPECT_EQ(connection->CreateDBRecordset("SELECT 1"), nullptr);
  EXPECT_EQ(connection->CreateDBTransaction(), nullptr);
  EXPECT_EQ(connection->EscapeString("it's"), "it's");
}

// CreateConnector chooses the connector by DataSourceType. Each result is compared as a whole
// bitmask, so any added or dropped flag changes the number; MySQL and Oracle report the same mask.
TEST(SystemConnectors, CapabilitiesOfEachConnector) {
  const auto capabilities = [](const char* AType) {
    TConnectorSettings settings;
    settings.DataSourceType = AType;
    return CreateConnector(settings)->Capabilities();
  };
  EXPECT_EQ(capabilities("Firebird"), 855);
  EXPECT_EQ(capabilities("MySQL"), 39);
  EXPECT_EQ(capabilities("Oracle"), 39);
  EXPECT_EQ(capabilities("MSSQL"), 167);
  // HasCapability tests a single flag within a mask.
  EXPECT_TRUE(HasCapability(855, dcSupportsPooling));
  EXPECT_FALSE(HasCapability(855, dcSupportsCOM));
}

// The database file is never opened, so escaping must work on a disconnected connection: each
// single quote is doubled (two quotes become four) and a backslash is left alone.
TEST(SystemConnectors, FirebirdEscapingDoublesSingleQuotesWithoutConnecting) {
  TConnectorSettings settings;
  settings.DataSourceType = "Firebird";
  settings.DatabaseFile = "/nonexistent/never-opened.fdb";
  auto connection = CreateConnector(settings)->CreateConnection();
  EXPECT_EQ(connection->EscapeString("a''b"), "a''''b");
  EXPECT_EQ(connection->EscapeString("back\\slash"), "back\\slash");
  EXPECT_FALSE(connection->GetProperty_Connected());
}

// Positional is the SQL with each recognised parameter replaced by ?, Occurrences lists every
// parameter in order with repeats, and Names lists the distinct names. The second case shows that
// :When and :WHEN share one name, kept in its first spelling.
struct TScanCase {
  TSQLDialect Dialect;
  std::string SQL;
  std::string Positional;
  std::vector<std::string> Occurrences;
  std::vector<std::string> Names;
};

TEST(SQLParameters, ScanFindsParametersOutsideLiteralsAndComments) {
  // Parameters inside string literals, quoted identifiers, line comments and block comments are
  // skipped, and a doubled quote keeps the literal open. For MySQL a backslash escapes a quote,
  // backticks and # also shield text, and := is not a parameter. In an EXECUTE BLOCK only the
  // header before AS is rewritten; a block with no header rewrites nothing, while CAST ... AS is
  // not taken for one.
  const std::vector<TScanCase> cases = {
      {TSQLDialect::sdFirebird, "SELECT * FROM T WHERE A = :A AND B = :b_1", "SELECT * FROM T WHERE A = ? AND B = ?",
       {"A", "b_1"}, {"A", "b_1"}},
      {TSQLDialect::sdFirebird, "UPDATE T SET X = :When, Y = :WHEN", "UPDATE T SET X = ?, Y = ?", {"When", "WHEN"},
       {"When"}},
      {TSQLDialect::sdFirebird, "SELECT ':x', \":y\" FROM T -- :z\nWHERE /* :w */ A = :v",
       "SELECT ':x', \":y\" FROM T -- :z\nWHERE /* :w */ A = ?", {"v"}, {"v"}},
      {TSQLDialect::sdFirebird, "SELECT 'it''s :x' FROM T WHERE A = :p", "SELECT 'it''s :x' FROM T WHERE A = ?", {"p"},
       {"p"}},
      {TSQLDialect::sdMySQL, "SELECT 'a\\':x' , `:c` # :d\nFROM T WHERE A = :p AND @v := 1",
       "SELECT 'a\\':x' , `:c` # :d\nFROM T WHERE A = ? AND @v := 1", {"p"}, {"p"}},
      {TSQLDialect::sdFirebird,
       "EXECUTE BLOCK (G VARCHAR(64) = :G, M INTEGER = :M) AS DECLARE X INT; BEGIN UPDATE T SET A = :M WHERE G = :G; END",
       "EXECUTE BLOCK (G VARCHAR(64) = ?, M INTEGER = ?) AS DECLARE X INT; BEGIN UPDATE T SET A = :M WHERE G = :G; END",
       {"G", "M"}, {"G", "M"}},
      {TSQLDialect::sdFirebird, "  execute block as begin insert into T values (:x); end",
       "  execute block as begin insert into T values (:x); end", {}, {}},
      {TSQLDialect::sdFirebird, "SELECT CAST(A AS INTEGER) FROM T WHERE B = :B", "SELECT CAST(A AS INTEGER) FROM T WHERE B = ?",
       {"B"}, {"B"}},
  };
  // Streaming c.SQL into each expectation names the failing case in the test output.
  for (const auto& c : cases) {
    const auto scan = ScanSQLParameters(c.SQL, c.Dialect);
    EXPECT_EQ(scan.PositionalSQL, c.Positional) << c.SQL;
    EXPECT_EQ(scan.Occurrences, c.Occurrences) << c.SQL;
    EXPECT_EQ(scan.Names, c.Names) << c.SQL;
  }
  const auto scan = ScanSQLParameters("SELECT '?' FROM T WHERE A = :a AND B = :A", TSQLDialect::sdMySQL);
  // Numbering goes by occurrence, not by name: :a and :A become p1 and p2 even though they share a
  // name. The ? inside the literal is not counted.
  EXPECT_EQ(NumberedSQL(scan, "p"), "SELECT '?' FROM T WHERE A = :p1 AND B = :p2");
}

// Beyond a handful of names the scan finds repeated names through an index: each occurrence
// still maps to its name (ignoring letter case), names keep the order and spelling of their first
// occurrence.
TEST(SQLParameters, ManyNamesAreDeduplicatedIgnoringLetterCase) {
  std::string sql = "INSERT INTO T VALUES ";
  std::vector<size_t> expected;
  // Each row adds four occurrences: its own Id, TYPE and Type (one name), and stamp or Stamp (one
  // name). Row 0 maps to names 0, 1, 1, 2; row r after it maps its Id to r + 2, so Id1 is name 3
  // and the total is 50 + 2 = 52.
  for (int row = 0; row < 50; ++row) {
    sql += (row ? ",(" : "(") + std::string(":Id") + std::to_string(row) + ", :TYPE, :Type, :" +
           (row % 2 ? "stamp" : "Stamp") + ")";
    expected.insert(expected.end(), {size_t(row == 0 ? 0 : row + 2), 1, 1, 2});
  }
  const auto scan = ScanSQLParameters(sql, TSQLDialect::sdMySQL);
  ASSERT_EQ(scan.Names.size(), 52u);
  EXPECT_EQ(scan.Names[0], "Id0");
  EXPECT_EQ(scan.Names[1], "TYPE");
  EXPECT_EQ(scan.Names[2], "Stamp");
  EXPECT_EQ(scan.Names[3], "Id1");
  EXPECT_EQ(scan.Names[51], "Id49");
  EXPECT_EQ(scan.NameIndexes, expected);
  ASSERT_EQ(scan.Occurrences.size(), 200u);
  // Occurrence 7 is row 1's last; an odd row spells it "stamp", so occurrences keep their own
  // spelling while Names[2] stays "Stamp".
  EXPECT_EQ(scan.Occurrences[7], "stamp");
}

// The same text and dialect return the very same shared scan, while another dialect gets its own.
// A text padded past 5000 characters gets a fresh scan on every call, but with the same result.
TEST(SQLParameters, RecentScansAreSharedPerDialect) {
  const std::string sql = "SELECT * FROM T WHERE A = :A";
  const auto first = SharedSQLParameterScan(sql, TSQLDialect::sdFirebird);
  EXPECT_EQ(SharedSQLParameterScan(sql, TSQLDialect::sdFirebird), first);
  EXPECT_NE(SharedSQLParameterScan(sql, TSQLDialect::sdMySQL), first);
  EXPECT_EQ(first->PositionalSQL, "SELECT * FROM T WHERE A = ?");
  // A long text is not kept: each scan is its own.
  const std::string longSQL = sql + " /*" + std::string(5000, 'x') + "*/";
  EXPECT_NE(SharedSQLParameterScan(longSQL, TSQLDialect::sdFirebird),
            SharedSQLParameterScan(longSQL, TSQLDialect::sdFirebird));
  EXPECT_EQ(SharedSQLParameterScan(longSQL, TSQLDialect::sdFirebird)->Names, std::vector<std::string>{"A"});
}

// An empty value reads as "" and 0, and surrounding spaces are accepted when reading an integer.
// Trailing junk throws, and so does a 64-bit value too large for AsInteger, instead of being
// truncated.
TEST(DBValue, ConversionsBetweenKinds) {
  EXPECT_EQ(TDBValue().AsString(), "");
  EXPECT_EQ(TDBValue().AsInteger(), 0);
  EXPECT_EQ(TDBValue(int64_t{42}).AsString(), "42");
  EXPECT_EQ(TDBValue(" 17 ").AsInteger(), 17);
  EXPECT_EQ(TDBValue(2.5).AsString(), "2.5");
  EXPECT_EQ(TDBValue(true).AsInteger(), 1);
  EXPECT_TRUE(TDBValue("True").AsBoolean());
  EXPECT_THROW(TDBValue("12x").AsInteger(), EDatabaseError);
  EXPECT_THROW(TDBValue(int64_t{1} << 40).AsInteger(), EDatabaseError);
  // 2020 is a leap year, so 29 February is valid, and 125 microseconds print as six fractional
  // digits. 2021 is not a leap year, so its 29 February is rejected.
  const TDBDateTime when = std::chrono::sys_days{std::chrono::year{2020} / 2 / 29} + 23h + 59min + 58s + 125us;
  EXPECT_EQ(TDBValue(when).AsString(), "2020-02-29 23:59:58.000125");
  EXPECT_EQ(TDBValue("2020-02-29 23:59:58.000125").AsDateTime(), when);
  EXPECT_THROW(TDBValue("2021-02-29").AsDateTime(), EDatabaseError);
  int32_t micro = 0;
  // DateTimeToTm moves the sub-second part into the out-parameter, and TmToDateTime puts the two
  // back into the exact instant.
  const std::tm fields = DateTimeToTm(when, micro);
  EXPECT_EQ(micro, 125);
  EXPECT_EQ(fields.tm_mday, 29);
  EXPECT_EQ(TmToDateTime(fields, micro), when);
}

}  // namespace
