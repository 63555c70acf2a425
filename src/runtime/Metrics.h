// Counters and latency histograms for the metrics exposition (Prometheus text format 0.0.4):
// updated with relaxed atomics only, so that the hot path of a request never takes a lock, and
// written as text by whoever serves the exposition. Label sets are bounded by their owners.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// Upper bounds (seconds) of the latency buckets; "+Inf" follows the last. They start at 100 µs:
// a check served from the caches takes about half a millisecond.
inline constexpr std::array<double, 17> cLatencyBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                         0.01,   0.025,   0.05,   0.1,   0.25,   0.5,
                                                         1,      2.5,     5,      10,    30};

class TLatencyHistogram {
 public:
  void Observe(std::chrono::nanoseconds ADuration);
  uint64_t Count() const { return fCount.load(std::memory_order_relaxed); }
  // The samples "<AName>_bucket{...,le=...}", "<AName>_sum" and "<AName>_count"; ALabels is the
  // text inside the braces without them ("" for none).
  void WriteSamples(std::string& AOut, std::string_view AName, std::string_view ALabels) const;

 private:
  std::array<std::atomic<uint64_t>, cLatencyBuckets.size()> fBuckets{};  // per bucket, not cumulative
  std::atomic<uint64_t> fCount{0};
  std::atomic<uint64_t> fSumNanoseconds{0};
};

// Error codes seen so far and how often, for at most cCapacity distinct codes; the codes beyond
// are counted together (Overflow). Lock-free: a code takes the first free slot by compare and
// swap, and every thread looks for a code in the same order, so a code never holds two slots.
class TErrorCodeCounters {
 public:
  static constexpr size_t cCapacity = 32;
  void Add(int64_t ACode);
  // Calls AVisit(code, count) for each code seen, then AVisitOverflow(count) when codes overflowed.
  template <class TVisit, class TOverflow>
  void ForEach(TVisit AVisit, TOverflow AVisitOverflow) const {
    for (const TSlot& slot : fSlots) {
      const int64_t code = slot.Code.load(std::memory_order_acquire);
      if (code == cEmpty) break;
      AVisit(code, slot.Count.load(std::memory_order_relaxed));
    }
    if (const uint64_t overflow = fOverflow.load(std::memory_order_relaxed)) AVisitOverflow(overflow);
  }

 private:
  static constexpr int64_t cEmpty = INT64_MIN;
  struct TSlot {
    std::atomic<int64_t> Code{cEmpty};
    std::atomic<uint64_t> Count{0};
  };
  std::array<TSlot, cCapacity> fSlots;
  std::atomic<uint64_t> fOverflow{0};
};

// Exposition text helpers.
void WriteMetricHeader(std::string& AOut, std::string_view AName, std::string_view AType, std::string_view AHelp);
void WriteMetricSample(std::string& AOut, std::string_view AName, std::string_view ALabels, double AValue);
// A label value with "\", '"' and line feeds escaped as the format requires.
std::string EscapeLabelValue(std::string_view AValue);
