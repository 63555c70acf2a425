/*
 * Keeps process-wide counters of identity-service calls per outcome and one latency histogram.
 * RecordIdentityCall feeds both, and WriteIdentityMetrics prints them as a counter family labelled
 * by outcome followed by a histogram family.
 */
#include "identity/IdentityMetrics.h"

#include <array>
#include <atomic>

#include "runtime/Metrics.h"

namespace {

// Indexed by the numeric value of TIdentityCallOutcome, so the order must stay ok, fault, failed
// to match icoOk = 0, icoFault = 1, icoFailed = 2.
constexpr std::array<std::string_view, 3> cOutcomeNames{"ok", "fault", "failed"};

struct TIdentityMetrics {
  std::array<std::atomic<uint64_t>, cOutcomeNames.size()> Calls{};
  TLatencyHistogram Duration;
};

TIdentityMetrics& Metrics() {
  static TIdentityMetrics metrics;
  return metrics;
}

}  // namespace

void RecordIdentityCall(TIdentityCallOutcome AOutcome, std::chrono::nanoseconds ADuration) {
  TIdentityMetrics& metrics = Metrics();
  // Relaxed increments suffice because each counter stands alone and is only read for exposition.
  metrics.Calls[static_cast<size_t>(AOutcome)].fetch_add(1, std::memory_order_relaxed);
  metrics.Duration.Observe(ADuration);
}

void WriteIdentityMetrics(std::string& AOut) {
  const TIdentityMetrics& metrics = Metrics();
  WriteMetricHeader(AOut, "tessarin_identity_calls_total", "counter",
                    "Calls to the identity service by outcome (ok, fault, failed).");
  // Counters are loaded one at a time, so a scrape taken while calls run may mix counts from
  // slightly different moments.
  for (size_t i = 0; i < cOutcomeNames.size(); ++i)
    WriteMetricSample(AOut, "tessarin_identity_calls_total", "outcome=\"" + std::string(cOutcomeNames[i]) + "\"",
                      static_cast<double>(metrics.Calls[i].load(std::memory_order_relaxed)));
  WriteMetricHeader(AOut, "tessarin_identity_call_duration_seconds", "histogram",
                    "Time from sending a call to the identity service to its reply or failure.");
  metrics.Duration.WriteSamples(AOut, "tessarin_identity_call_duration_seconds", "");
}
