// The manager's own rules on a recording connection (no database): the store is chosen by the
// connection's dialect; a change runs in a transaction guard and is run again, whole, exactly when
// the database reports a transient conflict, up to MaxConflictRetries attempts; the rollback
// after a failure never replaces the failure; reads run no transaction.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "acl/ACLManagerFactory.h"
#include "acl/ACLRecordingConnection.h"
#include "acl/FirebirdACLManager.h"
#include "acl/MSSQLACLManager.h"
#include "acl/MySQLACLManager.h"
#include "acl/OracleACLManager.h"
#include "acl/StoreMetrics.h"
#include "acl/TransactionGuard.h"
#include "database/DatabaseErrors.h"

namespace {

TEST(CreateACLManager, ChoosesTheStoreByTheConnectionsDialect) {
  for (const auto dialect : {TSQLDialect::sdFirebird, TSQLDialect::sdMySQL, TSQLDialect::sdSQLServer,
                             TSQLDialect::sdOracle}) {
    TRecordingConnector connector(dialect);
    TRecordingConnection connection(connector);
    switch (dialect) {
      case TSQLDialect::sdFirebird:
        EXPECT_NE(dynamic_cast<TFirebirdACLManager*>(CreateACLManager(connection).get()), nullptr);
        break;
      case TSQLDialect::sdMySQL:
        EXPECT_NE(dynamic_cast<TMySQLACLManager*>(CreateACLManager(connection).get()), nullptr);
        break;
      case TSQLDialect::sdSQLServer:
        EXPECT_NE(dynamic_cast<TMSSQLACLManager*>(CreateACLManager(connection).get()), nullptr);
        break;
      case TSQLDialect::sdOracle:
        EXPECT_NE(dynamic_cast<TOracleACLManager*>(CreateACLManager(connection).get()), nullptr);
        break;
    }
  }
  TDatabaseServiceConnector undecided;
  TDatabaseServiceConnection connection(undecided);
  EXPECT_THROW(CreateACLManager(connection), EDatabaseError);
}

TEST(ACLTransactionGuard, CommitsOnRequestAndRollsBackOtherwise) {
  TRecordingConnector connector(TSQLDialect::sdMySQL);
  TRecordingConnection connection(connector);
  { TTransactionGuard(connection).Commit(); }
  { TTransactionGuard transaction(connection); }
  try {
    TTransactionGuard transaction(connection);
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  EXPECT_EQ(connection.Journal,
            (std::vector<std::string>{"start", "commit", "start", "rollback", "start", "rollback"}));
}

TEST(ACLTransactionGuard, AFailingRollbackNeverReplacesTheErrorInFlight) {
  TRecordingConnector connector(TSQLDialect::sdMySQL);
  TRecordingConnection connection(connector);
  connection.OnStep = [](const std::string& AStep) {
    if (AStep != "start") throw EDBConnectionLost("lost", "soci::mysql_soci_error", 2013);
  };
  try {
    TTransactionGuard transaction(connection);
    throw std::runtime_error("body failed");
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "body failed");
  }
  // A failing commit leaves the transaction to the destructor's rollback (which fails too).
  try {
    TTransactionGuard transaction(connection);
    transaction.Commit();
    ADD_FAILURE() << "no error";
  } catch (const EDBConnectionLost&) {
  }
  // Neither guard is left open on the connection.
  connection.OnStep = nullptr;
  TTransactionGuard(connection).Commit();
  EXPECT_EQ(connection.Journal, (std::vector<std::string>{"start", "start", "start", "commit"}));
}

TEST(ACLTransactionGuard, OneOpenGuardPerConnection) {
  TRecordingConnector connector(TSQLDialect::sdMySQL);
  TRecordingConnection first(connector);
  TRecordingConnection second(connector);
  TTransactionGuard transaction(first);
  EXPECT_THROW(TTransactionGuard nested(first), EVLDException);
  { TTransactionGuard other(second); }  // another connection is free
  transaction.Commit();
  TTransactionGuard(first).Commit();  // free again once ended
  TDatabaseServiceConnection none(connector);
  try {
    TTransactionGuard unsupported(none);
    ADD_FAILURE() << "no error";
  } catch (const EVLDException& e) {
    EXPECT_EQ(e.Message, "Transactions are not supported by this connection");
  }
}

class ACLManager : public ::testing::TestWithParam<TSQLDialect> {
 protected:
  ACLManager() : fConnector(GetParam()), fConnection(fConnector), fManager(Store(fConnection)) {}

  static std::unique_ptr<TAbstractACLManager> Store(TDatabaseServiceConnection& AConnection) {
    if (GetParam() == TSQLDialect::sdFirebird) return std::make_unique<TFirebirdACLManager>(AConnection);
    return std::make_unique<TMySQLACLManager>(AConnection);
  }

  // Makes the next ATimes steps that start with AStep fail with what ARaise throws.
  void Fail(const std::string& AStep, int ATimes, std::function<void()> ARaise) {
    fConnection.OnStep = [=, this, left = ATimes](const std::string& AName) mutable {
      if (!AName.starts_with(AStep) || left == 0) return;
      --left;
      ++fFailures;
      ARaise();
    };
  }

  int Count(const std::string& AStep) const {
    return int(std::count(fConnection.Journal.begin(), fConnection.Journal.end(), AStep));
  }

  void Grant() { fManager->GrantAccessTo({"o1", "o2"}, "doc", ttUser, "u1", cRead); }

  TRecordingConnector fConnector;
  TRecordingConnection fConnection;
  std::unique_ptr<TAbstractACLManager> fManager;
  int fFailures = 0;
};

void RaiseConflict() { throw EDBTransientConflict("lock conflict on no wait transaction", "EFirebirdError", 335544345); }

TEST_P(ACLManager, AChangeIsRunAgainWholeAfterATransientConflict) {
  // A conflict inside a statement (wrapped by the store) or at the commit (as the adapter raises it).
  for (const std::string step : {"execute", "commit"}) {
    TRecordingConnection clean(fConnector);
    Store(clean)->GrantAccessTo({"o1", "o2"}, "doc", ttUser, "u1", cRead);

    fConnection.Journal.clear();
    fFailures = 0;
    Fail(step, 2, RaiseConflict);
    Grant();
    EXPECT_EQ(fFailures, 2) << step;
    EXPECT_EQ(Count("start"), 3) << step;
    EXPECT_EQ(Count("rollback"), 2) << step;
    // The last attempt sends the whole change again.
    const auto last = std::find(fConnection.Journal.rbegin(), fConnection.Journal.rend(), "rollback").base();
    EXPECT_EQ(std::vector<std::string>(last, fConnection.Journal.end()), clean.Journal) << step;
  }
}

TEST_P(ACLManager, ConflictsBeyondMaxConflictRetriesFailTheChangeWithTheirCause) {
  fManager->MaxConflictRetries = 3;
  Fail("execute", 100, RaiseConflict);
  try {
    Grant();
    ADD_FAILURE() << "no error";
  } catch (const EVLDException& e) {
    EXPECT_TRUE(e.UserMessage.starts_with("Grant access failed.")) << e.UserMessage;
    EXPECT_EQ(e.ErrorCode, 0);
    EXPECT_NE(FindCause<EDBTransientConflict>(e), nullptr);
  }
  EXPECT_EQ(fFailures, 3);
  EXPECT_EQ(Count("start"), 3);
  EXPECT_EQ(Count("rollback"), 3);
  EXPECT_EQ(Count("commit"), 0);
}

// Conflicts past the change's time budget end it with the budget's error (no further attempt).
TEST_P(ACLManager, ConflictsPastTheRetryBudgetFailTheChangeWithAClearError) {
  fManager->ConflictRetryBudget = std::chrono::milliseconds(0);
  Fail("execute", 100, RaiseConflict);
  try {
    Grant();
    ADD_FAILURE() << "no error";
  } catch (const EVLDException& e) {
    EXPECT_TRUE(e.UserMessage.starts_with("Grant access failed.")) << e.UserMessage;
    EXPECT_NE(e.Message.find("Conflicting changes of the same objects went on for more than 0 s"), std::string::npos)
        << e.Message;
    EXPECT_NE(e.Message.find("lock conflict on no wait transaction"), std::string::npos) << e.Message;
    EXPECT_NE(FindCause<EChangeWaitExpired>(e), nullptr);
  }
  EXPECT_EQ(fFailures, 1);
  EXPECT_EQ(Count("commit"), 0);
}

// A change whose objects another change holds past WriterWaitLimit fails without starting a
// transaction; the objects it had claimed are free again, and it runs once the holder is done.
TEST_P(ACLManager, AWriterWaitPastItsLimitFailsAndChangesNothing) {
  std::promise<void> holding, release;
  std::shared_future<void> released = release.get_future().share();
  TRecordingConnection holderConnection(fConnector);
  holderConnection.OnStep = [&, first = true](const std::string& AStep) mutable {
    if (!AStep.starts_with("execute") || !first) return;
    first = false;
    holding.set_value();
    released.wait();
  };
  auto holder = std::async(std::launch::async, [&] {
    Store(holderConnection)->GrantAccessTo({"o2"}, "doc", ttUser, "u2", cRead);
  });
  holding.get_future().wait();
  fManager->WriterWaitLimit = std::chrono::milliseconds(50);
  try {
    Grant();  // o1 and o2: o2 is held
    ADD_FAILURE() << "no error";
  } catch (const EVLDException& e) {
    EXPECT_TRUE(e.UserMessage.starts_with("Grant access failed.")) << e.UserMessage;
    EXPECT_NE(e.Message.find("Waited more than 50 ms for other changes of the same objects to end"),
              std::string::npos)
        << e.Message;
    EXPECT_NE(FindCause<EChangeWaitExpired>(e), nullptr);
  }
  EXPECT_EQ(Count("start"), 0);
  // o1 was claimed before o2 timed out (or after it): it is free for another writer now.
  TRecordingConnection other(fConnector);
  Store(other)->GrantAccessTo({"o1"}, "doc", ttUser, "u3", cRead);
  release.set_value();
  holder.get();
  fConnection.Journal.clear();
  Grant();
  EXPECT_EQ(Count("commit"), 1);
}

// A store that runs AOnBackOff in place of its back-off pause.
template <class TStore>
class TBackOffProbe : public TStore {
 public:
  TBackOffProbe(TDatabaseServiceConnection& AConnection, std::function<void()> AOnBackOff)
      : TStore(AConnection), fOnBackOff(std::move(AOnBackOff)) {}

 protected:
  void BackOff(int32_t) override { fOnBackOff(); }

 private:
  std::function<void()> fOnBackOff;
};

// While a change waits to run again after a conflict, the writers of its objects are not held
// up by it: a change of the same object in another thread completes during that wait.
TEST_P(ACLManager, AChangeWaitingToRunAgainHoldsNoWriterBack) {
  int completedDuringBackOff = 0;
  std::vector<std::future<void>> others;  // waited for at the end: one may wait for the probe's objects
  auto onBackOff = [&] {
    others.push_back(std::async(std::launch::async, [&] {
      TRecordingConnection connection(fConnector);
      Store(connection)->GrantAccessTo({"o2"}, "doc", ttUser, "u2", cRead);
    }));
    if (others.back().wait_for(std::chrono::seconds(10)) == std::future_status::ready) ++completedDuringBackOff;
  };
  std::unique_ptr<TAbstractACLManager> probe;
  if (GetParam() == TSQLDialect::sdFirebird)
    probe = std::make_unique<TBackOffProbe<TFirebirdACLManager>>(fConnection, onBackOff);
  else
    probe = std::make_unique<TBackOffProbe<TMySQLACLManager>>(fConnection, onBackOff);
  Fail("execute", 2, RaiseConflict);
  probe->GrantAccessTo({"o1", "o2"}, "doc", ttUser, "u1", cRead);
  for (auto& other : others) other.get();
  EXPECT_EQ(fFailures, 2);
  EXPECT_EQ(completedDuringBackOff, 2);
}

TEST_P(ACLManager, OnlyATransientConflictIsRunAgain) {
  const std::vector<std::pair<const char*, std::function<void()>>> failures = {
      {"statement error", [] { throw EDBStatementError("string right truncation", "EFirebirdError", 335544321); }},
      {"connection lost", [] { throw EDBConnectionLost("Error writing data to the connection", "EFirebirdError", 335544726); }},
      // The text of a deadlock counts for nothing: only the type does.
      {"untyped deadlock text",
       [] { throw std::runtime_error("Deadlock found when trying to get lock; try restarting transaction"); }},
  };
  for (const auto& [name, raise] : failures) {
    fConnection.Journal.clear();
    fFailures = 0;
    Fail("execute", 100, raise);
    EXPECT_THROW(Grant(), EVLDException) << name;
    EXPECT_EQ(fFailures, 1) << name;
    EXPECT_EQ(Count("start"), 1) << name;
    EXPECT_EQ(Count("rollback"), 1) << name;
  }
}

TEST_P(ACLManager, AFailingRollbackDoesNotReplaceTheFailure) {
  fConnection.OnStep = [](const std::string& AStep) {
    if (AStep.starts_with("execute")) throw EDBStatementError("value too long", "EFirebirdError", 335544321);
    if (AStep == "rollback") throw EDBConnectionLost("connection lost during rollback", "EFirebirdError", 335544726);
  };
  try {
    Grant();
    ADD_FAILURE() << "no error";
  } catch (const EVLDException& e) {
    EXPECT_NE(e.Message.find("value too long"), std::string::npos) << e.Message;
    EXPECT_NE(FindCause<EDBStatementError>(e), nullptr);
  }
  // The manager is usable afterwards.
  fConnection.OnStep = nullptr;
  fConnection.Journal.clear();
  Grant();
  EXPECT_EQ(fConnection.Journal.front(), "start");
  EXPECT_EQ(fConnection.Journal.back(), "commit");
}

// A sample of the store's metric families (0 when absent).
double StoreSample(const std::string& ASample) {
  std::string text;
  WriteStoreMetrics(text);
  const size_t at = text.find("\n" + ASample + " ");
  return at == std::string::npos ? 0 : std::stod(text.substr(at + ASample.size() + 2));
}

// The store's metrics count each attempt of a change with its outcome, a read once, and nothing
// for a call refused before it reached the database.
TEST_P(ACLManager, StoreMetricsCountEveryAttemptWithItsOutcome) {
  const std::string grants = "tessarin_db_operation_duration_seconds_count{operation=\"GrantAccessTo\"}";
  const std::string conflicts = "tessarin_db_operation_errors_total{operation=\"GrantAccessTo\",kind=\"conflict\"}";
  const std::string failures = "tessarin_db_operation_errors_total{operation=\"GrantAccessTo\",kind=\"failure\"}";
  const std::string checks = "tessarin_db_operation_duration_seconds_count{operation=\"CheckAccessRights\"}";
  auto checkErrors = [] {
    return StoreSample("tessarin_db_operation_errors_total{operation=\"CheckAccessRights\",kind=\"conflict\"}") +
           StoreSample("tessarin_db_operation_errors_total{operation=\"CheckAccessRights\",kind=\"failure\"}");
  };
  struct TCase {
    const char* Name;
    std::function<void()> Act;
    double Grants, Conflicts, Failures, Checks, CheckErrors;
  };
  const std::vector<TCase> cases = {
      {"a change that commits", [&] { Grant(); }, 1, 0, 0, 0, 0},
      {"two conflicts, then a commit", [&] { Fail("execute", 2, RaiseConflict); Grant(); }, 3, 2, 0, 0, 0},
      {"a statement error",
       [&] {
         Fail("execute", 1, [] { throw EDBStatementError("string right truncation", "EFirebirdError", 335544321); });
         EXPECT_THROW(Grant(), EVLDException);
       },
       1, 0, 1, 0, 0},
      {"a check", [&] { fManager->CheckAccessRights("o1", std::string("u1"), cRead); }, 0, 0, 0, 1, 0},
      {"a check that fails in the database",
       [&] {
         Fail("open", 1, RaiseConflict);
         EXPECT_THROW(fManager->CheckAccessRights("o1", std::string("u1"), cRead), EVLDException);
       },
       0, 0, 0, 1, 1},
      {"a change refused before the database",
       [&] { EXPECT_THROW(fManager->GrantAccessTo({"o1"}, "doc", ttUser, "", cRead), EVLDClientException); }, 0, 0, 0,
       0, 0},
  };
  for (const TCase& test : cases) {
    fConnection.OnStep = nullptr;
    const double before[] = {StoreSample(grants), StoreSample(conflicts), StoreSample(failures), StoreSample(checks),
                             checkErrors()};
    test.Act();
    EXPECT_EQ(StoreSample(grants) - before[0], test.Grants) << test.Name;
    EXPECT_EQ(StoreSample(conflicts) - before[1], test.Conflicts) << test.Name;
    EXPECT_EQ(StoreSample(failures) - before[2], test.Failures) << test.Name;
    EXPECT_EQ(StoreSample(checks) - before[3], test.Checks) << test.Name;
    EXPECT_EQ(checkErrors() - before[4], test.CheckErrors) << test.Name;
  }
}

TEST_P(ACLManager, ReadsRunNoTransactionAndAreNotRunAgain) {
  Fail("open", 100, RaiseConflict);
  _TS_ACLCheckRightsResultList results;
  EXPECT_THROW(fManager->CheckAccessRights("o1", std::string("u1"), cRead), EVLDException);
  EXPECT_THROW(fManager->CheckAccessRightsList({"o1"}, {"u1"}, cRead, &results), EVLDException);
  EXPECT_EQ(fFailures, 2);
  EXPECT_EQ(Count("start"), 0);
}

// AssignAccessRights reads the parent's rights through the store, not through the public
// GetAccessList (which would push its own context entry and run its validation again).
TEST_P(ACLManager, AssignReadsTheParentThroughTheStore) {
  ContextStack().Initialize("test");
  _TS_ACLObjectList objects;
  objects.AddNew().ObjectGUID = "o1";
  fManager->AssignAccessRights("p", objects, amCopy);
  ContextStack().Finalize();
  ASSERT_FALSE(fConnection.Contexts.empty());
  EXPECT_EQ(fConnection.Journal[1], "open SELECT * FROM ACLData WHERE AccessRights <> 0 AND ObjectGUID = :ObjectGUID\n  ObjectGUID='p'");
  for (const auto& context : fConnection.Contexts)
    EXPECT_EQ(context.find("TAbstractACLManager.GetAccessList"), std::string::npos) << context;
}

INSTANTIATE_TEST_SUITE_P(Stores, ACLManager, ::testing::Values(TSQLDialect::sdMySQL, TSQLDialect::sdFirebird),
                         [](const auto& AInfo) { return AInfo.param == TSQLDialect::sdMySQL ? "MySQL" : "Firebird"; });

}  // namespace
