// A database without a server, for the dialects that have none here (SQL Server, Oracle): an
// in-memory ACLData table that runs the statement texts a connection is given, parsed and
// evaluated by a small interpreter of the SQL the ACL stores send (SELECT with DISTINCT, TOP,
// derived tables and ROW_NUMBER() OVER (ORDER BY ...); UPDATE; INSERT; DROP TABLE; T-SQL batches
// with IF @@ROWCOUNT; PL/SQL blocks with IF SQL%ROWCOUNT ... END IF) under the dialect's rules
// where the stores depend on them:
//   - SQL Server compares texts ignoring the letter case of ASCII letters and trailing blanks (its
//     default collation), refuses a derived table without a name and a request of more than 2100
//     parameters; &, |, ~, TOP, GetDate() and @@ROWCOUNT are its own;
//   - Oracle stores an empty text as NULL, refuses IN lists of more than 1000 items, a trailing
//     ";" after an SQL statement, a SELECT inside a block and "AS" before a table alias; BITAND,
//     SYSDATE and SQL%ROWCOUNT are its own;
//   - column widths as the dialect's schema script in sql/ declares them, the NOT NULL columns and
//     the primary key (ObjectGUID, TrusteeGUID).
// Anything else (LIMIT, ON DUPLICATE KEY, another dialect's operators and functions, a column or
// parameter that does not exist) fails as a statement error. A failing statement leaves the table
// as it was before it. Transactions run one at a time: a transaction holds the database until it
// ends (other connections' statements wait, at most 30 s) and a rollback restores the table.
//
// A model connection journals every statement (its text and bound values) and transaction call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/SystemConnectors.h"

// One statement or transaction call as a model connection saw it.
struct TModelStep {
  std::string Kind;  // "start", "commit", "rollback", "execute" or "open"
  std::string SQL;   // the statement's text; empty for transaction calls
  std::vector<std::pair<std::string, TDBValue>> Parameters;  // bound values by name, in order of first use
};

class TModelDatabase {
 public:
  // What a statement gave: the rows of a query (with the column names) or the rows it changed.
  struct TResult {
    bool IsQuery = false;
    std::vector<std::string> Columns;
    std::vector<std::vector<TDBValue>> Rows;
    int64_t RowsAffected = 0;
  };

  // An empty ACLData table of ADialect (sdSQLServer or sdOracle).
  explicit TModelDatabase(TSQLDialect ADialect);
  ~TModelDatabase();
  TModelDatabase(const TModelDatabase&) = delete;
  TModelDatabase& operator=(const TModelDatabase&) = delete;

  TSQLDialect Dialect() const { return fDialect; }

  // Runs ASQL for AOwner (a connection) with the parameters' values (names compared ignoring
  // letter case). Raises EDBStatementError for a statement the dialect refuses or that fails.
  TResult Run(const void* AOwner, std::string_view ASQL, const std::map<std::string, TDBValue>& AParameters);
  // Starts AOwner's transaction (waiting for another one to end) and ends it.
  void Begin(const void* AOwner);
  void End(const void* AOwner, bool ACommit);

  struct TState;  // the table

 private:
  void WaitForTurn(std::unique_lock<std::mutex>& ALock, const void* AOwner);

  const TSQLDialect fDialect;
  std::mutex fLock;
  std::condition_variable fTurn;
  const void* fOwner = nullptr;  // the connection whose transaction is open
  std::unique_ptr<TState> fState;
  std::unique_ptr<TState> fSaved;  // the table as the open transaction found it
};

class TModelConnector : public TDatabaseServiceConnector {
 public:
  explicit TModelConnector(TModelDatabase& ADatabase);
  TSQLDialect Dialect() const override { return Database.Dialect(); }

  TModelDatabase& Database;  // not owned
};

class TModelConnection : public TDatabaseServiceConnection {
 public:
  explicit TModelConnection(TModelConnector& AConnector) : TDatabaseServiceConnection(AConnector) {}

  std::unique_ptr<TAnyDBRecordset> CreateDBRecordset(std::string_view sql, std::string_view DataSourceName = {},
                                                     void* Provider = nullptr, bool ForUpdate = false) override;
  std::unique_ptr<TAnyDBTransaction> CreateDBTransaction() override;
  // Single quotes doubled, as the ODBC connections escape.
  std::string EscapeString(std::string_view S) override;

  TModelDatabase& Database() const { return static_cast<TModelConnector&>(ServiceConnector()).Database; }
  // Journals AStep after OnStep (whose exception is the step's failure) has seen it.
  void Step(TModelStep AStep);

  // Called with each step before it runs; an exception it raises is the step's failure.
  std::function<void(const TModelStep& AStep)> OnStep;
  std::vector<TModelStep> Journal;
};
