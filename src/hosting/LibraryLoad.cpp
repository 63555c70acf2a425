// Runs when a host loads or unloads libtessarin.so: the units start (logger, registries,
// filters), then the service starts once; on unload the units stop in reverse order.
#include "hosting/Exports.h"
#include "hosting/Units.h"

namespace {

__attribute__((constructor)) void OnLibraryLoad() {
  InitializeUnits();
  StartupProc();  // a failure is logged and remembered; the host's own StartupProc call sees it
}

__attribute__((destructor)) void OnLibraryUnload() { FinalizeUnits(); }

}  // namespace
