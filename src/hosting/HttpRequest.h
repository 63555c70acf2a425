// One incoming HTTP request as the pipeline sees it: URL, URL parameters, request kind, server
// variables and body, all read through the host adapter. Belongs to one request and one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/HttpServerImplementation.h"
#include "hosting/RequestTimer.h"

class THttpServer;
struct TQuappPlugIn;

// What a request asks for, chosen by the URL parameter "cls".
enum TRequestKind : uint8_t {
  rkUnknown,          // a "cls" value not in the table
  rkForm,             // "form"
  rkSoap,             // "soap"
  rkReport,           // "rep"
  rkBlob,             // "blob"
  rkScript,           // "code"
  rkResource,         // "res", or no "cls" and a known resource file
  rkFileUpload,       // "upl"
  rkFile,             // "file"
  rkSoapProxy,        // "spxy"
  rkFileUploadS3,     // "upls3"
  rkDebugConsole,     // "dbg"
  rkTestConnection,   // "test"
  rkPage,             // no "cls", or an empty one
  rkJSON,             // "json"
  rkJSONProxy,        // "jpxy"
  rkExtForm,          // "xform"
  rkExtScript,        // "xcode"
  rkScriptProxy,      // "cpxy"
  rkFormProxy,        // "fpxy"
  rkFileUploadProxy,  // "upxy"
  rkWsdl,             // "wsdl": the SOAP endpoint's WSDL
  rkOpenAPI,          // "openapi": the JSON endpoint's OpenAPI document
  rkMetrics,          // "metrics": the metrics exposition (allowed client addresses only)
  rkReadiness,        // "ready": whether the database and the identity service answer
};

// The kind a "cls" value names, letter case ignored; rkUnknown when it names none (the empty
// value included: the request decides what a missing "cls" means).
TRequestKind RequestKindFromCls(std::string_view ACls);

struct TURLParameter {
  std::string Name;
  std::string Value;
};
using TURLParameterList = std::vector<TURLParameter>;

// Splits a query string at "&" into parameters in query order. A piece "name=value" gives the
// name as written and the value decoded; a piece without "=" gives an empty value. An empty
// piece ends the list (so a leading "&" or "&&" hides everything after it).
TURLParameterList ParseURLParameters(std::string_view AQuery);

// True for a query of an old client that URL-encoded its whole query: "v2url=1" (first
// occurrence) preceded by "&", "?" or "%26" and followed by nothing, "&" or "%26".
bool IsOldVersionURL(std::string_view ARawQuery);

// The parameters of a raw query as a request reads them: an old client's query is decoded
// whole first.
TURLParameterList ParseRequestQuery(std::string_view ARawQuery);
// The value of the first parameter of that name (letter case ignored) of a raw query, as a
// request reads it; empty when there is none. The post limits are chosen by "cls".
std::string RequestQueryValue(std::string_view ARawQuery, std::string_view AName);

// Replaces every "$domain" by the website domain name, then every "$servicedomain" by the
// web-service domain name.
std::string EvaluateSpecialUrl(std::string_view AWebsiteDomainName, std::string_view AWebServiceDomainName,
                               std::string_view AUrl);
// The same with the catalog's domain names.
std::string ResolveSpecialUrl(std::string_view AUrl);

class THttpRequest {
 public:
  // Reads the URL and its parameters through the adapter (borrowed: it must outlive the
  // request), decides the request kind and starts the timer.
  explicit THttpRequest(THttpServerImplementation& AServerImplementation);
  THttpRequest(const THttpRequest&) = delete;
  THttpRequest& operator=(const THttpRequest&) = delete;

  THttpServer* HTTPServer = nullptr;  // set by the server that processes the request
  TURLParameterList URLParameters;
  TTimer Timer;
  THttpServerImplementation& ServerImplementation;

  // The first parameter of that name (letter case ignored), or null; its value, or empty.
  const TURLParameter* GetURLParameterByName(std::string_view AName) const;
  std::string GetURLParameterValue(std::string_view AName) const;

  std::string GetFieldByName(std::string_view AName) const { return ServerImplementation.GetFieldByName(AName); }
  const std::string& GetAsText() const { return ServerImplementation.GetAsText(); }
  bool HandlePlugin(const TQuappPlugIn& APlugIn, TRequestResult& AResult) const {
    return ServerImplementation.HandlePlugin(APlugIn, AResult);
  }

  // The value of a cookie from "HTTP_COOKIE" (name letter case ignored), or empty.
  std::string CookieByName(std::string_view AName) const;
  // True when the Host names localhost or 127.0.0.1.
  bool IsLocalHost() const;
  // "tzo" as an integer (last occurrence; 0 when absent or not a number), "thm" (last
  // occurrence), "lng" and "loc".
  int32_t GetTimeZoneOffset() const;
  std::string GetThemeName() const;
  std::string GetProperty_Language() const;
  std::string GetProperty_Locale() const;
  std::string ResolveURL(std::string_view AUrl) const;

  TRequestKind GetProperty_RequestKind() const { return fRequestKind; }
  // The URL path without the leading "/" and the application's virtual folder.
  const std::string& GetProperty_UrlFileName() const { return fUrlFileName; }
  // The file name without its extension.
  const std::string& GetProperty_UrlDocumentName() const { return fUrlDocumentName; }
  // For pages: the page the URL names.
  const std::string& GetProperty_UrlPageName() const { return fUrlPageName; }
  // The base URL (of the catalog's list) the request arrived through, or empty.
  const std::string& GetProperty_BaseURL() const { return fBaseURL; }
  std::string GetProperty_WebsiteDomainName() const;
  void SetProperty_WebsiteDomainName(std::string_view AName) { fWebsiteDomainName = AName; }

  // Values read through the adapter; a variable the host does not know reads as empty.
  std::string GetProperty_Url() const { return ServerImplementation.GetProperty_URL(); }
  bool GetProperty_Https() const;
  std::string GetProperty_Protocol() const { return GetFieldByName("SERVER_PROTOCOL"); }
  std::string GetProperty_Query() const;  // decoded
  std::string GetProperty_RawQuery() const { return ServerImplementation.GetProperty_QueryString(); }
  std::string GetProperty_CacheControl() const { return GetFieldByName("HTTP_CACHE_CONTROL"); }
  std::string GetProperty_Date() const { return GetFieldByName("HTTP_DATE"); }
  std::string GetProperty_Accept() const { return GetFieldByName("HTTP_ACCEPT"); }
  std::string GetProperty_From() const { return GetFieldByName("HTTP_FROM"); }
  std::string GetProperty_Host() const { return GetFieldByName("HTTP_HOST"); }
  std::string GetProperty_IfModifiedSince() const { return GetFieldByName("HTTP_IF_MODIFIED_SINCE"); }
  std::string GetProperty_Referer() const { return GetFieldByName("HTTP_REFERER"); }
  std::string GetProperty_XForwardedProto() const { return GetFieldByName("HTTP_X_FORWARDED_PROTO"); }
  std::string GetProperty_UserAgent() const { return GetFieldByName("HTTP_USER_AGENT"); }
  std::string GetProperty_AcceptEncoding() const { return GetFieldByName("HTTP_ACCEPT_ENCODING"); }
  std::string GetProperty_ContentType() const { return GetFieldByName("CONTENT_TYPE"); }
  std::string GetProperty_ContentLength() const { return GetFieldByName("CONTENT_LENGTH"); }
  std::string GetProperty_ContentVersion() const { return GetFieldByName("HTTP_CONTENT_VERSION"); }
  std::string GetProperty_DerivedFrom() const { return GetFieldByName("HTTP_DERIVED_FROM"); }
  std::string GetProperty_Expires() const { return GetFieldByName("HTTP_EXPIRES"); }
  std::string GetProperty_Title() const { return GetFieldByName("HTTP_TITLE"); }
  std::string GetProperty_RemoteAddress() const { return GetFieldByName("REMOTE_ADDR"); }
  std::string GetProperty_RemoteHost() const { return GetFieldByName("REMOTE_HOST"); }
  std::string GetProperty_ScriptName() const { return GetFieldByName("SCRIPT_NAME"); }
  std::string GetProperty_SeverPort() const { return GetFieldByName("SERVER_PORT"); }
  std::string GetProperty_Connection() const { return GetFieldByName("HTTP_CONNECTION"); }
  std::string GetProperty_Cookie() const { return GetFieldByName("HTTP_COOKIE"); }
  std::string GetProperty_Authorization() const { return GetFieldByName("HTTP_AUTHORIZATION"); }
  std::string GetProperty_RequestMethod() const { return ServerImplementation.GetProperty_RequestMethod(); }
  const uint8_t* GetProperty_Buffer() const { return ServerImplementation.GetProperty_Buffer(); }
  uint32_t GetProperty_BufferSize() const { return ServerImplementation.GetProperty_BufferSize(); }
  // "--" and the boundary of a multipart Content-Type, or empty.
  std::string GetProperty_BoundaryString() const;

 private:
  void ParseURL();
  void ParseFileName(std::string_view AUrl);
  void ResolveRequestKind();
  const TURLParameter* LastURLParameter(std::string_view AName) const;
  const std::vector<std::string>& Cookies() const;

  TRequestKind fRequestKind = rkUnknown;
  std::string fUrlFileName;
  std::string fUrlDocumentName;
  std::string fUrlPageName;
  std::string fWebsiteDomainName;
  std::string fBaseURL;
  mutable std::optional<std::vector<std::string>> fCookies;  // "name=value" entries, built on first use
};
