// The benchmarks' way of comparing figures measured one after another on a shared machine.
#pragma once

#include <algorithm>
#include <functional>
#include <vector>

// The median of each body's result over ARounds rounds, the bodies taking turns within a round
// so that a change of the machine's load touches all of them alike.
inline std::vector<double> InterleavedMedians(int ARounds, const std::vector<std::function<double()>>& ABodies) {
  std::vector<std::vector<double>> results(ABodies.size());
  for (int round = 0; round < ARounds; ++round)
    for (size_t i = 0; i < ABodies.size(); ++i) results[i].push_back(ABodies[i]());
  std::vector<double> medians;
  for (auto& values : results) {
    std::sort(values.begin(), values.end());
    medians.push_back(values[values.size() / 2]);
  }
  return medians;
}
