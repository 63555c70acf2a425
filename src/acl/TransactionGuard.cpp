#include "acl/TransactionGuard.h"

#include <algorithm>
#include <vector>

#include "diagnostics/SystemExceptions.h"

namespace {

constexpr std::string_view cNotStarted = "Transaction are not started";

// The connections of this thread with an open guard.
thread_local std::vector<const TDatabaseServiceConnection*> tvOpenConnections;

bool IsOpen(const TDatabaseServiceConnection& AConnection) {
  return std::find(tvOpenConnections.begin(), tvOpenConnections.end(), &AConnection) != tvOpenConnections.end();
}

}  // namespace

TTransactionGuard::TTransactionGuard(TDatabaseServiceConnection& AConnection) : FConnection(AConnection) {
  Assert_NotAssigned(IsOpen(AConnection) ? &AConnection : nullptr, "Transaction already started", "");
  auto transaction = AConnection.CreateDBTransaction();
  Assert_Assigned(transaction.get(), "Transactions are not supported by this connection", "");
  transaction->StartTransaction();
  FTransaction = std::move(transaction);
  tvOpenConnections.push_back(&AConnection);
}

TTransactionGuard::~TTransactionGuard() {
  if (!FTransaction) return;
  auto transaction = Release();
  try {
    transaction->RollBack();
  } catch (const std::exception&) {
    // The error leaving the scope is the one to report; a transaction whose rollback failed is
    // released, and the adapter has marked its connection failed.
  }
}

std::unique_ptr<TAnyDBTransaction> TTransactionGuard::Release() {
  tvOpenConnections.erase(std::find(tvOpenConnections.begin(), tvOpenConnections.end(), &FConnection));
  return std::move(FTransaction);
}

void TTransactionGuard::Commit() {
  Assert_Assigned(FTransaction.get(), cNotStarted, "");
  FTransaction->Commit();
  Release();
}

void TTransactionGuard::Rollback() {
  Assert_Assigned(FTransaction.get(), cNotStarted, "");
  Release()->RollBack();
}
