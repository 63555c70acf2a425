#include "hosting/WebMethodServers.h"

#include "hosting/HostContext.h"
#include "hosting/SystemServer.h"
#include "hosting/SystemServerJSON.h"
#include "hosting/SystemServerRPC.h"
#include "hosting/SystemWebMethodDummy.h"

void RegisterWebMethodServers(THostContext& AContext) {
  AContext.RegisterServerClass(rkJSON, &CreateHttpServer<TJSONServer>);
  AContext.RegisterServerClass(rkSoap, &CreateHttpServer<TSoapServer>);
  RegisterSystemWebMethods(AContext);
}
