// The metric primitives: the histogram's cumulative buckets and the bounded error-code table
// under concurrent writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "runtime/Metrics.h"

TEST(Metrics, HistogramBucketsAreCumulativeWithSumAndCount) {
  TLatencyHistogram histogram;
  histogram.Observe(std::chrono::microseconds(500));   // le 0.001
  histogram.Observe(std::chrono::milliseconds(1));     // le 0.001 (bounds are inclusive)
  histogram.Observe(std::chrono::milliseconds(300));   // le 0.5
  histogram.Observe(std::chrono::seconds(60));         // +Inf only
  std::string text;
  histogram.WriteSamples(text, "x_seconds", "op=\"a\"");
  EXPECT_NE(text.find("x_seconds_bucket{op=\"a\",le=\"0.001\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_bucket{op=\"a\",le=\"0.25\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_bucket{op=\"a\",le=\"0.5\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_bucket{op=\"a\",le=\"30\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_bucket{op=\"a\",le=\"+Inf\"} 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_sum{op=\"a\"} 60.3015\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_count{op=\"a\"} 4\n"), std::string::npos) << text;
}

TEST(Metrics, ErrorCodesTakeOneSlotEachUnderConcurrentWritersAndOverflowIntoOther) {
  TErrorCodeCounters counters;
  constexpr int threads = 8, rounds = 2000;
  const int64_t codes = TErrorCodeCounters::cCapacity + 8;  // 8 codes more than there is room for
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) counters.Add(i % codes - 1);  // -1 .. codes-2
    });
  for (std::thread& writer : writers) writer.join();
  std::vector<int64_t> seen;
  uint64_t total = 0, overflow = 0;
  counters.ForEach(
      [&](int64_t ACode, uint64_t ACount) {
        seen.push_back(ACode);
        total += ACount;
      },
      [&](uint64_t ACount) { overflow = ACount; });
  EXPECT_EQ(seen.size(), TErrorCodeCounters::cCapacity);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a code holds two slots";
  EXPECT_EQ(total + overflow, uint64_t{threads} * rounds);
  EXPECT_GT(overflow, 0u);
}

TEST(Metrics, LabelValuesAreEscaped) {
  EXPECT_EQ(EscapeLabelValue("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
}
