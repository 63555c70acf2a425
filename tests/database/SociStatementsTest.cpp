// The statements the ODBC dialects (SQL Server, Oracle) run through SOCI, kept on their physical
// connection for reuse. No ODBC server runs here, so the connector's SOCI path is driven over SOCI's
// SQLite backend: one in-memory database per physical connection.
#include <gtest/gtest.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <optional>

#include "database/DatabaseErrors.h"
#include "database/vld_ZeosConnector.h"

namespace {

class TSQLiteConnector : public TZeosServiceConnector {
 public:
  TPooledConnection CreateZConnection() override {
    return CreateZeosPooledConnection("sqlite", *soci::factory_sqlite3(), "db=:memory:", {});
  }
  TSQLDialect Dialect() const override { return TSQLDialect::sdSQLServer; }
};

class SociStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    fConnector.Pool = &fPool;
    fConnection = fConnector.CreateConnection();
    fConnection->CreateDBRecordset("CREATE TABLE T (ID INTEGER PRIMARY KEY, S TEXT, N INTEGER)")->Execute();
  }

  void Insert(int32_t AId, const std::string& AText, std::optional<int32_t> AN) {
    auto insert = fConnection->CreateDBRecordset("INSERT INTO T (ID, S, N) VALUES (:ID, :S, :N)");
    insert->Prepare();
    insert->ParamByName("ID").SetAsInteger(AId);
    insert->ParamByName("S").SetAsString(AText);
    if (AN)
      insert->ParamByName("N").SetAsInteger(*AN);
    else
      insert->ParamByName("N").SetIsNull(true);
    insert->Execute();
  }

  // The text of row AId, the query read to its end.
  std::string TextOf(int32_t AId) {
    auto query = fConnection->CreateDBRecordset("SELECT S FROM T WHERE ID = :ID");
    query->Prepare();
    query->ParamByName("ID").SetAsInteger(AId);
    std::string text = "<none>";
    for (query->Open(); !query->Eof(); query->Next()) text = query->FieldByName("S").AsString();
    return text;
  }

  uint64_t Prepared() const { return fConnector.PrepareCount(); }

  TZConnectionPool fPool;
  TSQLiteConnector fConnector;
  std::unique_ptr<TDatabaseServiceConnection> fConnection;
};

TEST_F(SociStatements, AStatementRunsAgainWithNewValuesAndIsPreparedOnce) {
  const uint64_t before = Prepared();
  for (int32_t id = 1; id <= 3; ++id) Insert(id, "row " + std::to_string(id), id);
  EXPECT_EQ(Prepared() - before, 1u);
  for (int32_t id = 1; id <= 3; ++id) EXPECT_EQ(TextOf(id), "row " + std::to_string(id));
  EXPECT_EQ(TextOf(4), "<none>");
  EXPECT_EQ(Prepared() - before, 2u);
}

TEST_F(SociStatements, ValuesOfAnotherKindHaveAStatementOfTheirOwn) {
  const uint64_t before = Prepared();
  Insert(1, "counted", 5);
  Insert(2, "not counted", std::nullopt);  // null: bound as a null text, not an integer
  Insert(3, "counted again", 6);
  EXPECT_EQ(Prepared() - before, 2u);
  auto query = fConnection->CreateDBRecordset("SELECT ID, N FROM T ORDER BY ID");
  query->Open();
  std::vector<std::string> rows;
  for (; !query->Eof(); query->Next())
    rows.push_back(query->FieldByName("ID").AsString() + "=" +
                   (query->FieldByName("N").IsNull() ? "null" : query->FieldByName("N").AsString()));
  EXPECT_EQ(rows, (std::vector<std::string>{"1=5", "2=null", "3=6"}));
}

TEST_F(SociStatements, AQueryClosedBeforeItsLastRowIsNotKept) {
  for (int32_t id = 1; id <= 3; ++id) Insert(id, "r", id);
  const auto firstId = [&] {
    auto query = fConnection->CreateDBRecordset("SELECT ID FROM T ORDER BY ID");
    query->Open();
    return query->FieldByName("ID").AsInteger();  // closed with rows left
  };
  const uint64_t before = Prepared();
  EXPECT_EQ(firstId(), 1);
  EXPECT_EQ(firstId(), 1);
  EXPECT_EQ(Prepared() - before, 2u);
  // Read to its end, it is kept.
  EXPECT_EQ(TextOf(2), "r");
  EXPECT_EQ(TextOf(3), "r");
  EXPECT_EQ(Prepared() - before, 3u);
}

TEST_F(SociStatements, AStatementThatFailedIsNotKept) {
  Insert(1, "taken", 1);
  const uint64_t before = Prepared();
  EXPECT_THROW(Insert(1, "duplicate key", 2), EDBFailure);
  Insert(2, "free", 2);
  EXPECT_EQ(Prepared() - before, 1u);
  EXPECT_EQ(TextOf(2), "free");
}

}  // namespace
