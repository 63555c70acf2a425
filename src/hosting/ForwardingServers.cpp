#include "hosting/ForwardingServers.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <stdexcept>

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemExceptions.h"
#include "hosting/HttpResponse.h"
#include "runtime/IniFile.h"
#include "runtime/StringUtils.h"
#include "runtime/SafeText.h"

namespace {

struct TCurlUrlDeleter {
  void operator()(CURLU* AUrl) const { curl_url_cleanup(AUrl); }
};
using TCurlUrl = std::unique_ptr<CURLU, TCurlUrlDeleter>;

struct TCurlTextDeleter {
  void operator()(char* AText) const { curl_free(AText); }
};

// AUrl parsed by curl (user information refused), or null.
TCurlUrl ParseUrl(const std::string& AUrl, unsigned int AFlags) {
  TCurlUrl url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, AUrl.c_str(), AFlags | CURLU_DISALLOW_USER) != CURLUE_OK)
    return nullptr;
  return url;
}

// One part of a parsed URL, or nothing when the URL has no such part.
std::optional<std::string> UrlPart(CURLU* AUrl, CURLUPart APart, unsigned int AFlags = 0) {
  char* text = nullptr;
  if (curl_url_get(AUrl, APart, &text, AFlags) != CURLUE_OK || text == nullptr) return std::nullopt;
  const std::unique_ptr<char, TCurlTextDeleter> owned(text);
  return std::string(text);
}

// Bytes no target may hold: blanks, control characters, bytes above 0x7E (not URL text), and
// the backslash (some servers read it as "/", after the check).
bool HasForbiddenByte(std::string_view AUrl) {
  return std::any_of(AUrl.begin(), AUrl.end(), [](char AChar) {
    const auto c = static_cast<unsigned char>(AChar);
    return c <= 0x20 || c >= 0x7F || c == '\\';
  });
}

int HexValue(char AChar) {
  if (AChar >= '0' && AChar <= '9') return AChar - '0';
  if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  return -1;
}

bool IsUnreserved(char AChar) {
  return std::isalnum(static_cast<unsigned char>(AChar)) || AChar == '-' || AChar == '.' || AChar == '_' ||
         AChar == '~';
}

// The path with its escapes of unreserved characters decoded, so that "%2e" is the dot the
// server will see; the other escapes stay, in upper-case hex. Nothing for a malformed escape or
// an escaped "/" or "\\" (a server that decodes them would see other segments than were checked).
std::optional<std::string> DecodeUnreserved(std::string_view APath) {
  static constexpr char cHex[] = "0123456789ABCDEF";
  std::string decoded;
  for (size_t i = 0; i < APath.size(); ++i) {
    if (APath[i] != '%') {
      decoded += APath[i];
      continue;
    }
    if (i + 2 >= APath.size()) return std::nullopt;
    const int high = HexValue(APath[i + 1]), low = HexValue(APath[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char c = static_cast<char>(high * 16 + low);
    if (c == '/' || c == '\\') return std::nullopt;
    if (IsUnreserved(c)) {
      decoded += c;
    } else {
      decoded += {'%', cHex[high], cHex[low]};
    }
    i += 2;
  }
  return decoded;
}

// Whether a segment reads as "." or ".." up to a ";" ("..;x" is ".." to some servers).
bool HasDotSegment(std::string_view APath) {
  size_t start = 0;
  while (start <= APath.size()) {
    const size_t end = std::min(APath.find('/', start), APath.size());
    std::string_view segment = APath.substr(start, end - start);
    segment = segment.substr(0, segment.find(';'));
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// A target after normalisation: what decides where a post goes.
struct TTarget {
  std::string Scheme;  // "http" or "https"
  std::string Host;    // lower case
  std::string Port;    // always given, in decimal
  std::string Path;    // from the first "/" on, without dot segments
  std::string Query;   // without the "?"; "" when none

  // scheme://host, with ":port" unless it is the scheme's default.
  std::string Origin() const {
    const bool defaultPort = (Scheme == "http" && Port == "80") || (Scheme == "https" && Port == "443");
    return Scheme + "://" + Host + (defaultPort ? "" : ":" + Port);
  }
  std::string Url() const { return Origin() + Path + (Query.empty() ? "" : "?" + Query); }
};

std::optional<TTarget> NormaliseTarget(std::string_view AUrl) {
  if (AUrl.empty() || HasForbiddenByte(AUrl)) return std::nullopt;
  const TCurlUrl raw = ParseUrl(std::string(AUrl), CURLU_PATH_AS_IS);
  if (!raw) return std::nullopt;
  const std::optional<std::string> scheme = UrlPart(raw.get(), CURLUPART_SCHEME);
  const std::optional<std::string> host = UrlPart(raw.get(), CURLUPART_HOST);
  const std::optional<std::string> port = UrlPart(raw.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::optional<std::string> path = UrlPart(raw.get(), CURLUPART_PATH);
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty() || !port || !path) return std::nullopt;
  if (UrlPart(raw.get(), CURLUPART_FRAGMENT) || UrlPart(raw.get(), CURLUPART_ZONEID)) return std::nullopt;
  const std::optional<std::string> decodedPath = DecodeUnreserved(*path);
  if (!decodedPath) return std::nullopt;

  // Parsed again without CURLU_PATH_AS_IS: curl removes the dot segments the decoding revealed.
  TTarget target{*scheme, LowerCase(*host), *port, {}, UrlPart(raw.get(), CURLUPART_QUERY).value_or("")};
  const TCurlUrl normal = ParseUrl(target.Origin() + *decodedPath, 0);
  std::optional<std::string> normalPath = normal ? UrlPart(normal.get(), CURLUPART_PATH) : std::nullopt;
  if (!normalPath || HasDotSegment(*normalPath)) return std::nullopt;
  target.Path = std::move(*normalPath);
  return target;
}

// Whether the entry covers the target: same scheme, host and port; an entry path ending in "/"
// covers that folder and everything below it, any other entry path that path alone and what lies
// below it ("/ids" covers "/ids" and "/ids/x", not "/idsx").
bool Covers(const TTarget& AEntry, const TTarget& ATarget) {
  if (AEntry.Scheme != ATarget.Scheme || AEntry.Host != ATarget.Host || AEntry.Port != ATarget.Port) return false;
  if (AEntry.Path.ends_with('/')) return ATarget.Path.starts_with(AEntry.Path);
  return ATarget.Path == AEntry.Path || ATarget.Path.starts_with(AEntry.Path + "/");
}

constexpr const char* cForwardingSection = "ForwardingAllowList";

// The URL to post to for the forwarder's "ServiceURL"; refuses one the allow-list does not cover.
std::string CheckedTarget(const std::string& AUrl) {
  std::string target = AllowedForwardingTarget(AUrl, ForwardingAllowList());
  if (target.empty()) RaiseClientError("Forwarding to \"%s\" is not allowed.", {AUrl}, 101, llDebug);
  return target;
}

bool IsSuccessStatus(int ACode) { return ACode >= 200 && ACode <= 299; }

// A target that answered with an error status: a plain exception, as any failure that is not the
// caller's and carries no code of its own.
[[noreturn]] void RaiseTargetFailure(std::string_view AKind, int ACode, const std::string& AStatus) {
  throw std::runtime_error(std::string(AKind) + ": Error (" + std::to_string(ACode) + " " + AStatus + ").");
}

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

std::string AllowedForwardingTarget(std::string_view AUrl, const std::vector<std::string>& AAllowList) {
  const std::optional<TTarget> target = NormaliseTarget(AUrl);
  if (!target) return {};
  for (const std::string& text : AAllowList) {
    const std::optional<TTarget> entry = NormaliseTarget(text);
    if (entry && entry->Query.empty() && Covers(*entry, *target)) return target->Url();
  }
  return {};
}

bool IsForwardingAllowed(std::string_view AUrl, const std::vector<std::string>& AAllowList) {
  return !AllowedForwardingTarget(AUrl, AAllowList).empty();
}

TSoapSSLVersion ParseSSLVersionText(std::string_view AText) {
  if (StartsText("lv", AText)) AText.remove_prefix(2);
  if (SameText(AText, "SSLv2")) return lvSSLv2;
  if (SameText(AText, "SSLv23")) return lvSSLv23;
  if (SameText(AText, "TLSv1")) return lvTLSv1;
  return lvSSLv3;
}

// TSoapProxyServer

TSoapProxyServer::TSoapProxyServer(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse)
    : TAbstractSoapServer(AContext, ARequest, AResponse),
      ServiceURL(ARequest.GetURLParameterValue("ServiceURL")),
      SoapAction(ARequest.GetURLParameterValue("soapaction")),
      SSLVersion(ParseSSLVersionText(ARequest.GetURLParameterValue("SSLVersion"))) {
  AResponse.ContentType = "text/xml";
}

void TSoapProxyServer::Execute() {
  const std::string target = CheckedTarget(ServiceURL);
  std::string status, reply;
  const int code = SendSoapHTTPRequest(target, SoapAction, SSLVersion, status, reply, Request.GetAsText());
  if (!IsSuccessStatus(code)) RaiseTargetFailure("SOAP", code, status);
  WriteXMLToHTTPResponse(reply);
}

std::string TSoapProxyServer::FormatErrorText(const std::exception& E) {
  return TAbstractSoapServer::FormatErrorText(E) + "  |_SOAP ACTION    : " + LogSafeText(SoapAction) + "\r\n";
}

// TJSONProxyServer

TJSONProxyServer::TJSONProxyServer(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse)
    : TJSONServer(AContext, ARequest, AResponse),
      ServiceURL(ARequest.GetURLParameterValue("ServiceURL")),
      SSLVersion(ParseSSLVersionText(ARequest.GetURLParameterValue("SSLVersion"))) {
  AResponse.ContentType = "text/plain";
}

void TJSONProxyServer::Execute() {
  const std::string target = CheckedTarget(ServiceURL);
  std::string status, reply;
  const int code = SendSoapHTTPRequest(target, "", SSLVersion, status, reply, Request.GetAsText());
  if (!IsSuccessStatus(code)) RaiseTargetFailure("JSON", code, status);
  Response.WritelnString(reply);
}

void RegisterForwardingServers(THostContext& AContext) {
  AContext.RegisterServerClass(rkSoapProxy, &CreateHttpServer<TSoapProxyServer>);
  AContext.RegisterServerClass(rkJSONProxy, &CreateHttpServer<TJSONProxyServer>);
}
