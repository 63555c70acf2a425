/*
 * Turns the URL the host adapter reports into what the pipeline reads: the query becomes an
 * ordered parameter list, the path loses the application's virtual folder, and the request kind
 * comes from "cls" or, when there is none, from whether the path names a known resource. The
 * constructor parses once, and later lookups only read URLParameters and the stored names. Most
 * names are looked up first-to-last, but "tzo" and "thm" are looked up last-to-first. Cookies are
 * split from "HTTP_COOKIE" on first use and then kept.
 */
#include "hosting/HttpRequest.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "catalog/SystemCatalog.h"
#include "hosting/UrlCoding.h"
#include "runtime/FileUtils.h"
#include "runtime/StringUtils.h"

namespace {

struct TRequestKindName {
  std::string_view Cls;  // lower case
  TRequestKind Kind;
};

// RequestKindFromCls lower-cases its input before this linear search, so every key must stay lower
// case, and the array size must match the entry count.
constexpr std::array<TRequestKindName, 23> cRequestKindNames{{
    {"form", rkForm},           {"soap", rkSoap},           {"rep", rkReport},
    {"blob", rkBlob},           {"code", rkScript},         {"res", rkResource},
    {"upl", rkFileUpload},      {"file", rkFile},           {"spxy", rkSoapProxy},
    {"upls3", rkFileUploadS3},  {"dbg", rkDebugConsole},    {"test", rkTestConnection},
    {"json", rkJSON},           {"jpxy", rkJSONProxy},      {"xform", rkExtForm},
    {"xcode", rkExtScript},     {"cpxy", rkScriptProxy},    {"fpxy", rkFormProxy},
    {"upxy", rkFileUploadProxy}, {"wsdl", rkWsdl},          {"openapi", rkOpenAPI},
    {"metrics", rkMetrics},     {"ready", rkReadiness},
}};

constexpr std::string_view cOldVersionMarker = "v2url=1";
constexpr std::string_view cEncodedAmpersand = "%26";

// Length of the folder as URLMatchesVirtualFolder compares it (one leading "/" removed).
size_t VirtualFolderLength(std::string_view AFolder) {
  // Example: "/app" and "app" both give 3, the characters to drop from a path whose own leading
  // "/" is already gone.
  return AFolder.starts_with('/') ? AFolder.size() - 1 : AFolder.size();
}

bool HasExtension(std::string_view AFileName) {
  // True only for a dot in the last path segment: "img/logo.png" is true, while "v1.2/page" and
  // "page" are false.
  size_t dot = AFileName.rfind('.');
  return dot != std::string_view::npos && AFileName.find('/', dot) == std::string_view::npos;
}

// "HTTP_COOKIE" split into entries: leading blanks skipped, split at ";" with the blanks after
// each ";" skipped, entries in double quotes unquoted; a trailing ";" gives an empty entry.
std::vector<std::string> SplitCookies(std::string_view AText) {
  std::vector<std::string> entries;
  // A text of blanks gives no entries. Example: ` a=1; "b=2";` gives "a=1", "b=2" and "". Blanks
  // before a ";" stay in the entry.
  size_t pos = AText.find_first_not_of(' ');
  if (pos == std::string_view::npos) return entries;
  while (true) {
    size_t end = AText.find(';', pos);
    std::string_view entry = AText.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
    entries.emplace_back(entry);
    if (end == std::string_view::npos) break;
    pos = end + 1;
    while (pos < AText.size() && AText[pos] == ' ') ++pos;
  }
  return entries;
}

}  // namespace

TRequestKind RequestKindFromCls(std::string_view ACls) {
  // No key is empty, so an empty "cls" gives rkUnknown; ResolveRequestKind handles the empty case
  // before calling this.
  std::string cls = LowerCase(ACls);
  auto it = std::find_if(cRequestKindNames.begin(), cRequestKindNames.end(),
                         [&cls](const TRequestKindName& AEntry) { return AEntry.Cls == cls; });
  return it == cRequestKindNames.end() ? rkUnknown : it->Kind;
}

TURLParameterList ParseURLParameters(std::string_view AQuery) {
  TURLParameterList parameters;
  size_t pos = 0;
  while (pos < AQuery.size()) {
    size_t end = std::min(AQuery.find('&', pos), AQuery.size());
    std::string_view piece = AQuery.substr(pos, end - pos);
    // Example: "a=1&&b=2" yields only (a,1). Only values are decoded, so "a=1&b&c=x%20y" gives
    // (a,1), (b,"") and (c,"x y").
    if (piece.empty()) break;
    size_t equals = piece.find('=');
    if (equals == std::string_view::npos)
      parameters.push_back({std::string(piece), std::string()});
    else
      parameters.push_back({std::string(piece.substr(0, equals)), decodeURIComponent(piece.substr(equals + 1))});
    pos = end + 1;
  }
  return parameters;
}

bool IsOldVersionURL(std::string_view ARawQuery) {
  size_t at = ARawQuery.find(cOldVersionMarker);
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view before = ARawQuery.substr(0, at);
  bool separatedBefore = before.ends_with('&') || before.ends_with('?') || before.ends_with(cEncodedAmpersand);
  std::string_view after = ARawQuery.substr(at + cOldVersionMarker.size());
  // Example: "a=x%26v2url=1" is old; "a=1&v2url=10" and "xv2url=1" are not. A marker at position 0
  // has no separator before it.
  bool separatedAfter = after.empty() || after.starts_with('&') || after.starts_with(cEncodedAmpersand);
  return separatedBefore && separatedAfter;
}

TURLParameterList ParseRequestQuery(std::string_view ARawQuery) {
  // Decoding first turns "%26" into "&", so "a=x%26v2url=1" splits into (a,x) and (v2url,1);
  // ParseURLParameters then decodes values once more.
  return ParseURLParameters(IsOldVersionURL(ARawQuery) ? decodeURIComponent(ARawQuery) : std::string(ARawQuery));
}

std::string RequestQueryValue(std::string_view ARawQuery, std::string_view AName) {
  for (const TURLParameter& parameter : ParseRequestQuery(ARawQuery))
    if (SameText(parameter.Name, AName)) return parameter.Value;
  return {};
}

std::string EvaluateSpecialUrl(std::string_view AWebsiteDomainName, std::string_view AWebServiceDomainName,
                               std::string_view AUrl) {
  return ReplaceAll(ReplaceAll(AUrl, "$domain", AWebsiteDomainName), "$servicedomain", AWebServiceDomainName);
}

THttpRequest::THttpRequest(THttpServerImplementation& AServerImplementation)
    : ServerImplementation(AServerImplementation) {
  ParseURL();
  Timer.Start();
}

std::string ResolveSpecialUrl(std::string_view AUrl) {
  return EvaluateSpecialUrl(Catalog().WebsiteDomainName, Catalog().WebServiceDomainName, AUrl);
}

void THttpRequest::ParseURL() {
  // ResolveRequestKind reads "cls" from URLParameters and tests fUrlFileName, so both must be
  // filled before it runs.
  URLParameters = ParseRequestQuery(GetProperty_RawQuery());
  ParseFileName(GetProperty_Url());
  // Without a dot, rfind gives npos and the whole name is kept: "docs/a.html" gives "docs/a", and
  // "docs/a" stays as it is.
  fUrlDocumentName = fUrlFileName.substr(0, fUrlFileName.rfind('.'));
  ResolveRequestKind();
  // The page framework is not part of this build: a page is named by its file name.
  if (fRequestKind == rkPage) fUrlPageName = fUrlFileName;
}

// The URL path without "?..." and the leading "/", and without the application's virtual
// folder (the module file name, else the first matching base URL). Notes the base URL.
void THttpRequest::ParseFileName(std::string_view AUrl) {
  std::string_view path = AUrl.substr(0, AUrl.find('?'));
  if (path.starts_with('/')) path.remove_prefix(1);
  TCatalog& catalog = Catalog();
  const std::vector<std::string>& baseURLs = catalog.GetProperty_BaseURLs();
  auto base = std::find_if(baseURLs.begin(), baseURLs.end(),
                           [path](const std::string& AUrl) { return URLMatchesVirtualFolder(path, AUrl); });
  if (base != baseURLs.end()) fBaseURL = *base;

  std::string moduleFileName = catalog.GetProperty_ModuleFileName();
  // The module file name takes precedence, though the matching base URL is still noted above. min
  // guards against a folder longer than the path. Example: a matching base "/app/" on
  // "app/page.html" removes 4 characters and leaves "page.html".
  if (URLMatchesVirtualFolder(path, moduleFileName))
    path.remove_prefix(std::min(path.size(), VirtualFolderLength(moduleFileName)));
  else if (base != baseURLs.end())
    path.remove_prefix(std::min(path.size(), VirtualFolderLength(*base)));
  fUrlFileName = path;
}

void THttpRequest::ResolveRequestKind() {
  // The first "cls" wins. An empty value counts as no "cls". A value that is not in the table
  // gives rkUnknown, with no resource check.
  std::string cls = GetURLParameterValue("cls");
  if (!cls.empty()) {
    fRequestKind = RequestKindFromCls(cls);
    return;
  }
  fRequestKind = rkPage;
  // A path without an extension stays a page, with no catalog or disk lookup.
  if (!HasExtension(fUrlFileName)) return;
  std::string resourceName = fUrlFileName;  // "/" is already the path separator here
  TCatalog& catalog = Catalog();
  // The name counts as a resource when the catalog holds it or a file at that relative path exists
  // under the root directory.
  if (catalog.HasResource(resourceName) ||
      FileExists(IncludeTrailingPathDelimiter(catalog.GetProperty_RootDirectory()) + resourceName))
    fRequestKind = rkResource;
}

const TURLParameter* THttpRequest::GetURLParameterByName(std::string_view AName) const {
  auto it = std::find_if(URLParameters.begin(), URLParameters.end(),
                         [AName](const TURLParameter& AParameter) { return SameText(AParameter.Name, AName); });
  // The pointer refers into the public URLParameters and is valid only while that vector is
  // unchanged.
  return it == URLParameters.end() ? nullptr : &*it;
}

std::string THttpRequest::GetURLParameterValue(std::string_view AName) const {
  const TURLParameter* parameter = GetURLParameterByName(AName);
  return parameter != nullptr ? parameter->Value : std::string();
}

const TURLParameter* THttpRequest::LastURLParameter(std::string_view AName) const {
  // Searching from the end lets a later "tzo" or "thm" override an earlier one.
  auto it = std::find_if(URLParameters.rbegin(), URLParameters.rend(),
                         [AName](const TURLParameter& AParameter) { return SameText(AParameter.Name, AName); });
  return it == URLParameters.rend() ? nullptr : &*it;
}

const std::vector<std::string>& THttpRequest::Cookies() const {
  // Split once. The cache is mutable so const callers can fill it, and later changes to
  // "HTTP_COOKIE" are not seen.
  if (!fCookies) fCookies = SplitCookies(GetProperty_Cookie());
  return *fCookies;
}

std::string THttpRequest::CookieByName(std::string_view AName) const {
  for (const std::string& entry : Cookies()) {
    size_t equals = entry.find('=');
    // Entries without "=" are skipped. The value is everything after the first "=", so "a=b=c"
    // gives "b=c" for "a".
    if (equals != std::string::npos && SameText(std::string_view(entry).substr(0, equals), AName))
      return entry.substr(equals + 1);
  }
  return {};
}

bool THttpRequest::IsLocalHost() const {
  std::string host = GetProperty_Host();
  // Substring match: "localhost:8080" counts. Letter case is ignored only for "localhost".
  return LowerCase(host).find("localhost") != std::string::npos || host.find("127.0.0.1") != std::string::npos;
}

int32_t THttpRequest::GetTimeZoneOffset() const {
  const TURLParameter* parameter = LastURLParameter("tzo");
  return parameter != nullptr ? StrToIntDef(parameter->Value, 0) : 0;
}

std::string THttpRequest::GetThemeName() const {
  const TURLParameter* parameter = LastURLParameter("thm");
  return parameter != nullptr ? parameter->Value : std::string();
}

std::string THttpRequest::GetProperty_Language() const { return GetURLParameterValue("lng"); }

std::string THttpRequest::GetProperty_Locale() const { return GetURLParameterValue("loc"); }

std::string THttpRequest::ResolveURL(std::string_view AUrl) const {
  // The request's own website domain name is used when one was set; otherwise the catalog's is
  // used.
  return EvaluateSpecialUrl(GetProperty_WebsiteDomainName(), Catalog().WebServiceDomainName, AUrl);
}

std::string THttpRequest::GetProperty_WebsiteDomainName() const {
  return fWebsiteDomainName.empty() ? Catalog().WebsiteDomainName : fWebsiteDomainName;
}

bool THttpRequest::GetProperty_Https() const { return GetFieldByName("HTTPS") == "on"; }

std::string THttpRequest::GetProperty_Query() const { return decodeURIComponent(GetProperty_RawQuery()); }

std::string THttpRequest::GetProperty_BoundaryString() const {
  static constexpr std::string_view cBoundary = "boundary=";
  std::string contentType = GetProperty_ContentType();
  // The search runs on a lower-cased copy, but the value is cut from the original, so its case
  // survives. Everything after "boundary=" is taken: "multipart/form-data; boundary=XyZ" gives
  // "--XyZ".
  size_t at = LowerCase(contentType).find(cBoundary);
  return at == std::string::npos ? std::string() : "--" + contentType.substr(at + cBoundary.size());
}
