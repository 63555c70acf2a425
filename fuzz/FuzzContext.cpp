// The library context of the whole-pipeline fuzz targets: the framework's units and servers, a
// plain application object, and the fuzz targets' own web-method unit ("FuzzEcho").
#include "FuzzEchoMethod.h"
#include "hosting/HostContext.h"
#include "hosting/LibraryContext.h"
#include "hosting/SystemServer.h"

std::unique_ptr<THostContext> BuildLibraryContext() {
  StartFrameworkUnits();
  auto context = std::make_unique<THostContext>(std::make_unique<TQuapp>());
  RegisterFrameworkServers(*context);
  TWebMethodUnit("_FuzzWebMethods").Add<FuzzEcho>("FuzzEcho").Register(context->JSONMethods, context->StubManager);
  return context;
}
