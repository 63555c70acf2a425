// The application object and the request pipeline: TQuapp owns the service's life (start-up,
// run mode, start and shutdown events) and turns one host call into one HTTP response;
// THttpServer is the base of every per-request server; the filter list guards every request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/SystemCatalog.h"
#include "hosting/HostContext.h"
#include "hosting/HttpRequest.h"
#include "hosting/HttpServerImplementation.h"

class THttpResponse;

enum TBrowserCacheStyle { ccNoStore = 0, ccPrivate = 1, ccPublic = 2, ccNoCache = 3 };

// A moment as the HTTP layer keeps it (cache headers, file times); not the framework's TDateTime.
using THttpDateTime = std::chrono::system_clock::time_point;

// Base of every per-request server. Servers are made through CreateHttpServer<T>, which opens
// the thread's context (with the final class's description) before the server's own set-up.
// A server serves in the host context it was made in (Context: read only).
class THttpServer {
 public:
  THttpServer(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse);
  virtual ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  // Validation, filters, the browser cache (304), Execute, cache headers; an exception
  // is logged and answered here, never passed on.
  void ProcessRequest();

  virtual void SetHTTPCacheControlHeaders();
  virtual void Execute() {}
  virtual bool ValidateRequest() { return true; }
  virtual void HandleException(const std::exception& E);
  virtual void LogException(const std::exception& E);
  virtual std::string FormatErrorText(const std::exception& E);
  virtual std::string FormatErrorTextForClient(const std::exception& E);
  virtual int64_t GetProperty_CacheMaxAgeValue();
  virtual THttpDateTime GetProperty_LastModifiedDate();
  virtual TBrowserCacheStyle GetProperty_BrowserCacheStyle();
  virtual void Send304NotModifiedResponse();
  virtual std::string GetContextDescription();
  std::string ClassName() const;
  // The operation the request named, for the metrics ("" when the server has none).
  virtual std::string MetricsOperation() const { return {}; }

  // The error code the request was answered with (-1 for an error without a code); none while
  // it was not answered with an error.
  std::optional<int32_t> FailureCode;

  THostContext& Context;
  THttpRequest& Request;
  THttpResponse& Response;
  const void* CatalogData = nullptr;  // the catalog's description of the requested item; none here

 protected:
  // Runs once the object is complete and its context is open (a subclass's set-up that may
  // raise, such as parsing the body, belongs here).
  virtual void AfterConstruction() {}

 private:
  template <class TServer>
  friend std::unique_ptr<THttpServer> CreateHttpServer(THostContext&, THttpRequest&, THttpResponse&);
  void OpenContext();
  bool ServeDocumentFromCache();
  void SaveDocumentToCache();
  bool BrowserCopyIsFresh();

  bool fContextOpen = false;
};

template <class TServer>
std::unique_ptr<THttpServer> CreateHttpServer(THostContext& AContext, THttpRequest& ARequest,
                                              THttpResponse& AResponse) {
  std::unique_ptr<THttpServer> server = std::make_unique<TServer>(AContext, ARequest, AResponse);
  server->OpenContext();
  server->AfterConstruction();
  return server;
}

class TSerializer;

// Base of the JSON and SOAP servers: web methods read parameters and header values through
// these serializers.
class TCustomObjectServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  virtual TSerializer* GetRequestSerializer() = 0;
  virtual TSerializer* GetResponseSerializer() = 0;
  virtual TSerializer* GetRequestHeaderSerializer() = 0;
  virtual TSerializer* GetResponseHeaderSerializer() = 0;
  // The caller's session identifier as the request carries it ("" when it carries none): the
  // SOAP header element "SessionID", the JSON request object's top-level member "SessionID".
  virtual std::string RequestSessionID() { return {}; }
};

// Raised when no server serves the request's kind.
class TUnknownRequestException : public std::exception {
 public:
  explicit TUnknownRequestException(std::string_view AUrl);
  const char* what() const noexcept override { return fMessage.c_str(); }

 private:
  std::string fMessage;
};

// Refuses a POST whose Content-Length reaches the catalog's limit for its "cls" type: puts
// "Http Error 413 - Request too large" into the host's log data and raises it as a plain
// exception (no code: the JSON error object carries -1, a SOAP fault the text in its detail).
bool CheckAllowPost(THttpServer& Server, void* UserData);

// Text shown to the caller for an exception (the rule of a request without a server).
std::string FormatClientErrorText(const std::exception& E);

// An HTTP date: "Tue, 05 Mar 2019 14:07:09 GMT"; parsing returns false for other forms.
std::string FormatHttpDate(THttpDateTime ATime);
bool ParseHttpDate(std::string_view AText, THttpDateTime& ATime);

class TQuapp {
 public:
  using TNotifyEvent = std::function<void(TQuapp& Sender)>;

  TQuapp();
  virtual ~TQuapp();

  virtual void HandleException(const std::exception& E, THttpRequest& Request, THttpResponse& Response);
  virtual void ReleaseServer(std::unique_ptr<THttpServer> Server);
  virtual std::unique_ptr<THttpServer> GetHttpServer(THostContext& AContext, THttpRequest& Request,
                                                    THttpResponse& Response);
  virtual bool PerformWebForwarding(THttpRequest& Request, THttpResponse& Response, TRequestResult& ARequestResult);
  virtual std::string GetLogDir();
  virtual std::string GetVelderCacheFolder();
  // The host adapter for a host's request context: the Apache adapter over a request record
  // when the catalog says the host is Apache, else the ISAPI adapter over a control block.
  virtual std::unique_ptr<THttpServerImplementation> CreateServerImplementation(void* AContext);
  virtual void OnTerminate();
  virtual void Run();

  // One host call: the request served in AContext (whose application this is).
  TRequestResult ProcessHttpRequest(THostContext& AContext, THttpServerImplementation& AAdapter);
  bool PerformFiltering(THttpServer& Server);
  std::string VelderServerCacheFolder();
  void SetEventHandler(std::string_view EventName, std::string_view HandlerName);
  TRunMode GetProperty_ServerMode();
  std::string GetProperty_ServerName();
  std::string ResolveURL(std::string_view Url);
  // The configuration block for the plug-in host: "name!@~#$value" lines joined by CR LF.
  std::string GetHttpConfPluginBlock();

  bool Started = false;
  std::string fCacheFolder;
  std::string fServerName;
  TRunMode fServerMode = rmUnknown;
  TNotifyEvent fOnStart, fOnShutdown;

 protected:
  // Names under which SetEventHandler finds the application's handlers.
  void RegisterEventHandler(std::string_view HandlerName, TNotifyEvent AHandler);
  void FireStartEvent(std::string_view AModeText);
  void FireShutdownEvent(std::string_view AModeText);

 private:
  void ValidateCacheFolder(const std::string& AFolder, std::string_view AFatalPattern);
  static void AnswerMetrics(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse);
  static void AnswerReadiness(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse);

  std::vector<std::pair<std::string, TNotifyEvent>> fHandlers;
};
