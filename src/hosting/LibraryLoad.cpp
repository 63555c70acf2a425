// Runs when a host loads libtessarin.so: the units start (logger, registries, identity caches,
// configuration), then the service starts once. There is no matching unload step: at process
// exit the C++ runtime destroys the units' objects (joining the identity caches' threads) before
// a library destructor would run, so finalizing them again here would touch destroyed objects.
#include "hosting/Exports.h"
#include "service/ServiceUnits.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
  InitializeServiceUnits();
  StartupProc();  // a failure is logged and remembered; the host's own StartupProc call sees it
}

}  // namespace
