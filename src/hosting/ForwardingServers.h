// The forwarding endpoints: TSoapProxyServer ("cls=spxy") and TJSONProxyServer ("cls=jpxy") post
// the request body unchanged to the URL named by the URL parameter "ServiceURL" and answer with
// the reply. They forward only to targets on the allow-list, the section [ForwardingAllowList]
// of the application's settings file (empty by default: every target is refused):
//
//   [ForwardingAllowList]
//   Identity=http://127.0.0.1:8002/
//   Partner=https://partner.example/soap/
//
// Targets and entries are compared after normalisation: curl's URL parser reads them (scheme and
// host in lower case, the port always explicit, IPv4 numbers in dotted form), the escapes of
// unreserved characters in the path are decoded ("%2e" is a dot) and then the dot segments are
// removed ("/allowed/../secret" is "/secret"). A target is allowed when its scheme, host and port
// equal an entry's and its path lies under the entry's path on segment boundaries: an entry path
// ending in "/" covers that folder and everything below it; any other entry path covers that
// path (with any query) and what lies below it, so "/tessarin" covers "/tessarin",
// "/tessarin?x" and "/tessarin/x" but not "/tessarinX". The path is compared with letter case.
//
// Refused outright, as targets and as entries: anything but http and https; user information
// ("user@host"); a fragment; a blank, control character, backslash or byte above 0x7E; an escaped
// "/" or "" and a malformed escape in the path; a segment that is "." or ".." before a ";"; an
// IPv6 zone. An entry with a query never matches. The post goes to the normalised URL (the
// default port left out), so what was checked is what is fetched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hosting/SystemInternet.h"
#include "hosting/SystemServerJSON.h"
#include "hosting/SystemServerRPC.h"

// The entries of [ForwardingAllowList] in the catalog's settings file (read on each call; the
// file is small and forwarding is not on the service's hot path).
std::vector<std::string> ForwardingAllowList();
// The normalised form of AUrl when one of AAllowList covers it (see above), else "".
std::string AllowedForwardingTarget(std::string_view AUrl, const std::vector<std::string>& AAllowList);
// Whether one of AAllowList covers AUrl.
bool IsForwardingAllowed(std::string_view AUrl, const std::vector<std::string>& AAllowList);

// The "SSLVersion" URL parameter: "lvSSLv3", "lvSSLv2", "lvSSLv23" or "lvTLSv1", letter case
// ignored and the "lv" optional ("tlsv1" selects lvTLSv1); anything else is lvSSLv3.
TSoapSSLVersion ParseSSLVersionText(std::string_view AText);

class TSoapProxyServer : public TAbstractSoapServer {
 public:
  // Reads "ServiceURL", "SSLVersion" and "soapaction"; content type "text/xml".
  TSoapProxyServer(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse);
  // Refuses a target not on the allow-list (a client error, code 101: a SOAP fault); posts the
  // body to the normalised target; a status outside 200..299 raises the plain exception
  // "SOAP: Error (<code> <status>)." (a fault with the text in its detail); otherwise writes the
  // reply text. A "soapaction" holding a control character is refused unsent
  // (EHttpRequestRefused).
  void Execute() override;
  // The base text and "  |_SOAP ACTION    : <action>".
  std::string FormatErrorText(const std::exception& E) override;

  std::string ServiceURL;
  std::string SoapAction;
  TSoapSSLVersion SSLVersion = lvSSLv3;
};

class TJSONProxyServer : public TJSONServer {
 public:
  // Reads "ServiceURL" and "SSLVersion"; content type "text/plain".
  TJSONProxyServer(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse);
  // Refuses a target not on the allow-list (a client error, code 101); posts the body to the
  // normalised target without a SOAP action; a status outside 200..299 raises the plain exception
  // "JSON: Error (<code> <status>)." (the error object with code -1); otherwise appends the reply
  // text and one carriage return.
  void Execute() override;

  std::string ServiceURL;
  TSoapSSLVersion SSLVersion = lvSSLv3;
};

// Puts both forwarders into the context's server table (rkSoapProxy, rkJSONProxy).
void RegisterForwardingServers(THostContext& AContext);
