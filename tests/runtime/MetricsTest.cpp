// The metric primitives: the histogram's cumulative buckets and the bounded error-code table
// under concurrent writers; the build and process figures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <thread>
#include <vector>

#include "runtime/Metrics.h"
#include "runtime/ProcessMetrics.h"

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

// The lowest buckets: a cached check takes well under a millisecond, so the buckets start at 100 µs
// and a bound is inclusive to the nanosecond.
TEST(Metrics, HistogramResolvesBelowOneMillisecond) {
  TLatencyHistogram histogram;
  histogram.Observe(std::chrono::microseconds(40));
  histogram.Observe(std::chrono::microseconds(100));           // le 0.0001
  histogram.Observe(std::chrono::nanoseconds(100001));         // le 0.00025
  histogram.Observe(std::chrono::microseconds(400));           // le 0.0005
  histogram.Observe(std::chrono::nanoseconds(-5));             // a clock step back: the first bucket, sum 0
  std::string text;
  histogram.WriteSamples(text, "x_seconds", "");
  EXPECT_NE(text.find("x_seconds_bucket{le=\"0.0001\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_bucket{le=\"0.00025\"} 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_bucket{le=\"0.0005\"} 5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_seconds_count 5\n"), std::string::npos) << text;
}

// The build and the process as a Prometheus client library writes them, from /proc.
TEST(Metrics, BuildInfoAndProcessFiguresAreWritten) {
  std::string text;
  WriteBuildInfo(text);
  WriteProcessMetrics(text);
  EXPECT_NE(text.find("# TYPE tessarin_build_info gauge\ntessarin_build_info{version=\"" + std::string(BuildVersion()) +
                      "\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_FALSE(std::string(BuildVersion()).empty());
  auto sample = [&text](const std::string& AName) {
    const size_t at = text.find("\n" + AName + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + AName.size() + 2));
  };
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos) << text;
  EXPECT_GE(sample("process_cpu_seconds_total"), 0) << text;
  EXPECT_GT(sample("process_resident_memory_bytes"), 1 << 16) << text;
  EXPECT_GT(sample("process_virtual_memory_bytes"), sample("process_resident_memory_bytes")) << text;
  // Three more descriptors open show as three more.
  const double open = sample("process_open_fds");
  EXPECT_GE(open, 3) << text;
  int pipes[2];
  ASSERT_EQ(pipe(pipes), 0);
  const int third = dup(pipes[0]);
  std::string again;
  WriteProcessMetrics(again);
  std::swap(text, again);
  EXPECT_EQ(sample("process_open_fds"), open + 3) << text;
  close(pipes[0]);
  close(pipes[1]);
  close(third);
  EXPECT_GE(sample("process_max_fds"), sample("process_open_fds")) << text;
  const double now = static_cast<double>(time(nullptr));
  EXPECT_LE(sample("process_start_time_seconds"), now + 1) << text;
  EXPECT_GT(sample("process_start_time_seconds"), now - 3600) << text;
}
