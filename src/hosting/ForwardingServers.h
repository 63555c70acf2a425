// The forwarding endpoints: TSoapProxyServer ("cls=spxy") and TJSONProxyServer ("cls=jpxy") post
// the request body unchanged to the URL named by the URL parameter "ServiceURL" and answer with
// the reply. They forward only to targets on the allow-list, the section [ForwardingAllowList]
// of the application's settings file (empty by default: every target is refused):
//
//   [ForwardingAllowList]
//   Identity=http://127.0.0.1:8002/
//   Partner=https://partner.example/soap/
//
// A target is allowed when its scheme, host and port equal an entry's (letter case ignored) and
// its path begins with the entry's path. Only http and https targets are forwarded; a target
// with user information ("user@host") is refused.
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
// Whether AUrl matches one of AAllowList (see above).
bool IsForwardingAllowed(std::string_view AUrl, const std::vector<std::string>& AAllowList);

// The "SSLVersion" URL parameter: "lvSSLv3", "lvSSLv2", "lvSSLv23" or "lvTLSv1", letter case
// ignored and the "lv" optional ("tlsv1" selects lvTLSv1); anything else is lvSSLv3.
TSoapSSLVersion ParseSSLVersionText(std::string_view AText);

class TSoapProxyServer : public TAbstractSoapServer {
 public:
  // Reads "ServiceURL", "SSLVersion" and "soapaction"; content type "text/xml".
  TSoapProxyServer(THttpRequest& ARequest, THttpResponse& AResponse);
  // Refuses a target not on the allow-list (a SOAP fault); posts the body; a status outside
  // 200..299 raises "SOAP: Error (<code> <status>)."; otherwise writes the reply text.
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
  TJSONProxyServer(THttpRequest& ARequest, THttpResponse& AResponse);
  // Refuses a target not on the allow-list (the JSON error object); posts the body without a
  // SOAP action; a status outside 200..299 raises "JSON: Error (<code> <status>)."; otherwise
  // appends the reply text and one carriage return.
  void Execute() override;

  std::string ServiceURL;
  TSoapSSLVersion SSLVersion = lvSSLv3;
};

// Puts both forwarders into the server table (rkSoapProxy, rkJSONProxy).
void RegisterForwardingServers();
