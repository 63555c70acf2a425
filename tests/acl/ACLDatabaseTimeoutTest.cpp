// Every database wait of the ACL manager ends within its bound: a row or a table another session
// holds locked, and a database server that stops answering. The caller gets the store's error
// (the lock wait or the missing answer as its cause), callers of other rows keep being served,
// and the service works again by itself once the lock is released or the server answers.
//
// One of these tests stops the test MariaDB server for a few seconds (SIGSTOP): the suite runs
// alone (RUN_SERIAL), so that no other test meets the stopped server.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "acl/ACLManagerFactory.h"
#include "acl/ACLTestDatabase.h"
#include "acl/TransactionGuard.h"
#include "database/DatabaseErrors.h"

namespace {

constexpr int32_t cRead = 1;

// The whole text of an error: its message and the messages of its causes.
std::string FullText(const std::exception& AError) {
  std::string text = AError.what();
  const auto* vld = dynamic_cast<const EVLDException*>(&AError);
  if (vld) text = vld->UserMessage + " | " + text;
  if (!vld || !vld->Cause) return text;
  try {
    std::rethrow_exception(vld->Cause);
  } catch (const std::exception& cause) {
    text += " | " + FullText(cause);
  } catch (...) {
  }
  return text;
}

// Runs ACall on another thread; the error it raised (empty when none). A call that is still
// running after 3 minutes counts as hanging (no lock wait here comes anywhere near).
template <class TCall>
std::optional<std::string> ErrorOf(TCall&& ACall) {
  auto call = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    try {
      ACall();
      return std::nullopt;
    } catch (const std::exception& e) {
      return FullText(e);
    }
  });
  if (call.wait_for(std::chrono::minutes(3)) != std::future_status::ready) {
    ADD_FAILURE() << "the call did not return";
    std::abort();  // its thread still waits on the database: nothing sound is left to test
  }
  return call.get();
}

class ACLDatabaseTimeout : public ::testing::TestWithParam<TTestBackend> {
 protected:
  void SetUp() override {
    fDatabase = std::make_unique<TACLTestDatabase>(GetParam());
    fPool = std::make_unique<TZConnectionPool>();
    fConnector = fDatabase->MakeConnector(*fPool);
    fConnector->DBLockWaitTimeout = 1;
    fConnector->DBStatementTimeout = 30;
    fConnection = fConnector->CreateConnection();
    fManager = CreateACLManager(*fConnection);
    fManager->ConflictRetryBudget = std::chrono::seconds(3);
    fManager->GrantAccessTo({"held", "free"}, "doc", ttUser, "u1", cRead);
  }

  void TearDown() override {
    fManager.reset();
    fConnection.reset();
    fConnector.reset();
    fPool.reset();
    fDatabase.reset();
  }

  bool IsMySQL() const { return GetParam() == TTestBackend::tbMariaDB; }

  // A manager on a connection of its own (another caller).
  std::unique_ptr<TAbstractACLManager> OtherCaller(std::unique_ptr<TDatabaseServiceConnection>& AConnection) {
    AConnection = fConnector->CreateConnection();
    auto manager = CreateACLManager(*AConnection);
    manager->ConflictRetryBudget = std::chrono::seconds(3);
    return manager;
  }

  std::unique_ptr<TACLTestDatabase> fDatabase;
  std::unique_ptr<TZConnectionPool> fPool;
  std::unique_ptr<TDatabaseServiceConnector> fConnector;
  std::unique_ptr<TDatabaseServiceConnection> fConnection;
  std::unique_ptr<TAbstractACLManager> fManager;
};

TEST_P(ACLDatabaseTimeout, ARowHeldByAnotherSessionEndsTheGrantsWaitAndOthersGoOn) {
  auto holder = fConnector->CreateConnection();
  auto transaction = std::make_unique<TTransactionGuard>(*holder);
  if (IsMySQL())
    holder->CreateDBRecordset("SELECT * FROM ACLData WHERE ObjectGUID = 'held' FOR UPDATE")->Open();
  else
    holder->CreateDBRecordset("UPDATE ACLData SET AccessRights = AccessRights WHERE ObjectGUID = 'held'")->Execute();

  const auto grant = ErrorOf([&] { fManager->GrantAccessTo({"held"}, "doc", ttUser, "u1", 2); });
  ASSERT_TRUE(grant.has_value()) << "the grant of a held row went through";
  EXPECT_NE(grant->find("Grant access failed."), std::string::npos) << *grant;
  EXPECT_NE(grant->find(IsMySQL() ? "Lock wait timeout exceeded" : "Lock wait timeout: a row stayed locked"), std::string::npos) << *grant;

  // Other rows, and reads of the held one, are served meanwhile.
  std::unique_ptr<TDatabaseServiceConnection> otherConnection;
  auto other = OtherCaller(otherConnection);
  EXPECT_EQ(ErrorOf([&] { other->GrantAccessTo({"free"}, "doc", ttUser, "u1", 2); }), std::nullopt);
  EXPECT_TRUE(other->CheckAccessRights("held", std::string("u1"), cRead));
  EXPECT_TRUE(other->CheckAccessRights("free", std::string("u1"), 2));
  EXPECT_FALSE(fManager->CheckAccessRights("held", std::string("u1"), 2));

  // Released, the same caller's grant goes through.
  transaction->Rollback();
  EXPECT_EQ(ErrorOf([&] { fManager->GrantAccessTo({"held"}, "doc", ttUser, "u1", 2); }), std::nullopt);
  EXPECT_TRUE(fManager->CheckAccessRights("held", std::string("u1"), 2));
}

TEST_P(ACLDatabaseTimeout, ALockedTableEndsChecksAndGrantsAndTheServiceRecovers) {
  if (!IsMySQL()) GTEST_SKIP() << "LOCK TABLES is MySQL's";
  auto holder = fConnector->CreateConnection();
  holder->CreateDBRecordset("LOCK TABLES ACLData WRITE")->Execute();

  const auto check = ErrorOf([&] { fManager->CheckAccessRights("free", std::string("u1"), cRead); });
  ASSERT_TRUE(check.has_value()) << "a check read the locked table";
  EXPECT_NE(check->find("Error retrieve data from database"), std::string::npos) << *check;
  EXPECT_NE(check->find("Lock wait timeout exceeded"), std::string::npos) << *check;
  const auto grant = ErrorOf([&] { fManager->GrantAccessTo({"free"}, "doc", ttUser, "u1", 2); });
  ASSERT_TRUE(grant.has_value()) << "a grant wrote the locked table";
  EXPECT_NE(grant->find("Grant access failed."), std::string::npos) << *grant;
  EXPECT_NE(grant->find("Lock wait timeout exceeded"), std::string::npos) << *grant;

  holder->CreateDBRecordset("UNLOCK TABLES")->Execute();
  EXPECT_EQ(ErrorOf([&] { fManager->GrantAccessTo({"free"}, "doc", ttUser, "u1", 2); }), std::nullopt);
  EXPECT_TRUE(fManager->CheckAccessRights("free", std::string("u1"), 2));
}

// Continues the stopped server whatever the test does.
class TStoppedProcess {
 public:
  explicit TStoppedProcess(pid_t AProcess) : fProcess(AProcess) { kill(fProcess, SIGSTOP); }
  ~TStoppedProcess() { Continue(); }
  void Continue() {
    if (fProcess > 0) kill(fProcess, SIGCONT);
    fProcess = 0;
  }

 private:
  pid_t fProcess;
};

// A server that stops answering (SIGSTOP: its connections stay open): the MariaDB client's read
// time-out, the Firebird client's answer bound (the watchdog closes the attachment).
TEST_P(ACLDatabaseTimeout, AServerThatStopsAnsweringEndsTheCheckWithinTheReadTimeOut) {
  if (GetParam() == TTestBackend::tbEmbeddedFirebird) GTEST_SKIP() << "the engine runs in this process";
  fConnector->DBLockWaitTimeout = 0;  // no floor above the statement time-out
  fConnector->DBStatementTimeout = 2;
  std::unique_ptr<TDatabaseServiceConnection> connection = fConnector->CreateConnection();
  auto manager = CreateACLManager(*connection);
  ASSERT_TRUE(manager->CheckAccessRights("free", std::string("u1"), cRead));
  const auto idQuery = [&] {
    auto query = connection->CreateDBRecordset(IsMySQL() ? "SELECT CONNECTION_ID() AS ID"
                                                         : "SELECT CURRENT_CONNECTION AS ID FROM RDB$DATABASE");
    query->Open();
    return query->FieldByName("ID").AsLargeInt();
  };
  const int64_t before = idQuery();

  TStoppedProcess stopped(
      pid_t(std::stoi(TestDatabaseSetting(IsMySQL() ? "TESSARIN_MYSQL_PID" : "TESSARIN_FIREBIRD_PID"))));
  const auto check = ErrorOf([&] { manager->CheckAccessRights("free", std::string("u1"), cRead); });
  stopped.Continue();
  ASSERT_TRUE(check.has_value()) << "a check was answered by a stopped server";
  EXPECT_NE(check->find("Error retrieve data from database"), std::string::npos) << *check;
  EXPECT_NE(check->find("did not answer within 2 s"), std::string::npos) << *check;

  // The session that timed out goes with its request and is not pooled again: the next request
  // gets a new one, and is served.
  manager.reset();
  connection = fConnector->CreateConnection();
  manager = CreateACLManager(*connection);
  EXPECT_TRUE(manager->CheckAccessRights("free", std::string("u1"), cRead));
  EXPECT_NE(idQuery(), before);
}

INSTANTIATE_TEST_SUITE_P(Backends, ACLDatabaseTimeout,
                         ::testing::Values(TTestBackend::tbEmbeddedFirebird, TTestBackend::tbFirebirdServer,
                                           TTestBackend::tbMariaDB),
                         [](const auto& AInfo) { return BackendName(AInfo.param); });

}  // namespace
