#include "hosting/WebMethodServers.h"

#include "hosting/SystemServer.h"
#include "hosting/SystemServerJSON.h"
#include "hosting/SystemServerRPC.h"
#include "hosting/SystemWebMethod.h"
#include "hosting/SystemWebMethodDummy.h"

void RegisterWebMethodServers() {
  RegisterServerClass(rkJSON, &CreateHttpServer<TJSONServer>);
  RegisterServerClass(rkSoap, &CreateHttpServer<TSoapServer>);
  RegisterSystemWebMethods();
}

void UnregisterWebMethodServers() {
  JSONMethods().Clear();
  StubManager().Clear();
}
