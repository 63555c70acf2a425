/*
 * Counts requests per endpoint and operation in a sorted, case-insensitive index built once from
 * the context's published JSON operations and SOAP methods. Both Record and Write start the
 * one-time BuildIndex through call_once, so whichever runs first fixes the index; after that the
 * vectors are only read. Find resolves a name by binary search and falls back to the endpoint's
 * "other" entry. Write walks each endpoint's operations, then its "other" entry, for each of the
 * three metric families.
 */
#include "hosting/RequestMetrics.h"

#include <algorithm>

#include "hosting/HostContext.h"

namespace {

// Indexed by the TMetricsEndpoint value (meJSON 0, meSOAP 1, meOther 2), the same three slots as
// fOperations and fOther.
constexpr std::array<std::string_view, 3> cEndpointNames{"json", "soap", "other"};

// Operation names are ASCII: letters fold without the locale (this runs on every request).
char FoldCase(char AChar) { return AChar >= 'A' && AChar <= 'Z' ? static_cast<char>(AChar + ('a' - 'A')) : AChar; }

// Uses the order the index is sorted in: folded bytes compared as unsigned, and on a common prefix
// the shorter name first, so "Get" sorts before "GetAll".
bool LessIgnoringCase(std::string_view ALeft, std::string_view ARight) {
  const size_t common = std::min(ALeft.size(), ARight.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char left = static_cast<unsigned char>(FoldCase(ALeft[i]));
    const unsigned char right = static_cast<unsigned char>(FoldCase(ARight[i]));
    if (left != right) return left < right;
  }
  return ALeft.size() < ARight.size();
}

bool SameIgnoringCase(std::string_view ALeft, std::string_view ARight) {
  if (ALeft.size() != ARight.size()) return false;
  for (size_t i = 0; i < ALeft.size(); ++i)
    if (FoldCase(ALeft[i]) != FoldCase(ARight[i])) return false;
  return true;
}

std::string EndpointLabel(size_t AEndpoint) { return "endpoint=\"" + std::string(cEndpointNames[AEndpoint]) + "\""; }

}  // namespace

void TRequestMetrics::BuildIndex(const THostContext& AContext) {
  // Inserts at the lower bound to keep the vector sorted; a name that folds equal to one already
  // present, such as "getUser" after "GetUser", is skipped, so the first spelling becomes the
  // label.
  auto add = [this](TMetricsEndpoint AEndpoint, std::string_view AName) {
    TOperations& operations = fOperations[AEndpoint];
    auto at = std::lower_bound(operations.begin(), operations.end(), AName,
                               [](const std::unique_ptr<TOperation>& AItem, std::string_view AKey) {
                                 return LessIgnoringCase(AItem->Name, AKey);
                               });
    if (at == operations.end() || !SameIgnoringCase((*at)->Name, AName))
      operations.insert(at, std::make_unique<TOperation>(std::string(AName)));
  };
  for (const std::string& name : AContext.JSONMethods.Names()) add(meJSON, name);
  // SOAP callers name a method published as "X_" as "X" (the identity pass-through operations).
  for (const auto& stub : AContext.StubManager.UnitStubs())
    for (std::string name : stub->MethodNames()) {
      // Only the last "_" is dropped, and a name that is just "_" is kept as it stands because its
      // size must exceed 1.
      if (name.size() > 1 && name.back() == '_') name.pop_back();
      add(meSOAP, name);
    }
}

// Uses the same comparator as BuildIndex: the lower bound is the first name not less than the key,
// and only a case-insensitive equal name counts as found, so "" or an unknown name lands in
// fOther.
TRequestMetrics::TOperation& TRequestMetrics::Find(TMetricsEndpoint AEndpoint, std::string_view AOperation) {
  const TOperations& operations = fOperations[AEndpoint];
  auto at = std::lower_bound(operations.begin(), operations.end(), AOperation,
                             [](const std::unique_ptr<TOperation>& AItem, std::string_view AKey) {
                               return LessIgnoringCase(AItem->Name, AKey);
                             });
  if (at != operations.end() && SameIgnoringCase((*at)->Name, AOperation)) return **at;
  return fOther[AEndpoint];
}

void TRequestMetrics::Record(const THostContext& AContext, TMetricsEndpoint AEndpoint, std::string_view AOperation,
                             std::optional<int32_t> AErrorCode, std::chrono::nanoseconds ADuration) {
  // call_once makes concurrent first calls wait until the index exists; the vectors never change
  // afterwards, so lookups need no lock.
  std::call_once(fIndexBuilt, [&] { BuildIndex(AContext); });
  TOperation& operation = Find(AEndpoint, AOperation);
  // Relaxed order is enough because the count is only read for exposition and orders no other
  // data.
  operation.Requests.fetch_add(1, std::memory_order_relaxed);
  operation.Duration.Observe(ADuration);
  if (AErrorCode) operation.Errors.Add(*AErrorCode);
}

void TRequestMetrics::Write(const THostContext& AContext, std::string& AOut) {
  std::call_once(fIndexBuilt, [&] { BuildIndex(AContext); });
  // Visits each endpoint's named operations in index order and then its "other" entry, so "other"
  // comes last for each endpoint in every family.
  auto forEachOperation = [this](auto AVisit) {
    for (size_t endpoint = 0; endpoint < fOperations.size(); ++endpoint) {
      for (const auto& operation : fOperations[endpoint]) AVisit(endpoint, *operation);
      AVisit(endpoint, fOther[endpoint]);
    }
  };
  auto labels = [](size_t AEndpoint, const TOperation& AOperation) {
    return EndpointLabel(AEndpoint) + ",operation=\"" + EscapeLabelValue(AOperation.Name) + "\"";
  };
  WriteMetricHeader(AOut, "tessarin_requests_total", "counter", "Requests served, by endpoint and operation.");
  forEachOperation([&](size_t AEndpoint, const TOperation& AOperation) {
    WriteMetricSample(AOut, "tessarin_requests_total", labels(AEndpoint, AOperation),
                      static_cast<double>(AOperation.Requests.load(std::memory_order_relaxed)));
  });
  WriteMetricHeader(AOut, "tessarin_request_errors_total", "counter",
                    "Requests answered with an error, by endpoint, operation and error code (\"other\": codes beyond "
                    "the first 32 an operation saw).");
  forEachOperation([&](size_t AEndpoint, const TOperation& AOperation) {
    AOperation.Errors.ForEach(
        [&](int64_t ACode, uint64_t ACount) {
          WriteMetricSample(AOut, "tessarin_request_errors_total",
                            labels(AEndpoint, AOperation) + ",code=\"" + std::to_string(ACode) + "\"",
                            static_cast<double>(ACount));
        },
        [&](uint64_t ACount) {
          WriteMetricSample(AOut, "tessarin_request_errors_total", labels(AEndpoint, AOperation) + ",code=\"other\"",
                            static_cast<double>(ACount));
        });
  });
  WriteMetricHeader(AOut, "tessarin_request_duration_seconds", "histogram",
                    "Time the library spent on a request, by endpoint and operation.");
  forEachOperation([&](size_t AEndpoint, const TOperation& AOperation) {
    AOperation.Duration.WriteSamples(AOut, "tessarin_request_duration_seconds", labels(AEndpoint, AOperation));
  });
}
