/*
 * Keeps a byte limit per lower-cased request type, with "*" as the fallback for types without
 * their own. AddLimit and RemoveLimit mark a type as configured, after which AddDefaultLimit,
 * which the constructor uses, no longer touches it.
 */
#include "catalog/PostSubmitLimits.h"

#include "runtime/StringUtils.h"

namespace {
constexpr int64_t cOneMiB = 1048576;
constexpr std::string_view cDefaultRequestType = "*";
}  // namespace

TPostSubmitLimits::TPostSubmitLimits() {
  AddDefaultLimit("soap", cOneMiB);
  AddDefaultLimit("blob", cOneMiB);
  AddDefaultLimit("upl", 5 * cOneMiB);
  AddDefaultLimit(cDefaultRequestType, cOneMiB);
}

void TPostSubmitLimits::AddLimit(std::string_view ARequestType, int64_t ALimitInBytes) {
  std::string type = LowerCase(ARequestType);
  fLimits[type] = ALimitInBytes;
  fConfigured.insert(std::move(type));
}

void TPostSubmitLimits::AddDefaultLimit(std::string_view ARequestType, int64_t ALimitInBytes) {
  std::string type = LowerCase(ARequestType);
  if (!fConfigured.contains(type)) fLimits[std::move(type)] = ALimitInBytes;
}

void TPostSubmitLimits::RemoveLimit(std::string_view ARequestType) {
  std::string type = LowerCase(ARequestType);
  fLimits.erase(type);
  fConfigured.insert(std::move(type));
}

bool TPostSubmitLimits::CanAccept(std::string_view ARequestType, int64_t ARequestSize) const {
  auto found = fLimits.find(LowerCase(ARequestType));
  // An unlisted type such as "xml" falls back to the "*" entry; with neither, any size passes.
  if (found == fLimits.end()) found = fLimits.find(std::string(cDefaultRequestType));
  if (found == fLimits.end()) return true;
  const int64_t limit = found->second;
  // Strictly below: against 1048576, a size of 1048575 passes and 1048576 is refused.
  return limit >= 0 && ARequestSize < limit;
}
