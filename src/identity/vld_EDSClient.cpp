/*
 * Holds the event-dispatching service's URL and the one process-wide TEDSManager in function-local
 * statics that are created on first use. InitializeEDSUnit resets the URL to the default and
 * creates the manager. FinalizeEDSUnit frees the manager, if there is one, and clears the URL, so
 * EDSUrl returns an empty string until the unit is initialised again.
 */
#include "identity/vld_EDSClient.h"

#include <memory>

#include "diagnostics/SystemExceptions.h"

namespace {

constexpr const char* cDefaultEDSUrl = "http://eds.$domain/?cls=soap";

// Built on first use, so a start-up that sets them never meets them unconstructed.
std::string& EDSUrlValue() {
  static std::string url = cDefaultEDSUrl;
  return url;
}
std::unique_ptr<TEDSManager>& Manager() {
  static std::unique_ptr<TEDSManager> manager;
  return manager;
}

}  // namespace

const std::string& EDSUrl() { return EDSUrlValue(); }
TEDSManager* EDSManager() { return Manager().get(); }

void InitializeEDSManager(std::string_view AUrl) {
  // A second initialisation keeps the existing manager and does not apply AUrl.
  if (Manager()) return;
  Manager() = std::make_unique<TEDSManager>();
  SetEDSServiceURL(AUrl);
}

void SetEDSServiceURL(std::string_view AUrl) {
  // InitializeEDSUnit passes an empty URL, so the default it has just restored stays in place.
  if (!AUrl.empty()) EDSUrlValue() = AUrl;
}

void FinalizeEDSManager() {
  if (!Manager()) RaiseError("EDSManager is not initialized", 0, llError);
  Manager().reset();
}

void InitializeEDSUnit() {
  EDSUrlValue() = cDefaultEDSUrl;
  InitializeEDSManager("");
}

void FinalizeEDSUnit() {
  // The check keeps a stop without a manager from raising the error that FinalizeEDSManager gives.
  if (Manager()) FinalizeEDSManager();
  EDSUrlValue().clear();
}
