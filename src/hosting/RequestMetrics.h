// The requests a context has served, for the metrics exposition: per endpoint and operation the
// number of requests, a latency histogram and the errors by code (at most
// TErrorCodeCounters::cCapacity codes per operation, the rest as code "other"). Operations are
// counted under their own name only when a registered declaration publishes it (the context's
// JSON operations and SOAP methods, fixed before the first request); every other name counts as
// "other", so a caller cannot grow the label set. Recording takes no lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Metrics.h"

class THostContext;

enum TMetricsEndpoint { meJSON = 0, meSOAP = 1, meOther = 2 };

class TRequestMetrics {
 public:
  // One request: its endpoint, the operation it named ("" when none), the error code it was
  // answered with (none: a result).
  void Record(const THostContext& AContext, TMetricsEndpoint AEndpoint, std::string_view AOperation,
              std::optional<int32_t> AErrorCode, std::chrono::nanoseconds ADuration);
  // The families tessarin_requests_total, tessarin_request_errors_total and
  // tessarin_request_duration_seconds.
  void Write(const THostContext& AContext, std::string& AOut);

 private:
  struct TOperation {
    explicit TOperation(std::string AName) : Name(std::move(AName)) {}
    const std::string Name;
    std::atomic<uint64_t> Requests{0};
    TLatencyHistogram Duration;
    TErrorCodeCounters Errors;
  };
  using TOperations = std::vector<std::unique_ptr<TOperation>>;  // sorted, letter case ignored

  void BuildIndex(const THostContext& AContext);
  TOperation& Find(TMetricsEndpoint AEndpoint, std::string_view AOperation);

  std::once_flag fIndexBuilt;
  std::array<TOperations, 3> fOperations;
  std::array<TOperation, 3> fOther{TOperation("other"), TOperation("other"), TOperation("other")};
};
