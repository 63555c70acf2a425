// The cost of recording one request in the metrics, per observation, measured in this run:
//  - "request": TRequestMetrics::Record as a request records itself (a registered operation found
//    among 40 by name, its counter, its histogram, 1 in 8 with an error code under the operation);
//  - "request, previous form": the recording as it was, reproduced here: the index search with the
//    locale's tolower, the histogram before the buckets started at 100 µs (a double conversion and
//    a search of 14 bounds), the errors per endpoint only;
//  - "store call": TimedStoreCall around an empty body (two clock reads and a histogram);
//  - the floor: one relaxed atomic increment per observation.
// Prints nanoseconds per observation (median of interleaved rounds) and the ratios.
// Usage: metrics_bench [ROUNDS]   (bench/metrics/run.sh builds and runs it)
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "acl/StoreMetrics.h"
#include "hosting/HostContext.h"
#include "hosting/SystemServer.h"
#include "runtime/Metrics.h"
#include "support/InterleavedMedians.h"

namespace {

constexpr int cObservations = 2000000;

// The histogram and error table as they were recorded before (per endpoint errors).
struct TPreviousHistogram {
  static constexpr std::array<double, 14> cBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                   0.25,  0.5,    1,     2.5,  5,     10,   30};
  std::array<std::atomic<uint64_t>, 14> Buckets{};
  std::atomic<uint64_t> Count{0}, Sum{0};
  void Observe(std::chrono::nanoseconds ADuration) {
    const double seconds = std::chrono::duration<double>(ADuration).count();
    const auto bucket = std::lower_bound(cBuckets.begin(), cBuckets.end(), seconds);
    if (bucket != cBuckets.end()) Buckets[size_t(bucket - cBuckets.begin())].fetch_add(1, std::memory_order_relaxed);
    Sum.fetch_add(uint64_t(std::max<int64_t>(0, ADuration.count())), std::memory_order_relaxed);
    Count.fetch_add(1, std::memory_order_relaxed);
  }
};

bool PreviousLess(const std::string& ALeft, const std::string& ARight) {
  return std::lexicographical_compare(ALeft.begin(), ALeft.end(), ARight.begin(), ARight.end(), [](char ALeftChar, char ARightChar) {
    return std::tolower(static_cast<unsigned char>(ALeftChar)) < std::tolower(static_cast<unsigned char>(ARightChar));
  });
}

template <class TBody>
double NanosecondsPerObservation(TBody&& ABody) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < cObservations; ++i) ABody(i);
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / cObservations;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  THostContext context;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("Operation" + std::to_string(i));
    context.JSONMethods.RegisterJSONWebMethod(names.back(), nullptr);
  }
  // Durations spread over the buckets, and a name per observation.
  std::vector<std::chrono::nanoseconds> durations;
  for (int i = 0; i < 1024; ++i) durations.push_back(std::chrono::nanoseconds(50000 + (i * 7919) % 3000000));
  auto duration = [&](int AIndex) { return durations[size_t(AIndex) & 1023]; };
  auto name = [&](int AIndex) -> const std::string& { return names[size_t(AIndex) % names.size()]; };

  // The previous form's state: a histogram and a counter per operation, the error codes per endpoint.
  std::vector<TPreviousHistogram> previous(names.size() + 1);
  std::array<TErrorCodeCounters, 3> previousErrors;
  std::vector<std::atomic<uint64_t>> previousRequests(names.size() + 1);
  std::atomic<uint64_t> floor{0};

  auto current = [&] {
    return NanosecondsPerObservation([&](int AIndex) {
      std::optional<int32_t> code;
      if ((AIndex & 7) == 0) code = 300 + (AIndex & 3);
      context.RequestMetrics.Record(context, meJSON, name(AIndex), code, duration(AIndex));
    });
  };
  auto before = [&] {
    return NanosecondsPerObservation([&](int AIndex) {
      // The index search as it was: the locale's tolower, and an equality test of two comparisons.
      const std::string& operation = name(AIndex);
      const auto at = std::lower_bound(names.begin(), names.end(), operation, PreviousLess);
      const size_t slot = at != names.end() && !PreviousLess(*at, operation) && !PreviousLess(operation, *at)
                              ? size_t(at - names.begin())
                              : names.size();
      previousRequests[slot].fetch_add(1, std::memory_order_relaxed);
      previous[slot].Observe(duration(AIndex));
      if ((AIndex & 7) == 0) previousErrors[meJSON].Add(300 + (AIndex & 3));
    });
  };
  auto store = [&] {
    return NanosecondsPerObservation([&](int AIndex) { TimedStoreCall(soCheckAccessRights, [AIndex] { return AIndex; }); });
  };
  auto bare = [&] {
    return NanosecondsPerObservation([&](int AIndex) { floor.fetch_add(uint64_t(AIndex & 1), std::memory_order_relaxed); });
  };
  std::sort(names.begin(), names.end(), PreviousLess);
  const std::vector<double> medians = InterleavedMedians(rounds, {current, before, store, bare});
  std::printf("request (current):         %7.1f ns per observation\n", medians[0]);
  std::printf("request (previous form):   %7.1f ns per observation\n", medians[1]);
  std::printf("store call (TimedStoreCall): %5.1f ns per observation\n", medians[2]);
  std::printf("floor (one atomic add):    %7.1f ns per observation\n", medians[3]);
  std::printf("ratio current / previous form: %.2f\n", medians[0] / medians[1]);
  std::printf("ratio current / floor: %.1f; previous form / floor: %.1f; store call / floor: %.1f\n",
              medians[0] / medians[3], medians[1] / medians[3], medians[2] / medians[3]);
  std::printf("ratio current / 82 ns (the figure measured before, on another run): %.2f\n", medians[0] / 82.0);
  return 0;
}
