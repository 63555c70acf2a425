// The web-method endpoints in a host context: the JSON and SOAP servers in its server table and
// the framework's own web-method unit in its registries, and the servers of their interface
// documents (WSDL, OpenAPI).
#pragma once

class THostContext;

// Registers TJSONServer for rkJSON, TSoapServer for rkSoap, TWsdlServer for rkWsdl,
// TOpenAPIServer for rkOpenAPI and the framework's web methods.
void RegisterWebMethodServers(THostContext& AContext);
