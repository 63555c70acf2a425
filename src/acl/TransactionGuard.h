// TTransactionGuard: one database transaction for the length of a scope. The constructor starts
// it; Commit ends it; the destructor rolls it back when nothing ended it (a failure of that
// rollback is swallowed, so it never replaces the error that is leaving the scope).
//
// One guard at a time per connection: a second guard on a connection whose transaction is still
// open is refused (code 0, "Transaction already started"), so that a nested change can never
// commit or roll back the change around it. A guard and its connection belong to one thread, and
// the connection must outlive the guard.
#pragma once

#include <memory>

#include "database/SystemConnectors.h"

class TTransactionGuard {
 public:
  // Raises EVLDException (code 0) "Transaction already started" when AConnection has an open
  // guard, "Transactions are not supported by this connection" when it makes no transactions;
  // a failing start propagates unchanged.
  explicit TTransactionGuard(TDatabaseServiceConnection& AConnection);
  ~TTransactionGuard();
  TTransactionGuard(const TTransactionGuard&) = delete;
  TTransactionGuard& operator=(const TTransactionGuard&) = delete;

  // Both raise EVLDException (code 0) "Transaction are not started" once the transaction has
  // ended. A failing commit leaves the transaction open (the destructor rolls it back); after a
  // failing rollback the transaction counts as ended.
  void Commit();
  void Rollback();

 private:
  // Takes the transaction out of the guard and the connection out of the open ones.
  std::unique_ptr<TAnyDBTransaction> Release();

  TDatabaseServiceConnection& FConnection;
  std::unique_ptr<TAnyDBTransaction> FTransaction;  // null once ended
};
