// One suite, run unchanged against every database the project can start here: an embedded
// Firebird file, a Firebird server and MariaDB.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "database/DatabaseTestEnvironment.h"
#include "database/ConnectorFactory.h"
#include "database/DatabaseErrors.h"
#include "database/FirebirdClient.h"
#include "database/SystemConnectors.h"

namespace {

using namespace std::chrono_literals;

class DialectConformance : public ::testing::TestWithParam<TTestBackend> {
 protected:
  void SetUp() override {
    fDatabase = std::make_unique<TTestDatabase>(GetParam());
    fConnector = fDatabase->MakeConnector(fPool);
    fTable = fDatabase->ScratchTableName();
    ExecuteDDL(fDatabase->CreateScratchTableSQL(fTable));
  }

  void TearDown() override {
    if (fConnector) ExecuteDDL("DROP TABLE " + fTable);
  }

  // Tests run in parallel processes: Firebird refuses to commit DDL of two transactions that
  // changed the same system rows at once, so a conflicting table creation is tried again.
  void ExecuteDDL(const std::string& ASQL) {
    for (int attempt = 0;; ++attempt) {
      try {
        auto connection = fConnector->CreateConnection();
        connection->CreateDBRecordset(ASQL)->Execute();
        return;
      } catch (const EDBTransientConflict&) {
        if (attempt == 50) throw;
        std::this_thread::sleep_for(20ms);
      }
    }
  }

  std::unique_ptr<TDatabaseServiceConnection> Connect() { return fConnector->CreateConnection(); }

  void Insert(TDatabaseServiceConnection& AConnection, int32_t AId, const std::string& AText, int32_t AN = 0) {
    auto insert = AConnection.CreateDBRecordset("INSERT INTO " + fTable + " (ID, S, N) VALUES (:ID, :S, :N)");
    insert->Prepare();
    insert->ParamByName("ID").SetAsInteger(AId);
    insert->ParamByName("S").SetAsString(AText);
    insert->ParamByName("N").SetAsInteger(AN);
    insert->Execute();
  }

  // ID -> S of every row, in ID order.
  std::vector<std::pair<int32_t, std::string>> Rows(TDatabaseServiceConnection& AConnection) {
    auto query = AConnection.CreateDBRecordset("SELECT ID, S FROM " + fTable + " ORDER BY ID");
    query->Open();
    std::vector<std::pair<int32_t, std::string>> rows;
    while (!query->Eof()) {
      rows.emplace_back(query->FieldByName("ID").AsInteger(), query->FieldByName("S").AsString());
      query->Next();
    }
    return rows;
  }

  int32_t ReadN(TDatabaseServiceConnection& AConnection, int32_t AId) {
    auto query = AConnection.CreateDBRecordset("SELECT N FROM " + fTable + " WHERE ID = :ID");
    query->Prepare();
    query->ParamByName("ID").SetAsInteger(AId);
    query->Open();
    EXPECT_FALSE(query->Eof());
    return query->FieldByName("N").AsInteger();
  }

  int64_t ConnectionId(TDatabaseServiceConnection& AConnection) {
    auto query = AConnection.CreateDBRecordset(fDatabase->ConnectionIdSQL());
    query->Open();
    return query->FieldByName("ID").AsLargeInt();
  }

  TZConnectionPool fPool;
  std::unique_ptr<TTestDatabase> fDatabase;
  std::unique_ptr<TDatabaseServiceConnector> fConnector;
  std::string fTable;
};

TEST_P(DialectConformance, BoundTextsSurviveExactlyAndFindTheirRow) {
  const std::vector<std::string> texts = {
      "plain",
      "O'Brien's ''quoted'' text",
      "back\\slash \\' \\\\ end\\",
      "100% _wild_ % chars",
      "semi; colon; DROP TABLE x; --",
      "/* not a comment */ -- nor this",
      ":NotAParam and ? marks",
      "double \"quotes\" and `ticks`",
      "Grüße, 日本語, emoji \xF0\x9F\x98\x80",
      "tab\tnew\nline\rreturn",
      "",
  };
  auto connection = Connect();
  const uint64_t statementsBefore = fConnector->StatementCount();
  for (size_t i = 0; i < texts.size(); ++i) Insert(*connection, int32_t(i + 1), texts[i]);
  EXPECT_EQ(fConnector->StatementCount() - statementsBefore, texts.size());

  const auto rows = Rows(*connection);
  ASSERT_EQ(rows.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(rows[i].second, texts[i]) << "row " << i + 1;

  // As a bound value in a condition, each text matches exactly its own row; the parameter name
  // is found whatever its letter case, and one name may occur twice.
  for (size_t i = 0; i < texts.size(); ++i) {
    auto query = connection->CreateDBRecordset("SELECT ID FROM " + fTable + " WHERE S = :Text OR S = :TEXT");
    query->Prepare();
    query->ParamByName("text").SetAsString(texts[i]);
    query->Open();
    ASSERT_FALSE(query->Eof()) << texts[i];
    EXPECT_EQ(query->FieldByName("id").AsInteger(), int32_t(i + 1));
    query->Next();
    EXPECT_TRUE(query->Eof()) << texts[i];
  }
}

TEST_P(DialectConformance, AnEscapedLiteralDenotesExactlyItsText) {
  const std::vector<std::string> texts = {"O'Brien ''x''", "back\\slash \\' end\\", ":NotAParam ?", "semi; -- /* x */",
                                          "Grüße \xF0\x9F\x98\x80", "100%"};
  auto connection = Connect();
  const std::string from = GetParam() == TTestBackend::tbMariaDB ? "" : " FROM RDB$DATABASE";
  for (const auto& text : texts) {
    auto query = connection->CreateDBRecordset("SELECT '" + connection->EscapeString(text) + "' AS V" + from);
    query->Open();
    EXPECT_EQ(query->FieldByName("V").AsString(), text);
  }
}

TEST_P(DialectConformance, ValuesOfEachTypeRoundTrip) {
  auto connection = Connect();
  const TDBDateTime when = std::chrono::sys_days{std::chrono::year{2021} / 3 / 4} + 5h + 6min + 7s;
  auto insert = connection->CreateDBRecordset("INSERT INTO " + fTable + " (ID, S, N, D) VALUES (:ID, :S, :N, :D)");
  insert->Prepare();
  insert->ParamByName("ID").SetAsInteger(1);
  insert->ParamByName("S").SetIsNull(true);
  insert->ParamByName("N").SetAsInteger(-2147483647 - 1);
  insert->ParamByName("D").SetAsDateTime(when);
  insert->Execute();

  auto query = connection->CreateDBRecordset("SELECT * FROM " + fTable);
  query->Open();
  ASSERT_FALSE(query->Eof());
  EXPECT_TRUE(query->FieldByName("S").IsNull());
  EXPECT_EQ(query->FieldByName("S").AsString(), "");
  EXPECT_EQ(query->FieldByName("N").AsInteger(), -2147483647 - 1);
  EXPECT_EQ(query->FieldByName("D").AsDateTime(), when);
  EXPECT_TRUE(query->FieldByName("D").IsDateTime());
  EXPECT_TRUE(query->FieldByName("N").IsNumeric());
}

TEST_P(DialectConformance, MissingFieldOrParameterRaisesTheExactMessage) {
  auto connection = Connect();
  Insert(*connection, 1, "x");
  auto query = connection->CreateDBRecordset("SELECT ID FROM " + fTable + " WHERE ID = :ID");
  query->Prepare();
  try {
    query->ParamByName("Missing");
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Param not found : \"Missing\"");
  }
  query->ParamByName("ID").SetAsInteger(1);
  query->Open();
  try {
    query->FieldByName("Nope");
    FAIL() << "no exception";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field not found : \"Nope\"");
  }
  EXPECT_EQ(query->FindField("Nope"), nullptr);
}

TEST_P(DialectConformance, RollbackLeavesNothingAndCommitPersists) {
  {
    auto connection = Connect();
    auto transaction = connection->CreateDBTransaction();
    transaction->StartTransaction();
    Insert(*connection, 1, "rolled back");
    Insert(*connection, 2, "rolled back too");
    transaction->RollBack();
  }
  {
    auto connection = Connect();
    auto transaction = connection->CreateDBTransaction();
    transaction->StartTransaction();
    Insert(*connection, 3, "abandoned");
    // destroyed without Commit: rolled back
  }
  {
    auto connection = Connect();
    auto transaction = connection->CreateDBTransaction();
    transaction->StartTransaction();
    Insert(*connection, 4, "committed");
    transaction->Commit();
  }
  auto reader = Connect();
  EXPECT_EQ(Rows(*reader), (std::vector<std::pair<int32_t, std::string>>{{4, "committed"}}));
}

TEST_P(DialectConformance, AFailingStatementInsideATransactionUndoesTheWholeChange) {
  auto connection = Connect();
  auto transaction = connection->CreateDBTransaction();
  transaction->StartTransaction();
  Insert(*connection, 1, "first");
  EXPECT_ANY_THROW(Insert(*connection, 1, "duplicate key"));
  transaction->RollBack();
  transaction.reset();
  connection.reset();
  auto reader = Connect();
  EXPECT_TRUE(Rows(*reader).empty());
}

TEST_P(DialectConformance, ConcurrentUpdatesOfOneRowWaitInsteadOfFailing) {
  {
    auto setup = Connect();
    Insert(*setup, 1, "counter", 0);
  }
  auto first = Connect();
  auto firstTransaction = first->CreateDBTransaction();
  firstTransaction->StartTransaction();
  first->CreateDBRecordset("UPDATE " + fTable + " SET N = N + 1 WHERE ID = 1")->Execute();

  std::promise<void> secondStarting;
  auto secondDone = std::async(std::launch::async, [&] {
    auto second = Connect();
    auto transaction = second->CreateDBTransaction();
    transaction->StartTransaction();
    secondStarting.set_value();
    second->CreateDBRecordset("UPDATE " + fTable + " SET N = N + 10 WHERE ID = 1")->Execute();  // waits
    transaction->Commit();
  });
  secondStarting.get_future().wait();
  std::this_thread::sleep_for(300ms);  // lets the second update reach the row lock
  firstTransaction->Commit();
  EXPECT_NO_THROW(secondDone.get());

  auto reader = Connect();
  EXPECT_EQ(ReadN(*reader, 1), 11);
}

// "ok", or the failure ABody raised: its type, platform class and platform code for a transient
// conflict, its class and text for anything else.
std::string Outcome(const std::function<void()>& ABody) {
  try {
    ABody();
    return "ok";
  } catch (const EDBTransientConflict& E) {
    return "transient conflict " + ExceptionClassName(E) + " " + std::to_string(E.PlatformCode);
  } catch (const std::exception& E) {
    return ExceptionClassName(E) + " - " + E.what();
  }
}

// Two connections whose transactions meet on rows. MariaDB resolves their deadlock at once by
// rolling one of them back; Firebird reports an update conflict to a transaction that waited for
// a row a concurrent transaction changed and then committed (here from a selectable block, which
// the connector does not run again). Either reaches the caller as a transient conflict under the
// platform's error class, and the connections stay in the pool.
TEST_P(DialectConformance, AConflictOfTwoConnectionsIsATransientConflict) {
  {
    auto setup = Connect();
    Insert(*setup, 1, "one");
    Insert(*setup, 2, "two");
  }
  const auto update = [&](TDatabaseServiceConnection& AConnection, int32_t AId) {
    AConnection.CreateDBRecordset("UPDATE " + fTable + " SET N = N + 1 WHERE ID = " + std::to_string(AId))->Execute();
  };
  auto first = Connect();
  auto second = Connect();
  const int64_t secondId = ConnectionId(*second);
  auto firstTransaction = first->CreateDBTransaction();
  auto secondTransaction = second->CreateDBTransaction();
  firstTransaction->StartTransaction();
  secondTransaction->StartTransaction();
  update(*first, 1);

  if (GetParam() == TTestBackend::tbMariaDB) {
    update(*second, 2);
    // Each now asks for the row the other holds.
    auto firstOutcome = std::async(std::launch::async, [&] { return Outcome([&] { update(*first, 2); }); });
    const std::string secondOutcome = Outcome([&] { update(*second, 1); });
    std::vector<std::string> outcomes = {firstOutcome.get(), secondOutcome};
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "transient conflict soci::mysql_soci_error 1213"}));
  } else {
    auto secondOutcome = std::async(std::launch::async, [&] {
      return Outcome([&] {
        second->CreateDBRecordset("EXECUTE BLOCK RETURNS (R INTEGER) AS BEGIN UPDATE " + fTable +
                                  " SET N = N + 1 WHERE ID = 1; R = 1; SUSPEND; END")
            ->Open();
      });
    });
    // The block's fetch waits for the first transaction's row lock: its statement is active.
    // Each look in a transaction of its own: the monitoring tables are a snapshot per transaction.
    auto monitor = Connect();
    bool waiting = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 10s;
         !waiting && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      auto look = monitor->CreateDBTransaction();
      look->StartTransaction();
      auto active = monitor->CreateDBRecordset(
          "SELECT COUNT(*) AS N FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = :ID AND MON$STATE = 1");
      active->Prepare();
      active->ParamByName("ID").SetAsLargeInt(secondId);
      active->Open();
      waiting = active->FieldByName("N").AsInteger() > 0;
      active.reset();
      look->Commit();
    }
    firstTransaction->Commit();  // also when the block never waited: it must not wait forever
    EXPECT_TRUE(waiting);
    EXPECT_EQ(secondOutcome.get(), "transient conflict EFirebirdError " + std::to_string(isc_deadlock));
  }
  secondTransaction.reset();
  firstTransaction.reset();
  first.reset();
  second.reset();
  EXPECT_EQ(fPool.IdleCount(), GetParam() == TTestBackend::tbMariaDB ? 2u : 3u);  // Firebird's monitor too
}

// A Firebird UPDATE that waited for a row a concurrent transaction changed and then committed
// meets an update conflict and is run again (its own changes were undone), as long as the
// restart budget lasts: with a budget of 0 the first conflict is raised, a transient conflict.
TEST_P(DialectConformance, TheFirebirdRestartLoopEndsWithItsBudget) {
  if (GetParam() == TTestBackend::tbMariaDB) GTEST_SKIP() << "Firebird's own restart loop";
  {
    auto setup = Connect();
    Insert(*setup, 1, "one");
  }
  struct TBudgetReset {
    ~TBudgetReset() { SetFirebirdRestartBudget(std::chrono::seconds(30)); }
  } budgetReset;
  for (const auto budget : {0ms, 30000ms}) {
    SCOPED_TRACE(budget.count());
    SetFirebirdRestartBudget(budget);
    auto first = Connect();
    auto second = Connect();
    const int64_t secondId = ConnectionId(*second);
    auto firstTransaction = first->CreateDBTransaction();
    auto secondTransaction = second->CreateDBTransaction();
    firstTransaction->StartTransaction();
    secondTransaction->StartTransaction();
    first->CreateDBRecordset("UPDATE " + fTable + " SET N = N + 1 WHERE ID = 1")->Execute();
    auto secondOutcome = std::async(std::launch::async, [&] {
      return Outcome([&] { second->CreateDBRecordset("UPDATE " + fTable + " SET N = N + 10 WHERE ID = 1")->Execute(); });
    });
    // Each look in a transaction of its own: the monitoring tables are a snapshot per transaction.
    auto monitor = Connect();
    bool waiting = false;
    for (const auto deadline = std::chrono::steady_clock::now() + 20s;
         !waiting && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
      auto look = monitor->CreateDBTransaction();
      look->StartTransaction();
      auto active = monitor->CreateDBRecordset(
          "SELECT COUNT(*) AS N FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = :ID AND MON$STATE = 1");
      active->Prepare();
      active->ParamByName("ID").SetAsLargeInt(secondId);
      active->Open();
      waiting = active->FieldByName("N").AsInteger() > 0;
      active.reset();
      look->Commit();
    }
    firstTransaction->Commit();
    EXPECT_TRUE(waiting);
    const std::string outcome = secondOutcome.get();
    if (budget == 0ms)
      EXPECT_TRUE(outcome.starts_with("transient conflict EFirebirdError")) << outcome;
    else
      EXPECT_EQ(outcome, "ok");
    secondTransaction->RollBack();
  }
}

TEST_P(DialectConformance, ThePoolReusesOnePhysicalConnection) {
  int64_t id = 0;
  for (int i = 0; i < 5; ++i) {
    auto connection = Connect();
    const int64_t current = ConnectionId(*connection);
    if (i == 0) id = current;
    EXPECT_EQ(current, id) << "call " << i;
  }
  EXPECT_EQ(fPool.ConnectCount(), 1u);
  EXPECT_EQ(fPool.IdleCount(), 1u);
}

TEST_P(DialectConformance, AFailedConnectionIsNotHandedOutAgain) {
  auto victim = Connect();
  const int64_t victimId = ConnectionId(*victim);
  {
    auto killer = Connect();
    killer->CreateDBRecordset(fDatabase->KillConnectionSQL(victimId))->Execute();
  }
  EXPECT_THROW(ConnectionId(*victim), EDBConnectionLost);
  victim.reset();  // discarded, not returned

  auto a = Connect();
  auto b = Connect();
  EXPECT_NE(ConnectionId(*a), victimId);
  EXPECT_NE(ConnectionId(*b), victimId);
  EXPECT_EQ(fPool.Count(), 2u);
  EXPECT_EQ(fPool.ConnectCount(), 3u);  // the victim, the killer (reused by a) and b's new one
}

// A statement's own error (a value too long for its column, a duplicate key) leaves its
// connection healthy: it goes back to the pool and serves the next call without a new connect.
TEST_P(DialectConformance, StatementErrorsKeepThePooledConnection) {
  int64_t id = 0;
  {
    auto setup = Connect();
    Insert(*setup, 1, "taken");
    id = ConnectionId(*setup);
  }
  const uint64_t connects = fPool.ConnectCount();
  for (int i = 0; i < 20; ++i) {
    auto connection = Connect();
    if (i % 2 == 0)
      EXPECT_THROW(Insert(*connection, 100 + i, std::string(201, 'x')), EDBStatementError) << i;  // S holds 200
    else
      EXPECT_THROW(Insert(*connection, 1, "duplicate key"), EDBStatementError) << i;
  }
  auto connection = Connect();
  EXPECT_EQ(ConnectionId(*connection), id);
  EXPECT_EQ(fPool.ConnectCount(), connects);
  EXPECT_EQ(Rows(*connection), (std::vector<std::pair<int32_t, std::string>>{{1, "taken"}}));
}

// The pool drops a connection only when the connection itself failed. After a statement's own
// error, in a transaction or not, the same physical connection serves the next call; after the
// server ended the session, the next call connects anew.
TEST_P(DialectConformance, OnlyAFailedConnectionIsDroppedFromThePool) {
  struct TCase {
    const char* Name;
    std::function<void(TDatabaseServiceConnection&)> Fail;
    TDBFailureKind Kind;
    bool Dropped;
  };
  const std::string from = GetParam() == TTestBackend::tbMariaDB ? "" : " FROM RDB$DATABASE";
  TZConnectionPool otherPool;
  auto other = fDatabase->MakeConnector(otherPool);
  const std::vector<TCase> cases = {
      {"value too long", [&](auto& AConnection) { Insert(AConnection, 100, std::string(201, 'x')); }, TDBFailureKind::fkStatement, false},
      {"duplicate key", [&](auto& AConnection) { Insert(AConnection, 1, "again"); }, TDBFailureKind::fkStatement, false},
      {"malformed string", [&](auto& AConnection) { Insert(AConnection, 101, "bad \xFF\xFE"); }, TDBFailureKind::fkStatement, false},
      {"conversion", [&](auto& AConnection) { AConnection.CreateDBRecordset("UPDATE " + fTable + " SET N = 'abc'")->Execute(); },
       TDBFailureKind::fkStatement, false},
      {"syntax", [&](auto& AConnection) { AConnection.CreateDBRecordset("SELEKT 1 AS V" + from)->Open(); }, TDBFailureKind::fkStatement,
       false},
      {"no such table", [&](auto& AConnection) { AConnection.CreateDBRecordset("SELECT * FROM " + fTable + "_MISSING")->Open(); },
       TDBFailureKind::fkStatement, false},
      {"in a transaction, rolled back",
       [&](auto& AConnection) {
         auto transaction = AConnection.CreateDBTransaction();
         transaction->StartTransaction();
         Insert(AConnection, 102, "rolled back");
         Insert(AConnection, 1, "again");
       },
       TDBFailureKind::fkStatement, false},
      {"session ended by the server",
       [&](auto& AConnection) {
         other->CreateConnection()->CreateDBRecordset(fDatabase->KillConnectionSQL(ConnectionId(AConnection)))->Execute();
         ConnectionId(AConnection);
       },
       TDBFailureKind::fkConnectionLost, true},
  };
  Insert(*Connect(), 1, "taken");
  for (const auto& c : cases) {
    int64_t id = 0;
    uint64_t connects = 0;
    {
      auto connection = Connect();
      id = ConnectionId(*connection);
      connects = fPool.ConnectCount();
      try {
        c.Fail(*connection);
        ADD_FAILURE() << c.Name << ": no error";
      } catch (const EDBFailure& e) {
        EXPECT_EQ(e.Kind, c.Kind) << c.Name << ": " << e.what();
      }
    }
    auto next = Connect();
    EXPECT_EQ(ConnectionId(*next) != id, c.Dropped) << c.Name;
    EXPECT_EQ(fPool.ConnectCount() - connects, c.Dropped ? 1u : 0u) << c.Name;
  }
  EXPECT_EQ(Rows(*Connect()), (std::vector<std::pair<int32_t, std::string>>{{1, "taken"}}));
}

TEST_P(DialectConformance, WaitingForAFullPoolTimesOutWithTheExactMessage) {
  TZConnectionPoolOptions options;
  options.MaxConnections = 1;
  options.FWaitTimeout = 100ms;
  TZConnectionPool smallPool(options);
  auto connector = fDatabase->MakeConnector(smallPool);
  auto held = connector->CreateConnection();
  held->SetProperty_Connected(true);
  try {
    auto second = connector->CreateConnection();
    second->SetProperty_Connected(true);
    FAIL() << "no time-out";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Timeout expired waiting for pooled connection. Total connections opened 1");
  }
  held.reset();
  auto third = connector->CreateConnection();
  third->SetProperty_Connected(true);
  EXPECT_TRUE(third->GetProperty_Connected());
  EXPECT_EQ(smallPool.ConnectCount(), 1u);
}

TEST_P(DialectConformance, AFailedConnectKeepsItsSlotFree) {
  TZConnectionPoolOptions options;
  options.MaxConnections = 1;
  options.FWaitTimeout = 100ms;
  TZConnectionPool smallPool(options);
  auto bad = fDatabase->MakeBadConnector(smallPool);
  for (int i = 0; i < 2; ++i) {
    EXPECT_ANY_THROW({
      auto connection = bad->CreateConnection();
      connection->SetProperty_Connected(true);
    });
  }
  auto good = fDatabase->MakeConnector(smallPool);
  auto connection = good->CreateConnection();
  EXPECT_GT(ConnectionId(*connection), 0);
}

TEST_P(DialectConformance, RecordSetNavigatesRowsAlreadyRead) {
  auto connection = Connect();
  for (int32_t id = 1; id <= 3; ++id) Insert(*connection, id, "r" + std::to_string(id));
  auto query = connection->CreateDBRecordset("SELECT ID FROM " + fTable + " ORDER BY ID");
  query->Open();
  EXPECT_TRUE(query->Bof());
  EXPECT_EQ(query->RecordNo(), 1);
  query->Next();
  query->Next();
  EXPECT_EQ(query->FieldByName("ID").AsInteger(), 3);
  query->Next();
  EXPECT_TRUE(query->Eof());
  EXPECT_EQ(query->FieldByName("ID").AsInteger(), 3);  // stays on the last row
  query->First();
  EXPECT_EQ(query->FieldByName("ID").AsInteger(), 1);
  EXPECT_EQ(query->MoveBy(1), 1);
  EXPECT_EQ(query->FieldByName("ID").AsInteger(), 2);
  EXPECT_EQ(query->RecordCount(), 3);
  query->Close();
  EXPECT_FALSE(query->GetProperty_Active());
  EXPECT_EQ(query->FieldCount(), 0);
}

TEST_P(DialectConformance, ExecuteReportsRowsAffectedAndACommandIsAtEof) {
  auto connection = Connect();
  for (int32_t id = 1; id <= 3; ++id) Insert(*connection, id, "x");
  auto update = connection->CreateDBRecordset("UPDATE " + fTable + " SET N = 5 WHERE ID >= :ID");
  update->Prepare();
  update->ParamByName("ID").SetAsInteger(2);
  update->Execute();
  EXPECT_EQ(update->RecordCount(), 2);
  EXPECT_TRUE(update->Eof());
}

TEST_P(DialectConformance, EmptySQLWithADataSourceNameOpensTheWholeTable) {
  auto connection = Connect();
  Insert(*connection, 1, "a");
  Insert(*connection, 2, "b");
  auto table = connection->CreateDBRecordset("", fTable);
  table->Open();
  EXPECT_EQ(table->RecordCount(), 2);
}

// A statement text is prepared once per physical connection: run again (through new record sets,
// new connections on the same pooled connection, with new values) it is only executed again.
TEST_P(DialectConformance, AStatementIsPreparedOncePerPhysicalConnection) {
  {
    auto connection = Connect();
    for (int32_t id = 1; id <= 3; ++id) Insert(*connection, id, "r" + std::to_string(id), id * 10);
  }
  const uint64_t before = fConnector->PrepareCount();
  for (int32_t id = 1; id <= 3; ++id) {
    auto connection = Connect();
    EXPECT_EQ(ReadN(*connection, id), id * 10);
  }
  EXPECT_EQ(fConnector->PrepareCount() - before, 1u);

  // Two connections in use at once are two physical connections: each prepares it once.
  auto first = Connect();
  auto second = Connect();
  EXPECT_EQ(ReadN(*first, 2), 20);
  EXPECT_EQ(ReadN(*second, 3), 30);
  EXPECT_EQ(ReadN(*second, 1), 10);
  EXPECT_EQ(fConnector->PrepareCount() - before, 2u);
}

// A connection keeps at most 32 statements, the least recently used going first.
TEST_P(DialectConformance, KeptStatementsAreBoundedPerConnection) {
  auto connection = Connect();
  Insert(*connection, 1, "x", 7);
  const auto query = [&](int AText) {
    auto statement = connection->CreateDBRecordset("SELECT N FROM " + fTable + " WHERE ID = :ID AND N <> " +
                                                   std::to_string(-AText));
    statement->Prepare();
    statement->ParamByName("ID").SetAsInteger(1);
    statement->Open();
    EXPECT_EQ(statement->FieldByName("N").AsInteger(), 7);
  };
  for (int text = 1; text <= 33; ++text) query(text);
  const uint64_t before = fConnector->PrepareCount();
  query(33);  // kept
  EXPECT_EQ(fConnector->PrepareCount(), before);
  query(1);  // the least recently used one: freed to make room for the 33rd
  EXPECT_EQ(fConnector->PrepareCount(), before + 1);
}

// A statement whose run failed is not kept: the next run prepares it anew, and succeeds.
TEST_P(DialectConformance, AStatementThatFailedIsPreparedAgain) {
  auto connection = Connect();
  Insert(*connection, 1, "taken");
  const uint64_t before = fConnector->PrepareCount();
  EXPECT_THROW(Insert(*connection, 1, "duplicate key"), EDBStatementError);
  Insert(*connection, 2, "free");
  EXPECT_EQ(fConnector->PrepareCount() - before, 1u);
  EXPECT_EQ(Rows(*connection).size(), 2u);
}

// Statements kept on the pool's connections do not stand in the way of a data-definition
// statement on what they use (Firebird refuses to drop a table a prepared statement uses).
TEST_P(DialectConformance, DataDefinitionIsNotBlockedByKeptStatements) {
  const std::string other = fDatabase->ScratchTableName();
  ExecuteDDL(fDatabase->CreateScratchTableSQL(other));
  auto first = Connect();
  auto second = Connect();
  for (auto* connection : {first.get(), second.get()}) {
    auto query = connection->CreateDBRecordset("SELECT COUNT(*) AS C FROM " + other);
    query->Open();
    EXPECT_EQ(query->FieldByName("C").AsInteger(), 0);
  }
  first.reset();  // idle in the pool, its statement kept
  EXPECT_NO_THROW(second->CreateDBRecordset("DROP TABLE " + other)->Execute());
}

// A text longer than any buffer a column was first given comes back whole.
TEST_P(DialectConformance, ALongTextComesBackWhole) {
  auto connection = Connect();
  const std::string text(8000, 'x');
  auto query = connection->CreateDBRecordset(
      GetParam() == TTestBackend::tbMariaDB ? "SELECT CAST(:T AS CHAR(8100)) AS V, 1 AS N"
                                          : "SELECT CAST(:T AS VARCHAR(8100)) AS V, 1 AS N FROM RDB$DATABASE");
  for (int run = 0; run < 2; ++run) {  // also when the statement runs again
    query->Prepare();
    query->ParamByName("T").SetAsString(text + std::to_string(run));
    query->Open();
    EXPECT_EQ(query->FieldByName("V").AsString(), text + std::to_string(run));
    EXPECT_EQ(query->FieldByName("N").AsInteger(), 1);
    query->Close();
  }
}

// Many parameters are each found by name, whatever its letter case.
TEST_P(DialectConformance, EachOfManyParametersIsFoundByName) {
  auto connection = Connect();
  for (int32_t id = 1; id <= 40; ++id) Insert(*connection, id, "r");
  std::string list;
  for (int i = 1; i <= 40; ++i) list += (i > 1 ? ", :Id" : ":Id") + std::to_string(i);
  auto query = connection->CreateDBRecordset("SELECT SUM(ID) AS S FROM " + fTable + " WHERE ID IN (" + list + ")");
  query->Prepare();
  for (int i = 1; i <= 40; ++i) query->ParamByName((i % 2 ? "ID" : "id") + std::to_string(i)).SetAsInteger(i % 3 ? i : 0);
  query->Open();
  int32_t expected = 0;
  for (int i = 1; i <= 40; ++i) expected += i % 3 ? i : 0;
  EXPECT_EQ(query->FieldByName("S").AsInteger(), expected);
  EXPECT_THROW(query->ParamByName("Id41"), EDatabaseError);
}

INSTANTIATE_TEST_SUITE_P(Databases, DialectConformance,
                         ::testing::Values(TTestBackend::tbEmbeddedFirebird, TTestBackend::tbFirebirdServer,
                                           TTestBackend::tbMariaDB),
                         [](const auto& AInfo) { return BackendName(AInfo.param); });

// Firebird's executable blocks: parameters in the header, local references in the body.
class FirebirdBlocks : public DialectConformance {};

TEST_P(FirebirdBlocks, ExecuteBlockBindsHeaderParametersAndKeepsBodyReferences) {
  auto connection = Connect();
  auto block = connection->CreateDBRecordset(
      "EXECUTE BLOCK (A VARCHAR(200) = :A, B VARCHAR(200) = :B) AS\n"
      "DECLARE X INTEGER = 2;\n"
      "BEGIN\n"
      "  INSERT INTO " + fTable + " (ID, S) VALUES (1, :A);\n"
      "  INSERT INTO " + fTable + " (ID, S) VALUES (:X, :B);\n"
      "END");
  block->Prepare();
  block->ParamByName("A").SetAsString("it's :A");
  block->ParamByName("B").SetAsString("second");
  block->Execute();
  EXPECT_EQ(Rows(*connection),
            (std::vector<std::pair<int32_t, std::string>>{{1, "it's :A"}, {2, "second"}}));
}

TEST_P(FirebirdBlocks, RelationQualifiedFieldNamesPickTheirRelation) {
  auto connection = Connect();
  Insert(*connection, 7, "mine");
  auto query = connection->CreateDBRecordset("SELECT T.ID, R.RDB$RELATION_ID AS ID FROM " + fTable +
                                             " T CROSS JOIN RDB$DATABASE R");
  query->Open();
  EXPECT_EQ(query->FieldByName(fTable + ".ID").AsInteger(), 7);
  EXPECT_EQ(query->FieldByName("RDB$DATABASE.ID").AsString(), query->Field(1).AsString());
}

// A query outside a transaction runs in a read-only transaction (Firebird writes nothing for it),
// read committed: each query sees what was committed before it started.
TEST_P(FirebirdBlocks, AQueryOutsideATransactionRunsReadOnlyAndSeesEachCommit) {
  auto reader = Connect();
  const auto readOnly = [&] {
    auto query = reader->CreateDBRecordset(
        "SELECT MON$READ_ONLY AS R FROM MON$TRANSACTIONS WHERE MON$TRANSACTION_ID = CURRENT_TRANSACTION");
    query->Open();
    return query->FieldByName("R").AsInteger();
  };
  EXPECT_EQ(readOnly(), 1);
  EXPECT_TRUE(Rows(*reader).empty());
  {
    auto writer = Connect();
    auto transaction = writer->CreateDBTransaction();
    transaction->StartTransaction();
    Insert(*writer, 1, "committed");
    transaction->Commit();
  }
  EXPECT_EQ(Rows(*reader), (std::vector<std::pair<int32_t, std::string>>{{1, "committed"}}));
  // Inside a transaction of the connection, a query runs in that one.
  auto transaction = reader->CreateDBTransaction();
  transaction->StartTransaction();
  EXPECT_EQ(readOnly(), 0);
  transaction->Commit();
}

INSTANTIATE_TEST_SUITE_P(Firebird, FirebirdBlocks,
                         ::testing::Values(TTestBackend::tbEmbeddedFirebird, TTestBackend::tbFirebirdServer),
                         [](const auto& AInfo) { return BackendName(AInfo.param); });

// MariaDB: statements the server does not prepare are sent as text.
class MariaDBStatements : public DialectConformance {};

TEST_P(MariaDBStatements, MoreParametersThanAPreparedStatementCarriesAreSentAsText) {
  auto connection = Connect();
  for (int32_t id = 1; id <= 3; ++id) Insert(*connection, id, "r");
  constexpr int cParameters = 70000;  // a prepared statement carries 65,535
  std::string list;
  for (int i = 1; i <= cParameters; ++i) list += (i > 1 ? ", :P" : ":P") + std::to_string(i);
  const uint64_t before = fConnector->PrepareCount();
  auto query = connection->CreateDBRecordset("SELECT COUNT(*) AS C FROM " + fTable + " WHERE S = :S AND ID IN (" +
                                             list + ")");
  query->Prepare();
  query->ParamByName("S").SetAsString("r");
  for (int i = 1; i <= cParameters; ++i) query->ParamByName("P" + std::to_string(i)).SetAsInteger(i % 2 ? i : -i);
  query->Open();
  EXPECT_EQ(query->FieldByName("C").AsInteger(), 2);  // 1 and 3
  EXPECT_EQ(fConnector->PrepareCount(), before);
}

TEST_P(MariaDBStatements, AStatementTheServerDoesNotPrepareIsSentAsText) {
  auto connection = Connect();
  connection->CreateDBRecordset("PREPARE tessarin_probe FROM 'SELECT 41 + 1 AS V'")->Execute();  // not preparable
  auto execute = connection->CreateDBRecordset("EXECUTE tessarin_probe");
  execute->Open();
  EXPECT_EQ(execute->FieldByName("V").AsInteger(), 42);
}

INSTANTIATE_TEST_SUITE_P(MariaDB, MariaDBStatements, ::testing::Values(TTestBackend::tbMariaDB),
                         [](const auto& AInfo) { return BackendName(AInfo.param); });

}  // namespace
