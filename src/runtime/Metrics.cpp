/*
 * Implements the latency histogram and error-code counters declared with it, plus the text writers
 * for the exposition. Observe updates per-bucket counters, a nanosecond sum and a count with
 * relaxed atomics. WriteSamples later turns the per-bucket counts into cumulative "_bucket" lines,
 * then writes "_sum" and "_count". TErrorCodeCounters::Add claims one slot per code by compare and
 * swap, and counts codes beyond the slots in fOverflow. FormatValue decides how each number is
 * printed, for WriteMetricSample.
 */
#include "runtime/Metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

std::string FormatValue(double AValue) {
  if (std::isinf(AValue)) return AValue > 0 ? "+Inf" : "-Inf";
  if (AValue == std::floor(AValue) && std::fabs(AValue) < 1e15) return std::to_string(static_cast<int64_t>(AValue));
  char text[48];
  // Nine significant digits for the usual small values (bucket bounds, durations); large values
  // (timestamps, long sums) keep their integer part and milliseconds, which nine digits would round
  // to tens of seconds.
  if (std::fabs(AValue) < 1e6)
    std::snprintf(text, sizeof text, "%.9g", AValue);
  else
    std::snprintf(text, sizeof text, "%.3f", AValue);
  return text;
}

// Leaves out the comma when either list is empty, so "" and le="1" give just le="1".
std::string JoinLabels(std::string_view ALabels, std::string_view AMore) {
  if (ALabels.empty()) return std::string(AMore);
  if (AMore.empty()) return std::string(ALabels);
  return std::string(ALabels) + "," + std::string(AMore);
}

}  // namespace

// The bucket bounds in whole nanoseconds, so that an observation compares integers.
constexpr std::array<int64_t, cLatencyBuckets.size()> cBucketNanoseconds = [] {
  std::array<int64_t, cLatencyBuckets.size()> bounds{};
  // Adding 0.5 before truncation rounds to the nearest nanosecond, so 0.00025 s becomes 250000
  // even if the product comes out as 249999.99…
  for (size_t i = 0; i < bounds.size(); ++i) bounds[i] = static_cast<int64_t>(cLatencyBuckets[i] * 1e9 + 0.5);
  return bounds;
}();

void TLatencyHistogram::Observe(std::chrono::nanoseconds ADuration) {
  // lower_bound finds the first bound not below the duration, so a duration equal to a bound lands
  // in that bucket ("le" is inclusive): 250000 ns counts under le="0.00025". Durations above 30 s
  // match no bound and reach only +Inf, through fCount.
  const auto bucket = std::lower_bound(cBucketNanoseconds.begin(), cBucketNanoseconds.end(), ADuration.count());
  if (bucket != cBucketNanoseconds.end())
    fBuckets[static_cast<size_t>(bucket - cBucketNanoseconds.begin())].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds nothing to the sum but is still counted, in the first bucket and in
  // fCount.
  fSumNanoseconds.fetch_add(static_cast<uint64_t>(std::max<int64_t>(0, ADuration.count())), std::memory_order_relaxed);
  fCount.fetch_add(1, std::memory_order_relaxed);
}

void TLatencyHistogram::WriteSamples(std::string& AOut, std::string_view AName, std::string_view ALabels) const {
  // The count is read first: the buckets, read later, may only have grown, and the +Inf bucket
  // is written as at least their sum, so the cumulative series never decreases.
  const uint64_t count = fCount.load(std::memory_order_relaxed);
  uint64_t cumulative = 0;
  const std::string bucketName = std::string(AName) + "_bucket";
  for (size_t i = 0; i < cLatencyBuckets.size(); ++i) {
    cumulative += fBuckets[i].load(std::memory_order_relaxed);
    WriteMetricSample(AOut, bucketName, JoinLabels(ALabels, "le=\"" + FormatValue(cLatencyBuckets[i]) + "\""),
                      static_cast<double>(cumulative));
  }
  const uint64_t total = std::max(count, cumulative);
  WriteMetricSample(AOut, bucketName, JoinLabels(ALabels, "le=\"+Inf\""), static_cast<double>(total));
  // The sum is kept in nanoseconds and written in seconds: 1500000 ns is written as 0.0015.
  WriteMetricSample(AOut, std::string(AName) + "_sum", ALabels,
                    static_cast<double>(fSumNanoseconds.load(std::memory_order_relaxed)) / 1e9);
  // Uses the same total as the +Inf bucket, so _count and +Inf always agree.
  WriteMetricSample(AOut, std::string(AName) + "_count", ALabels, static_cast<double>(total));
}

void TErrorCodeCounters::Add(int64_t ACode) {
  // INT64_MIN marks a free slot, so a code equal to it is counted as INT64_MIN + 1.
  if (ACode == cEmpty) ACode = cEmpty + 1;
  for (TSlot& slot : fSlots) {
    int64_t code = slot.Code.load(std::memory_order_acquire);
    // If another thread claims the free slot first, compare_exchange_strong stores that thread's
    // code in code. The test below then counts here only when it is the same code.
    if (code == cEmpty && slot.Code.compare_exchange_strong(code, ACode, std::memory_order_acq_rel)) code = ACode;
    if (code == ACode) {
      slot.Count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Reached only when every slot holds some other code.
  fOverflow.fetch_add(1, std::memory_order_relaxed);
}

void WriteMetricHeader(std::string& AOut, std::string_view AName, std::string_view AType, std::string_view AHelp) {
  AOut.append("# HELP ").append(AName).append(" ").append(AHelp).append("\n");
  AOut.append("# TYPE ").append(AName).append(" ").append(AType).append("\n");
}

void WriteMetricSample(std::string& AOut, std::string_view AName, std::string_view ALabels, double AValue) {
  AOut.append(AName);
  // Braces appear only when there are labels: name{a="b"} 1, or else name 1.
  if (!ALabels.empty()) AOut.append("{").append(ALabels).append("}");
  AOut.append(" ").append(FormatValue(AValue)).append("\n");
}

std::string EscapeLabelValue(std::string_view AValue) {
  std::string out;
  out.reserve(AValue.size());
  for (char c : AValue) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}
