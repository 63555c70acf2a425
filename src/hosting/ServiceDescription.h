// The interface documents of the web-method endpoints, generated from the operations' single
// declarations in a context's registries (never written by hand): the WSDL of the SOAP endpoint
// (document/literal wrapped in "http://tempuri.org/") and the OpenAPI 3 document of the JSON
// endpoint, and the two servers that answer "cls=wsdl" and "cls=openapi" with them.
//
// Both documents are deterministic: the same registrations and the same service path give the
// same text, byte for byte. The address they advertise is relative: the path the document was
// asked for (never the request's Host header), which a client resolves against the address it
// fetched the document from.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "hosting/SystemServer.h"

class TJSONMethods;
class TUnitStubManager;

// The WSDL of every declared operation of every stub. An operation is published under the name a
// SOAP request resolves to it: its plain name (the reply element is that name + "Response") or,
// when another stub's method answers the plain name, its published method name. Operations whose
// declaration has header fields declare them as SOAP headers ("SessionID"). The port's address is
// AServicePath + "?cls=soap".
std::string GenerateWsdl(const TUnitStubManager& AStubs, std::string_view AServicePath);

// The OpenAPI 3.0 document (JSON text) of every declared JSON operation: one path per operation
// ("/<operation>", which the endpoint ignores) with the query parameters "cls=json" and
// "jsonmethod=<operation>" that select it, the request object (header fields and parameters as
// top-level members) and the reply object or the JSON error object. The server URL is
// AServicePath (none when it is empty).
std::string GenerateOpenAPI(const TJSONMethods& AMethods, std::string_view AServicePath);

// The path of the request's URL without the query and without trailing "/" ("" for the root);
// of an absolute URL ("http://host:port/path") only its path, so that the documents never
// advertise a host a caller chose.
std::string ServicePathOf(const THttpRequest& ARequest);

// The documents a context has generated, by request kind and service path. A context's registries
// do not change once it serves, so each document is generated once; at most cMaxTexts are kept (a
// caller who keeps varying the path only makes the service generate again, never grow). Safe
// for concurrent requests; generation runs outside the lock.
class TServiceDescriptionCache {
 public:
  static constexpr size_t cMaxTexts = 16;
  std::string Get(TRequestKind AKind, const std::string& APath, const std::function<std::string()>& AGenerate);

 private:
  std::mutex fLock;
  std::map<std::pair<TRequestKind, std::string>, std::string> fTexts;
};

// The document of AKind (rkWsdl or rkOpenAPI) for APath, as AGenerate (given the path) writes
// it, through the cache: every non-empty path shares one text generated with a stand-in for the
// path, and the path, escaped for the document (XML attribute text, JSON string text), replaces
// the stand-in on the way out. So a caller who varies the path neither makes the service
// generate again nor pushes other documents out of the cache.
std::string DescriptionForPath(TServiceDescriptionCache& ACache, TRequestKind AKind, const std::string& APath,
                               const std::function<std::string(std::string_view)>& AGenerate);

// "cls=wsdl": the WSDL of the context's stubs, as "text/xml; charset=utf-8".
class TWsdlServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  void Execute() override;
};

// "cls=openapi": the OpenAPI document of the context's JSON operations, as "application/json".
class TOpenAPIServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  void Execute() override;
};
