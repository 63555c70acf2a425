// Ties the service's start to libtessarin.so: the units start (logger, registries, identity
// caches, configuration) and then the service, once, at the first call of any export. The
// loader's constructor only installs that step: the units' static objects are built by the same
// loader in an unspecified order, so starting the service from inside it would use objects that
// are built (and reset) later. There is no unload step: at process exit the C++ runtime destroys
// the units' objects (joining the identity caches' threads).
#include "hosting/Exports.h"
#include "service/ServiceUnits.h"

namespace {

void StartLibrary() {
  InitializeServiceUnits();
  StartService();  // a failure is logged and remembered; StartupProc reports it
}

__attribute__((constructor)) void OnLibraryLoad() { SetLibraryStartHook(&StartLibrary); }

}  // namespace
