// The start-up entry of libtessarin.so: the one unit that joins the framework (hosting/) and the
// service. It builds the process's service context when the composition root asks for it (at the
// first call of any export): the framework's units and the service's own (identity caches and
// clients, the event-dispatching client), the web methods (the ACL operations and the identity
// pass-through operations), the application object, and the
// configuration. There is no unload step: the context lives until the process ends, and the units'
// own objects (the identity caches' threads, the connection pools) are ended by the C++ runtime.
#include "catalog/SystemCatalog.h"
#include "hosting/LibraryContext.h"
#include "identity/vld_EDSClient.h"
#include "identity/vld_ISClientMethods.h"
#include "identity/vld_ISRemoteClient.h"
#include "service/ServiceContext.h"
#include "service/TessarinQuapp.h"
#include "service/TessarinWebMethods.h"

std::unique_ptr<THostContext> BuildLibraryContext() {
  StartFrameworkUnits();
  InitializeIdentityUnits();
  InitializeEDSUnit();
  auto context = std::make_unique<TServiceContext>();
  RegisterFrameworkServers(*context);
  RegisterTessarinWebMethods(*context);
  RegisterISClientMethods(*context);
  context->Config = LoadConfig();  // a file that cannot be read: the library does not start
  context->SetApplication(std::make_unique<TessarinQuapp>(*context));
  // A resource file that demands a reachable database has the service's own database opened
  // once before the start event (the catalog's default connector describes no database here).
  const TServiceConfiguration config = context->Config;
  SetDefaultConnectorCheck([config](const TDefaultConnectorSettings&) { CheckDatabaseConnection(config); });
  return context;
}
