#include "identity/vld_EDSClient.h"

#include <memory>

#include "diagnostics/SystemExceptions.h"

namespace {

constexpr const char* cDefaultEDSUrl = "http://eds.$domain/?cls=soap";

std::string gEDSUrl = cDefaultEDSUrl;
std::unique_ptr<TEDSManager> gEDSManager;

}  // namespace

const std::string& EDSUrl() { return gEDSUrl; }
TEDSManager* EDSManager() { return gEDSManager.get(); }

void InitializeEDSManager(std::string_view AUrl) {
  if (gEDSManager) return;
  gEDSManager = std::make_unique<TEDSManager>();
  SetEDSServiceURL(AUrl);
}

void SetEDSServiceURL(std::string_view AUrl) {
  if (!AUrl.empty()) gEDSUrl = AUrl;
}

void FinalizeEDSManager() {
  if (!gEDSManager) RaiseError("EDSManager is not initialized", 0, llError);
  gEDSManager.reset();
}

void InitializeEDSUnit() {
  gEDSUrl = cDefaultEDSUrl;
  InitializeEDSManager("");
}

void FinalizeEDSUnit() {
  if (gEDSManager) FinalizeEDSManager();
  gEDSUrl.clear();
}
