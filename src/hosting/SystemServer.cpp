/*
 * Runs a library hosted inside a web server. TQuapp starts it (settings, host kind, cache folders,
 * then OnStart) and stops it (OnShutdown). ProcessHttpRequest wraps each host request in a
 * THttpRequest/THttpResponse pair. It answers test-connection, metrics and readiness requests
 * itself; otherwise it tries web forwarding and plug-ins, and failing those hands the pair to a
 * THttpServer from the host context. THttpServer::ProcessRequest validates, filters, answers 304
 * or executes, sets cache headers, and turns any exception into a log entry, a FailureCode and an
 * error page. Every other request is then composed once, timed into the metrics and may return
 * freed memory.
 */
#include "hosting/SystemServer.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <map>
#include <mutex>
#include <stdexcept>

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLog.h"
#include "hosting/AddressAllowList.h"
#include "hosting/ErrorPage.h"
#include "hosting/HttpResponse.h"
#include "hosting/SystemServerImpApache2.h"
#include "hosting/SystemServerImpISAPI.h"
#include "hosting/UrlCoding.h"
#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"
#include "runtime/SafeText.h"
#include "runtime/StringUtils.h"
#include "runtime/TypeName.h"

namespace {

// The resource file's host kind decides how the host's request is read: as Apache's request
// record for the Apache kind, as an extension control block for any other. A resource file
// written for the other host would have every request misread, so the start stops instead.
// Apache's own functions are in the process exactly when Apache httpd is the program.
void CheckHostKind() {
  // RTLD_DEFAULT searches every symbol already loaded in the process, so a hit means Apache's code
  // is present.
  const bool insideApache = dlsym(RTLD_DEFAULT, "ap_get_server_banner") != nullptr;
  const bool forApache = Catalog().QuappType == xtApachePlugin;
  const std::string resourceFile = "The resource file \"" + Catalog().GetResourceFileName() + "\"";
  // Only the two mismatches raise, both fatal; a matching pair falls through and the start goes
  // on.
  if (insideApache && !forApache)
    RaiseError(resourceFile + " is written for host kind " + std::to_string(int(Catalog().QuappType)) +
                   ", not for Apache (3): give Apache the one written with make_resource_file --host-kind apache-plugin",
               0, llFatal);
  if (!insideApache && forApache)
    RaiseError(resourceFile + " is written for Apache (host kind 3), but this program is not Apache httpd", 0,
               llFatal);
}

// The settings' "Metrics"/"AllowedAddresses": every entry an address or a network; an entry that
// is neither stops the start (it would otherwise shut out the scraper without a word).
void CheckMetricsAllowedAddresses() {
  // Parse puts each entry that is neither an address nor a network into invalid; one such entry is
  // enough to stop the start.
  std::vector<std::string> invalid;
  TAddressAllowList::Parse(Catalog().MetricsAllowedAddresses, &invalid);
  if (!invalid.empty())
    TIniFile::FromText("", Catalog().GetSettingsFileName())
        .RaiseInvalid("Metrics", "AllowedAddresses", Catalog().MetricsAllowedAddresses,
                      "expected addresses and networks (address/prefix length)");
}

constexpr const char* cCRLF = "\r\n";
// Used both as the request's log data and as the exception text in CheckAllowPost.
constexpr std::string_view cRequestTooLarge = "Http Error 413 - Request too large";

// The mode text of the start and shutdown events. A library runs only as rmPlugIn: the
// stand-alone host's modes (master, worker, debug) are not part of this build, and Run refuses them.
constexpr std::string_view cPlugInModeText = "(ServerMode=Plugin)";

// "[Class] message", with the context of a server error on the next line.
std::string DescribeEventFailure(const std::exception& E, bool AWithContext) {
  std::string text = "[" + ExceptionClassName(E) + "] " + E.what();
  // The context line is added only for an EVLDException and only when asked: OnStart failures pass
  // true, OnShutdown failures false.
  if (auto* vld = dynamic_cast<const EVLDException*>(&E); vld && AWithContext) text += cCRLF + vld->Context;
  return text;
}

// SetEventHandler matches these case-insensitively; any other event name is ignored there.
constexpr const char* cKnownEvents[] = {"OnStart",           "OnShutdown",           "OnPrintHTML",
                                        "OnPrintHTMLHeader", "OnPrintHTMLBodyStart", "OnPrintHTMLBodyEnd",
                                        "OnPrintLoadingMessage", "OnBeforeUploadFinalize"};

}  // namespace

// ================================================================ THttpServer

THttpServer::THttpServer(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse)
    : Context(AContext), Request(ARequest), Response(AResponse) {}

THttpServer::~THttpServer() {
  // Finalize runs only when OpenContext ran, so each Initialize on the context stack is paired
  // with exactly one Finalize.
  if (fContextOpen) ContextStack().Finalize();
}

void THttpServer::OpenContext() {
  ContextStack().Initialize(GetContextDescription());
  fContextOpen = true;
}

std::string THttpServer::ClassName() const { return DemangledTypeName(typeid(*this)); }

std::string THttpServer::GetContextDescription() { return "HttpServer " + ClassName() + " context"; }

void THttpServer::ProcessRequest() {
  // Request and response point back to this server while it runs; ProcessHttpRequest clears the
  // request's pointer when the server is gone.
  Request.HTTPServer = this;
  Response.HTTPServer = this;
  try {
    try {
      // Filtering is skipped when validation fails; either false result leaves the response as
      // those calls made it.
      if (ValidateRequest() && Context.PerformFiltering(*this)) {
        if (BrowserCopyIsFresh()) {
          Send304NotModifiedResponse();
        } else {
          Execute();
        }
      }
    } catch (...) {
      // Cache headers are set on the failure path too, before the rethrow; the outer handlers do
      // not set them again.
      SetHTTPCacheControlHeaders();
      throw;
    }
    SetHTTPCacheControlHeaders();
  } catch (const std::exception& E) {
    const auto* withCode = dynamic_cast<const EExceptionWithCode*>(&E);
    // An EExceptionWithCode gives its own ErrorCode; any other std::exception gives -1.
    FailureCode = withCode ? withCode->ErrorCode : -1;
    LogException(E);
    HandleException(E);
  } catch (...) {
    // A non-std exception is wrapped so logging and the error page take one path; FailureCode is
    // whatever code this wrapper carries.
    EVLDException unknown("Unknown exception", "", 0, llError);
    FailureCode = unknown.ErrorCode;
    LogException(unknown);
    HandleException(unknown);
  }
}

// Fresh only when the style stores, If-Modified-Since parses and the last-modified time is not
// after it. With the base style ccNoStore this always returns false.
bool THttpServer::BrowserCopyIsFresh() {
  if (GetProperty_BrowserCacheStyle() == ccNoStore) return false;
  std::string since = Request.GetProperty_IfModifiedSince();
  THttpDateTime sinceTime;
  if (since.empty() || !ParseHttpDate(since, sinceTime)) return false;
  return GetProperty_LastModifiedDate() <= sinceTime;
}

void THttpServer::SetHTTPCacheControlHeaders() {
  // Last-Modified is skipped when an ETag header is already present.
  if (Response.GetHeader("ETag").empty()) Response.AddHeader("Last-Modified", FormatHttpDate(GetProperty_LastModifiedDate()));
  switch (GetProperty_BrowserCacheStyle()) {
    case ccNoStore: Response.AddHeader("Cache-Control", "no-store"); break;
    case ccPrivate: Response.AddHeader("Cache-Control", "private, max-age=" + std::to_string(GetProperty_CacheMaxAgeValue())); break;
    case ccPublic: Response.AddHeader("Cache-Control", "public , max-age=" + std::to_string(GetProperty_CacheMaxAgeValue())); break;
    case ccNoCache: Response.AddHeader("Cache-Control", "no-cache, must-revalidate"); break;
  }
}

void THttpServer::HandleException(const std::exception& E) {
  WriteErrorPage(Response, FormatErrorTextForClient(E), Request.GetProperty_Url());
}

// The log text: message, URL and query pass through LogSafeText. The query is decoded only after
// its session parts are removed.
std::string THttpServer::FormatErrorText(const std::exception& E) {
  return ClassName() + " exception details:" + cCRLF +
         "  |_CLASS: " + ExceptionClassName(E) + cCRLF +
         "  |_MESSAGE: " + LogSafeText(E.what()) + cCRLF +
         "  |_URL: " + LogSafeText(Request.GetProperty_Url()) + cCRLF +
         "  |_QUERY: " + LogSafeText(decodeURIComponent(QueryWithoutSessions(Request.GetProperty_RawQuery()))) + cCRLF;
}

std::string THttpServer::FormatErrorTextForClient(const std::exception& E) {
  return FormatClientErrorText(E);
}

void THttpServer::LogException(const std::exception& E) {
  std::string text = FormatErrorText(E);
  TLogLevel level = llError;
  // An EVLDException gives its level and its context; an EVLDClientException gives only its level;
  // anything else logs at llError.
  if (auto* vld = dynamic_cast<const EVLDException*>(&E)) {
    level = vld->LogLevel;
    text += vld->Context;
  } else if (auto* client = dynamic_cast<const EVLDClientException*>(&E)) {
    level = client->LogLevel;
  }
  // llOff logs nothing, and llAll and llDebug both go to Debug; every other level goes to DoLog.
  switch (level) {
    case llOff: break;
    case llAll:
    case llDebug: Logger().Debug(text); break;
    default: Logger().DoLog(level, text, ""); break;
  }
}

int64_t THttpServer::GetProperty_CacheMaxAgeValue() {
  TBrowserCacheStyle style = GetProperty_BrowserCacheStyle();
  // For ccPrivate and ccPublic the value is 0. For the other styles it is a fifth of the seconds
  // since the last-modified time, rounded, so 100 s gives 20; a time in the future gives 0.
  if (style == ccPrivate || style == ccPublic) return 0;
  auto now = std::chrono::system_clock::now();
  double age = std::chrono::duration<double>(now - GetProperty_LastModifiedDate()).count();
  return age < 0 ? 0 : std::llround(age / 5);
}

// The base server's content counts as modified now, read afresh on each call.
THttpDateTime THttpServer::GetProperty_LastModifiedDate() { return std::chrono::system_clock::now(); }

TBrowserCacheStyle THttpServer::GetProperty_BrowserCacheStyle() {
  return ccNoStore;  // no server of this service carries catalog data with a style of its own
}

void THttpServer::Send304NotModifiedResponse() { Response.SetProperty_StatusCode(304); }

// ================================================================ errors, filters, tables

TUnknownRequestException::TUnknownRequestException(std::string_view AUrl)
    : fMessage("The resource you are looking for could have been removed, had its name changed, or is temporarily "
               "unavailable. Resource URL:" + std::string(AUrl)) {}

std::string FormatClientErrorText(const std::exception& E) {
  auto* vld = dynamic_cast<const EVLDException*>(&E);
  if (!vld) return E.what();
  // A non-empty UserMessage wins over Message; an exception not of that class shows its what()
  // text.
  return vld->UserMessage.empty() ? vld->Message : vld->UserMessage;
}

bool CheckAllowPost(THttpServer& Server, void* /*UserData*/) {
  THttpRequest& request = Server.Request;
  // Only POST is limited. The size is -1 when Content-Length is missing or not a number, and the
  // limit is looked up by the "cls" URL parameter.
  if (!SameText(request.GetProperty_RequestMethod(), "POST")) return true;
  std::string requestType = request.GetURLParameterValue("cls");
  int64_t requestSize = TryStrToInt(request.GetProperty_ContentLength()).value_or(-1);
  if (Catalog().PostLimits.CanAccept(requestType, requestSize)) return true;
  request.ServerImplementation.SetProperty_LogData(cRequestTooLarge);
  throw std::runtime_error(std::string(cRequestTooLarge));  // no code: the caller sees -1
}

std::string FormatHttpDate(THttpDateTime ATime) {
  // English names are fixed here so the header does not depend on the locale; gmtime_r gives UTC.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t seconds = std::chrono::system_clock::to_time_t(ATime);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[40];
  // The longest output is 29 characters, so the 40-byte buffer holds it.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

bool ParseHttpDate(std::string_view AText, THttpDateTime& ATime) {
  std::tm utc{};
  std::string text(AText);
  // Only this one form is accepted, and the whole text must be used up; any other form returns
  // false, so the browser copy counts as not fresh.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  if (!end || *end != '\0') return false;
  // timegm reads the fields as UTC, matching the GMT suffix.
  ATime = std::chrono::system_clock::from_time_t(timegm(&utc));
  return true;
}

// ================================================================ TQuapp

TQuapp::TQuapp() = default;
TQuapp::~TQuapp() = default;

TRunMode TQuapp::GetProperty_ServerMode() {
  // A library is always hosted by a web server or the plug-in host; the stand-alone host's
  // command-line modes do not exist in this build.
  if (fServerMode == rmUnknown) fServerMode = rmPlugIn;
  return fServerMode;
}

std::string TQuapp::GetProperty_ServerName() {
  // An empty fServerName falls back to the catalog's application name.
  return fServerName.empty() ? Catalog().GetProperty_ApplicationName() : fServerName;
}

std::string TQuapp::ResolveURL(std::string_view Url) { return ResolveSpecialUrl(Url); }

std::string TQuapp::GetLogDir() { return GetLogFilesPath(); }

std::string TQuapp::GetVelderCacheFolder() {
  // Order: a set folder, then a custom directory, then "_<name>Cache" under the root, so name
  // "Shop" gives "<root>/_ShopCache".
  if (!fCacheFolder.empty()) return fCacheFolder;
  if (std::string custom = GetCustomCacheDirectory(); !custom.empty()) return custom;
  return IncludeTrailingPathDelimiter(Catalog().GetProperty_RootDirectory()) + "_" +
         Catalog().GetProperty_ApplicationName() + "Cache";
}

std::string TQuapp::VelderServerCacheFolder() {
  // Each quapp gets its own subfolder named by its GUID, ending in a path delimiter.
  return IncludeTrailingPathDelimiter(GetVelderCacheFolder()) + Catalog().QuappGUID + cPathDelimiter;
}

std::unique_ptr<THttpServerImplementation> TQuapp::CreateServerImplementation(void* AContext) {
  if (!AContext) RaiseError("The host passed no request context", 0, llError);
  // The cast matches the host only because CheckHostKind stopped the start when kind and host
  // disagree.
  if (Catalog().QuappType == xtApachePlugin)
    return std::make_unique<TApache2ServerImplementation>(*static_cast<request_rec*>(AContext));
  return std::make_unique<TISAPIServerImplementation>(*static_cast<TExtensionControlBlock*>(AContext));
}

void TQuapp::RegisterEventHandler(std::string_view HandlerName, TNotifyEvent AHandler) {
  // Duplicates are kept; SetEventHandler takes the first one whose name matches.
  fHandlers.emplace_back(std::string(HandlerName), std::move(AHandler));
}

void TQuapp::SetEventHandler(std::string_view EventName, std::string_view HandlerName) {
  const char* const* known = std::find_if(std::begin(cKnownEvents), std::end(cKnownEvents),
                                          [&](const char* AName) { return SameText(AName, EventName); });
  if (known == std::end(cKnownEvents)) return;
  // When no registered handler has that name, handler stays empty and the assignment below clears
  // any earlier OnStart or OnShutdown.
  TNotifyEvent handler;
  for (const auto& [name, registered] : fHandlers)
    if (SameText(name, HandlerName)) {
      handler = registered;
      break;
    }
  if (SameText(EventName, "OnStart")) fOnStart = handler;
  else if (SameText(EventName, "OnShutdown")) fOnShutdown = handler;
  // The page events are known names with no page to call them here: accepted and not kept.
}

void TQuapp::ValidateCacheFolder(const std::string& AFolder, std::string_view AFatalPattern) {
  // An existing folder passes; otherwise it is created with its parents, and only a failed
  // creation ends the start.
  if (DirectoryExists(AFolder) || ForceDirectories(AFolder)) return;
  std::string text = Format(AFatalPattern, {AFolder});
  Logger().Fatal(text);
  RaiseError(text, 0, llFatal);  // start-up fails; the host sees it
}

void TQuapp::Run() {
  // Catalog().Initialize must come before the checks, since they read its settings. OnStart runs
  // last, after host kind and both cache folders are confirmed.
  Started = true;
  RemoveOldLogFiles();
  Logger().Info("Quapp Starting...");
  Catalog().Initialize(GetProperty_ServerMode());
  CheckMetricsAllowedAddresses();
  CheckHostKind();
  ValidateCacheFolder(GetVelderCacheFolder(), "Cannot create the cache folder (%s)!");
  ValidateCacheFolder(VelderServerCacheFolder(), "Cannot create the server cache folder (%s)!");
  Logger().Info("Server cache validated");
  // GetProperty_ServerMode turns rmUnknown into rmPlugIn, so this raises only when fServerMode was
  // set to another mode.
  if (GetProperty_ServerMode() != rmPlugIn)
    RaiseError("Run mode %d needs the stand-alone host, which is not part of this build", {int(fServerMode)}, 0,
               llFatal);
  FireStartEvent(cPlugInModeText);
}

void TQuapp::FireStartEvent(std::string_view AModeText) {
  // An OnStart failure is logged as fatal with its context and rethrown, so Run fails.
  if (!fOnStart) return;
  Logger().Info("Calling OnStart event handler " + std::string(AModeText));
  try {
    fOnStart(*this);
  } catch (const std::exception& E) {
    Logger().Fatal("Error occurred in OnStart event " + std::string(AModeText) + ":" + cCRLF +
                   DescribeEventFailure(E, true));
    throw;
  }
  Logger().Info("OnStart event completed  " + std::string(AModeText));
}

void TQuapp::FireShutdownEvent(std::string_view AModeText) {
  // Unlike OnStart, a failure here is logged as an error without context, then rethrown to the
  // caller of OnTerminate.
  if (!fOnShutdown) return;
  Logger().Info("Calling OnShutDown event hander " + std::string(AModeText));
  try {
    fOnShutdown(*this);
  } catch (const std::exception& E) {
    Logger().Error("Error occurred in OnShutDown event " + std::string(AModeText) + ":" + cCRLF +
                   DescribeEventFailure(E, false));
    throw;
  }
  Logger().Info("OnShutDown event completed " + std::string(AModeText));
}

void TQuapp::OnTerminate() {
  Logger().Info("Unloading Quapp...");
  if (GetProperty_ServerMode() == rmPlugIn) FireShutdownEvent(cPlugInModeText);
  Logger().Info("Quapp Shutdown Completed.");
}

bool TQuapp::PerformFiltering(THttpServer& Server) { return Server.Context.PerformFiltering(Server); }

std::unique_ptr<THttpServer> TQuapp::GetHttpServer(THostContext& AContext, THttpRequest& Request,
                                                   THttpResponse& Response) {
  return AContext.CreateServer(Request, Response);
}

// Destroying the server closes its context on the stack when it opened one.
void TQuapp::ReleaseServer(std::unique_ptr<THttpServer> Server) { Server.reset(); }

bool TQuapp::PerformWebForwarding(THttpRequest& Request, THttpResponse& Response, TRequestResult& ARequestResult) {
  std::string host = Request.GetProperty_Host();
  // The port is cut off: "host:8080" becomes "host"; a Host without a colon stays whole.
  host = host.substr(0, host.find(':'));
  if (std::string target = Catalog().FindWebForwarding(host); !target.empty()) {
    Response.AddHeader("location", target);
    // A forwarded host gets a 302 to its target and no server runs.
    Response.SetProperty_StatusCode(302);
    ARequestResult = rrOK;
    return true;
  }
  const TQuappPlugIn* plugIn = Catalog().FindPlugIn(host, Request.GetProperty_Url());
  if (!plugIn) return false;
  // True from HandlePlugin means this response must not be sent; false gives 404. Either way the
  // request counts as handled.
  if (Request.HandlePlugin(*plugIn, ARequestResult))
    Response.DoNotRespond = true;
  else
    Response.SetProperty_StatusCode(404);
  return true;
}

// The error page of a request that no server handled (a server answers its own exceptions).
void TQuapp::HandleException(const std::exception& E, THttpRequest& Request, THttpResponse& Response) {
  WriteErrorPage(Response, FormatClientErrorText(E), Request.GetProperty_Url());
}

namespace {

TMetricsEndpoint MetricsEndpoint(TRequestKind AKind) {
  if (AKind == rkJSON) return meJSON;
  if (AKind == rkSoap) return meSOAP;
  return meOther;
}

// The allocator keeps what a large body's documents freed in its arenas (one per thread, up to
// eight per core), where it stays resident until the same arena needs it again: after a post of
// cTrimAfterBody bytes or more to an endpoint that parses its body, it is given back.
void ReturnFreedMemoryAfterLargeBody(THttpRequest& ARequest) {
  // 512 KiB, 524288 bytes. A missing or unreadable Content-Length counts as 0, so there is no
  // trim.
  constexpr int64_t cTrimAfterBody = int64_t{512} << 10;
  const TRequestKind kind = ARequest.GetProperty_RequestKind();
  if (kind != rkJSON && kind != rkSoap) return;
  if (TryStrToInt(ARequest.GetProperty_ContentLength()).value_or(0) < cTrimAfterBody) return;
#ifdef __GLIBC__
  // Only glibc has malloc_trim; elsewhere nothing is given back.
  malloc_trim(0);
#endif
}

}  // namespace

TRequestResult TQuapp::ProcessHttpRequest(THostContext& AContext, THttpServerImplementation& AAdapter) {
  TRequestResult result = rrOK;
  THttpRequest request(AAdapter);
  THttpResponse response(AAdapter);
  // These three kinds return before the timer starts, so they are never recorded in the request
  // metrics.
  switch (request.GetProperty_RequestKind()) {
    case rkTestConnection:
      response.HeadersOnly = true;
      response.ComposeResponse(&request);
      return rrOK;
    case rkMetrics: AnswerMetrics(AContext, request, response); return rrOK;
    case rkReadiness: AnswerReadiness(AContext, request, response); return rrOK;
    default: break;
  }
  const auto start = std::chrono::steady_clock::now();
  std::string operation;
  // Stays empty when forwarding or a plug-in handled the request; set from the server or to -1 on
  // failure.
  std::optional<int32_t> failureCode;
  try {
    if (!PerformWebForwarding(request, response, result)) {
      std::unique_ptr<THttpServer> server = GetHttpServer(AContext, request, response);
      if (!server) throw TUnknownRequestException(request.GetProperty_Url());
      server->ProcessRequest();
      // Read before ReleaseServer destroys the server.
      operation = server->MetricsOperation();
      failureCode = server->FailureCode;
      ReleaseServer(std::move(server));
    }
  } catch (const std::exception& E) {
    // Unwinding has already destroyed the server held in the try block, so the stored pointer
    // would dangle.
    request.HTTPServer = nullptr;  // the server is gone; answer with the base rule
    failureCode = -1;
    HandleException(E, request, response);
  } catch (...) {
    request.HTTPServer = nullptr;
    failureCode = -1;
    HandleException(EVLDException("Unknown exception", "", 0, llError), request, response);
  }
  // Every path but the early returns composes exactly once here, after any error page was written.
  response.ComposeResponse(&request);
  AContext.RequestMetrics.Record(AContext, MetricsEndpoint(request.GetProperty_RequestKind()), operation, failureCode,
                                 std::chrono::steady_clock::now() - start);
  ReturnFreedMemoryAfterLargeBody(request);
  return result;
}

// The metrics exposition, to the client addresses the settings allow; 403 and nothing else to
// the others.
void TQuapp::AnswerMetrics(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse) {
  AResponse.BlockCompression = true;
  // The allow list is parsed from the settings on each request; start-up has already refused
  // invalid entries.
  if (!TAddressAllowList::Parse(Catalog().MetricsAllowedAddresses).Allows(ARequest.GetProperty_RemoteAddress())) {
    AResponse.SetProperty_StatusCode(403);
    AResponse.HeadersOnly = true;
  } else {
    AResponse.ContentType = "text/plain; version=0.0.4; charset=utf-8";
    AResponse.AddHeader("Cache-Control", "no-store");
    AResponse.WriteString(AContext.MetricsText());
  }
  AResponse.ComposeResponse(&ARequest);
}

// Readiness: one line per dependency ("database: ok", "identity service: failed"), 200 when
// every one answered, else 503.
void TQuapp::AnswerReadiness(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse) {
  std::string text;
  bool ready = true;
  // An empty check list leaves ready true and gives 200. One failed check of two gives "not ready"
  // and 503.
  for (const THostContext::TReadinessCheck& check : AContext.CheckReadiness()) {
    text += check.Name + (check.Ready ? ": ok\n" : ": failed\n");
    ready = ready && check.Ready;
  }
  text += ready ? "ready\n" : "not ready\n";
  AResponse.SetProperty_StatusCode(ready ? 200 : 503);
  AResponse.ContentType = "text/plain; charset=utf-8";
  AResponse.AddHeader("Cache-Control", "no-store");
  AResponse.BlockCompression = true;
  AResponse.WriteString(text);
  AResponse.ComposeResponse(&ARequest);
}

std::string TQuapp::GetHttpConfPluginBlock() {
  // Each line is its name, this separator, then its value.
  const std::string separator = "!@~#$";
  std::string root = std::filesystem::absolute(Catalog().GetProperty_RootDirectory()).string();
  std::vector<std::pair<std::string, std::string>> lines = {
      {"<Directory", "\"" + root + "\">"},
      {"    Options", "MultiViews"},
      {"    AllowOverride", "None"},
      {"    Order", "allow,deny"},
      {"    Allow", "from all"},
      {"    DirectoryIndex", "\"_" + Catalog().GetProperty_ApplicationName() + "Cache/Index.htm\""},
      {"    SetHandler", "isapi-isa"},
      {"</Directory>", ""},
  };
  std::string block;
  // Lines are joined by CRLF with none after the last; "</Directory>" ends with the separator and
  // an empty value.
  for (const auto& [name, value] : lines) {
    if (!block.empty()) block += cCRLF;
    block += name + separator + value;
  }
  return block;
}
