/*
 * Keeps latency histograms and conflict and failure counters for each operation in one
 * process-wide array indexed by TStoreOperation. RecordStoreCall updates them, and
 * WriteStoreMetrics writes them as two metric families with one sample set per operation.
 */
#include "acl/StoreMetrics.h"

#include <atomic>

#include "database/DatabaseErrors.h"
#include "diagnostics/SystemExceptions.h"
#include "runtime/Metrics.h"

namespace {

// Each name labels the TStoreOperation value at its index, so the order must follow the enum; an
// extra name fails to compile, and a missing one leaves an empty label.
constexpr std::array<std::string_view, soCount> cOperationNames{
    "GrantAccessTo",   "RevokeAccessFrom", "RevokeAccess",    "CheckAccessRights",   "CheckAccessRightsList",
    "GetAccessList",   "QueryAccessList",  "SetAccessRights", "SetAccessRightsList", "AssignAccessRights"};

struct TOperationFigures {
  TLatencyHistogram Duration;
  std::atomic<uint64_t> Conflicts{0};
  std::atomic<uint64_t> Failures{0};
};

// A function-local static, built on first use with thread-safe initialization and shared by every
// thread.
std::array<TOperationFigures, soCount>& Figures() {
  static std::array<TOperationFigures, soCount> figures;
  return figures;
}

std::string OperationLabel(size_t AOperation) {
  return "operation=\"" + std::string(cOperationNames[AOperation]) + "\"";
}

}  // namespace

bool IsStoreConflict(const std::exception& AError) { return FindCause<EDBTransientConflict>(AError) != nullptr; }

void RecordStoreCall(TStoreOperation AOperation, TStoreOutcome AOutcome, std::chrono::nanoseconds ADuration) {
  TOperationFigures& figures = Figures()[AOperation];
  figures.Duration.Observe(ADuration);
  // Every call, successful or not, lands in the histogram; only the two error kinds are counted.
  // Relaxed increments suffice because each counter is read on its own.
  if (AOutcome == stoConflict) figures.Conflicts.fetch_add(1, std::memory_order_relaxed);
  if (AOutcome == stoFailure) figures.Failures.fetch_add(1, std::memory_order_relaxed);
}

void WriteStoreMetrics(std::string& AOut) {
  const auto& figures = Figures();
  WriteMetricHeader(AOut, "tessarin_db_operation_duration_seconds", "histogram",
                    "Time of the access-control store's database work, by store operation (a change: per attempt "
                    "of its transaction).");
  for (size_t i = 0; i < figures.size(); ++i)
    figures[i].Duration.WriteSamples(AOut, "tessarin_db_operation_duration_seconds", OperationLabel(i));
  WriteMetricHeader(AOut, "tessarin_db_operation_errors_total", "counter",
                    "Store database work that failed, by store operation and kind (conflict: a deadlock or write "
                    "conflict, the change may run again; failure: any other).");
  // Both kinds are written for every operation even at zero, for example
  // operation="RevokeAccess",kind="conflict" 0.
  for (size_t i = 0; i < figures.size(); ++i) {
    WriteMetricSample(AOut, "tessarin_db_operation_errors_total", OperationLabel(i) + ",kind=\"conflict\"",
                      static_cast<double>(figures[i].Conflicts.load(std::memory_order_relaxed)));
    WriteMetricSample(AOut, "tessarin_db_operation_errors_total", OperationLabel(i) + ",kind=\"failure\"",
                      static_cast<double>(figures[i].Failures.load(std::memory_order_relaxed)));
  }
}
