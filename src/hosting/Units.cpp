/*
 * Starts and stops the library's units behind one mutex and a started flag. InitializeUnits runs
 * its steps only when the flag is clear and then sets it, and FinalizeUnits undoes them only when
 * it is set. Because the flag is cleared on finalisation, a later InitializeUnits runs the whole
 * sequence again.
 */
#include "hosting/Units.h"

#include <mutex>

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLog.h"
#include "hosting/ForwardingServers.h"
#include "hosting/SystemInternet.h"
#include "hosting/SystemServer.h"
#include "hosting/WebMethodServers.h"

namespace {
std::mutex gUnitsLock;
bool gUnitsStarted = false;
}  // namespace

void InitializeUnits() {
  std::lock_guard<std::mutex> lock(gUnitsLock);
  if (gUnitsStarted) return;
  gUnitsStarted = true;
  InitializeLog();
  gvContextStackEnabled = true;
  // The call is made for its effect of building the catalog; its result is not used.
  Catalog();  // the log directory follows the catalog from here on
  // The query reads Quapp lazily, so it is cleared in FinalizeUnits after FreeQuapp releases
  // Quapp.
  SetQuappStartedQuery([] { return Quapp().Started; });
  RegisterHttpFilter(CheckAllowPost, nullptr);
  InitializeInternet();
  RegisterWebMethodServers();
  RegisterForwardingServers();
}

void FinalizeUnits() {
  std::lock_guard<std::mutex> lock(gUnitsLock);
  if (!gUnitsStarted) return;
  gUnitsStarted = false;
  FreeQuapp();
  FinalizeInternet();
  ClearHttpFilters();
  ClearServerClasses();
  UnregisterWebMethodServers();
  SetQuappStartedQuery({});
  FinalizeLog();
}
