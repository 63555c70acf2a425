// Process-wide latency and failures of the access-control store's database work, by store
// operation (a fixed set: the operations of TAbstractACLManager), for the metrics exposition.
// A read is timed around its query; a change around each attempt of its transaction (statements
// and commit), so a change retried after a conflict counts once per attempt. Recording takes no
// lock.
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

enum TStoreOperation {
  soGrantAccessTo,
  soRevokeAccessFrom,
  soRevokeAccess,
  soCheckAccessRights,
  soCheckAccessRightsList,
  soGetAccessList,
  soQueryAccessList,
  soSetAccessRights,
  soSetAccessRightsList,
  soAssignAccessRights,
  soCount
};

// How a timed call ended: "conflict" is a deadlock or write conflict (the change may run again).
enum TStoreOutcome { stoOk, stoConflict, stoFailure };

void RecordStoreCall(TStoreOperation AOperation, TStoreOutcome AOutcome, std::chrono::nanoseconds ADuration);
// Whether the failure is a transient conflict (EDBTransientConflict or wraps one).
bool IsStoreConflict(const std::exception& AError);

// Runs ABody and records its time and outcome under AOperation; rethrows what it throws.
template <class TBody>
decltype(auto) TimedStoreCall(TStoreOperation AOperation, TBody&& ABody) {
  const auto start = std::chrono::steady_clock::now();
  try {
    if constexpr (std::is_void_v<decltype(ABody())>) {
      ABody();
      RecordStoreCall(AOperation, stoOk, std::chrono::steady_clock::now() - start);
    } else {
      auto result = ABody();
      RecordStoreCall(AOperation, stoOk, std::chrono::steady_clock::now() - start);
      return result;
    }
  } catch (const std::exception& E) {
    RecordStoreCall(AOperation, IsStoreConflict(E) ? stoConflict : stoFailure, std::chrono::steady_clock::now() - start);
    throw;
  } catch (...) {
    RecordStoreCall(AOperation, stoFailure, std::chrono::steady_clock::now() - start);
    throw;
  }
}

// The families tessarin_db_operation_duration_seconds and tessarin_db_operation_errors_total.
void WriteStoreMetrics(std::string& AOut);
