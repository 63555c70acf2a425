#include "service/ServiceUnits.h"

#include <mutex>

#include "catalog/SystemCatalog.h"
#include "hosting/Exports.h"
#include "hosting/SystemServer.h"
#include "hosting/Units.h"
#include "identity/vld_EDSClient.h"
#include "identity/vld_ISRemoteClient.h"
#include "service/Common.h"
#include "service/TessarinQuapp.h"
#include "service/TessarinWebMethods.h"

namespace {
std::mutex gServiceUnitsLock;
bool gServiceUnitsStarted = false;
}  // namespace

void InitializeServiceUnits() {
  std::lock_guard<std::mutex> lock(gServiceUnitsLock);
  if (gServiceUnitsStarted) return;
  gServiceUnitsStarted = true;
  InitializeUnits();
  InitializeIdentityUnits();
  InitializeEDSUnit();
  RegisterTessarinWebMethods();
  SetApplicationFactory(&InstantiateProjectQuapp);
  // A resource file that demands a reachable database has the service's own database opened
  // once before the start event (the catalog's default connector describes no database here).
  SetDefaultConnectorCheck([](const TDefaultConnectorSettings&) { CheckDatabaseConnection(); });
  try {
    LoadConfig();
  } catch (const std::exception& E) {
    FailStartup(E);  // the library loads, but the service does not start
  }
}

void FinalizeServiceUnits() {
  std::lock_guard<std::mutex> lock(gServiceUnitsLock);
  if (!gServiceUnitsStarted) return;
  gServiceUnitsStarted = false;
  FreeQuapp();  // the application object may hold handlers bound to the configuration
  SetDefaultConnectorCheck(nullptr);
  FreeConfig();
  FinalizeEDSUnit();
  FinalizeIdentityUnits();
  FinalizeUnits();
}
