#include "catalog/PostSubmitLimits.h"

#include "runtime/StringUtils.h"

namespace {
constexpr int64_t cOneMiB = 1048576;
constexpr std::string_view cDefaultRequestType = "*";
}  // namespace

TPostSubmitLimits::TPostSubmitLimits() {
  AddLimit("soap", cOneMiB);
  AddLimit("blob", cOneMiB);
  AddLimit("upl", 5 * cOneMiB);
  AddLimit(cDefaultRequestType, cOneMiB);
}

void TPostSubmitLimits::AddLimit(std::string_view ARequestType, int64_t ALimitInBytes) {
  fLimits[LowerCase(ARequestType)] = ALimitInBytes;
}

void TPostSubmitLimits::RemoveLimit(std::string_view ARequestType) { fLimits.erase(LowerCase(ARequestType)); }

bool TPostSubmitLimits::CanAccept(std::string_view ARequestType, int64_t ARequestSize) const {
  auto found = fLimits.find(LowerCase(ARequestType));
  if (found == fLimits.end()) found = fLimits.find(std::string(cDefaultRequestType));
  if (found == fLimits.end()) return true;
  const int64_t limit = found->second;
  return limit >= 0 && ARequestSize < limit;
}
