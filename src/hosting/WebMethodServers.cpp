/*
 * Adds one HTTP server factory to a host context for each web-method request kind: JSON, SOAP,
 * WSDL and OpenAPI. It then registers the framework's own web-method unit in that context's
 * handler registries.
 */
#include "hosting/WebMethodServers.h"

#include "hosting/HostContext.h"
#include "hosting/ServiceDescription.h"
#include "hosting/SystemServer.h"
#include "hosting/SystemServerJSON.h"
#include "hosting/SystemServerRPC.h"
#include "hosting/SystemWebMethodDummy.h"

void RegisterWebMethodServers(THostContext& AContext) {
  AContext.RegisterServerClass(rkJSON, &CreateHttpServer<TJSONServer>);
  AContext.RegisterServerClass(rkSoap, &CreateHttpServer<TSoapServer>);
  AContext.RegisterServerClass(rkWsdl, &CreateHttpServer<TWsdlServer>);
  AContext.RegisterServerClass(rkOpenAPI, &CreateHttpServer<TOpenAPIServer>);
  RegisterSystemWebMethods(AContext);
}
