#include "hosting/ForwardingServers.h"

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemExceptions.h"
#include "hosting/HttpResponse.h"
#include "runtime/IniFile.h"
#include "runtime/StringUtils.h"

namespace {

// The parts of an http(s) URL that decide where a post goes.
struct TTarget {
  std::string Origin;  // scheme://host[:port], lower case
  std::string Path;    // from the first "/" on ("" when none)
};

bool SplitTarget(std::string_view AUrl, TTarget& ATarget) {
  const size_t schemeEnd = AUrl.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  const std::string scheme = LowerCase(AUrl.substr(0, schemeEnd));
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = AUrl.substr(schemeEnd + 3);
  const size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  ATarget.Origin = scheme + "://" + LowerCase(authority);
  ATarget.Path = authorityEnd == std::string_view::npos ? std::string() : std::string(rest.substr(authorityEnd));
  return true;
}

constexpr const char* cForwardingSection = "ForwardingAllowList";

void RefuseTarget(const std::string& AUrl) {
  RaiseClientError("Forwarding to \"%s\" is not allowed.", {AUrl}, 101, llDebug);
}

bool IsSuccessStatus(int ACode) { return ACode >= 200 && ACode <= 299; }

}  // namespace

std::vector<std::string> ForwardingAllowList() {
  std::vector<std::string> entries;
  const TIniFile settings(Catalog().GetSettingsFileName());
  for (const auto& [name, value] : settings.ReadSectionValues(cForwardingSection)) {
    std::string entry = Trim(value.empty() ? name : value);
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

bool IsForwardingAllowed(std::string_view AUrl, const std::vector<std::string>& AAllowList) {
  TTarget target;
  if (!SplitTarget(AUrl, target)) return false;
  for (const std::string& entry : AAllowList) {
    TTarget allowed;
    if (SplitTarget(entry, allowed) && allowed.Origin == target.Origin && target.Path.starts_with(allowed.Path))
      return true;
  }
  return false;
}

TSoapSSLVersion ParseSSLVersionText(std::string_view AText) {
  if (StartsText("lv", AText)) AText.remove_prefix(2);
  if (SameText(AText, "SSLv2")) return lvSSLv2;
  if (SameText(AText, "SSLv23")) return lvSSLv23;
  if (SameText(AText, "TLSv1")) return lvTLSv1;
  return lvSSLv3;
}

// TSoapProxyServer

TSoapProxyServer::TSoapProxyServer(THttpRequest& ARequest, THttpResponse& AResponse)
    : TAbstractSoapServer(ARequest, AResponse),
      ServiceURL(ARequest.GetURLParameterValue("ServiceURL")),
      SoapAction(ARequest.GetURLParameterValue("soapaction")),
      SSLVersion(ParseSSLVersionText(ARequest.GetURLParameterValue("SSLVersion"))) {
  AResponse.ContentType = "text/xml";
}

void TSoapProxyServer::Execute() {
  if (!IsForwardingAllowed(ServiceURL, ForwardingAllowList())) RefuseTarget(ServiceURL);
  std::string status, reply;
  const int code = SendSoapHTTPRequest(ServiceURL, SoapAction, SSLVersion, status, reply, Request.GetAsText());
  if (!IsSuccessStatus(code)) RaiseError("SOAP: Error (" + std::to_string(code) + " " + status + ").", 0, llError);
  WriteXMLToHTTPResponse(reply);
}

std::string TSoapProxyServer::FormatErrorText(const std::exception& E) {
  return TAbstractSoapServer::FormatErrorText(E) + "  |_SOAP ACTION    : " + SoapAction + "\r\n";
}

// TJSONProxyServer

TJSONProxyServer::TJSONProxyServer(THttpRequest& ARequest, THttpResponse& AResponse)
    : TJSONServer(ARequest, AResponse),
      ServiceURL(ARequest.GetURLParameterValue("ServiceURL")),
      SSLVersion(ParseSSLVersionText(ARequest.GetURLParameterValue("SSLVersion"))) {
  AResponse.ContentType = "text/plain";
}

void TJSONProxyServer::Execute() {
  if (!IsForwardingAllowed(ServiceURL, ForwardingAllowList())) RefuseTarget(ServiceURL);
  std::string status, reply;
  const int code = SendSoapHTTPRequest(ServiceURL, "", SSLVersion, status, reply, Request.GetAsText());
  if (!IsSuccessStatus(code)) RaiseError("JSON: Error (" + std::to_string(code) + " " + status + ").", 0, llError);
  Response.WritelnString(reply);
}

void RegisterForwardingServers() {
  RegisterServerClass(rkSoapProxy, &CreateHttpServer<TSoapProxyServer>);
  RegisterServerClass(rkJSONProxy, &CreateHttpServer<TJSONProxyServer>);
}
