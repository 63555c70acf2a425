// The context a request is served in: the application object, the server table (which server
// class answers a request kind), the filters every request passes, and the two web-method
// registries (JSON operations, SOAP unit stubs). The composition root (LibraryContext.h) builds
// one per process before the first request and never changes it afterwards: servers and web
// methods receive it by reference and read it without a lock. The service extends it with its
// own parts (service/ServiceContext.h).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosting/HttpRequest.h"
#include "hosting/RequestMetrics.h"
#include "hosting/SystemWebMethod.h"

class THostContext;
class THttpRequest;
class THttpResponse;
class THttpServer;
class TQuapp;
class TServiceDescriptionCache;

// Makes the server of one request (CreateHttpServer<T>).
using TServerFactory = std::unique_ptr<THttpServer> (*)(THostContext&, THttpRequest&, THttpResponse&);
// A filter returns false to end the request's processing.
using THTTPFilterProc = bool (*)(THttpServer& Server, void* UserData);

class THostContext {
 public:
  // AApplication may be given later (SetApplication) by a builder whose application object
  // needs the context; it must be set before the first request.
  explicit THostContext(std::unique_ptr<TQuapp> AApplication = nullptr);
  virtual ~THostContext();
  THostContext(const THostContext&) = delete;
  THostContext& operator=(const THostContext&) = delete;

  TQuapp& Application() const { return *fApplication; }
  void SetApplication(std::unique_ptr<TQuapp> AApplication);

  // Building: a later registration of a kind replaces the earlier one (null: no server for the
  // kind); filters run in registration order.
  void RegisterServerClass(TRequestKind AKind, TServerFactory AFactory);
  TServerFactory ServerClass(TRequestKind AKind) const;
  void RegisterHttpFilter(THTTPFilterProc AFilterProc, void* AUserData);

  // Serving: the server for the request's kind (null when no class answers it), and the filters
  // (false as soon as one refuses).
  std::unique_ptr<THttpServer> CreateServer(THttpRequest& ARequest, THttpResponse& AResponse);
  bool PerformFiltering(THttpServer& AServer) const;

  // One line of the readiness answer: a dependency and whether it answered.
  struct TReadinessCheck {
    std::string Name;
    bool Ready = false;
  };
  // The dependencies the readiness answer ("cls=ready") checks; none in the framework itself.
  virtual std::vector<TReadinessCheck> CheckReadiness() { return {}; }

  // Building: a writer of more metric families (the process's pools, outbound calls) for the
  // exposition ("cls=metrics"), after the request families.
  void AddMetricsWriter(std::function<void(std::string&)> AWriter);
  // Serving: the host's own metric families (SetHostMetricsProc; null: none), written last. May
  // be set while requests run: it returns after any exposition that runs the writer before.
  void SetHostMetricsWriter(std::function<void(std::string&)> AWriter);
  // The whole exposition text: the request families, the build and the process, the writers
  // added while built, the host's families.
  std::string MetricsText();

  TJSONMethods JSONMethods;
  TUnitStubManager StubManager;
  // The interface documents generated from the registries (hosting/ServiceDescription.h): the one
  // part written while requests run; it has a lock of its own.
  TServiceDescriptionCache& Descriptions() const { return *fDescriptions; }
  TRequestMetrics RequestMetrics;

 private:
  struct THTTPFilterInfo {
    THTTPFilterProc FilterProc;
    void* UserData;
  };
  std::unique_ptr<TQuapp> fApplication;
  std::map<TRequestKind, TServerFactory> fServerClasses;
  std::vector<THTTPFilterInfo> fFilters;
  std::unique_ptr<TServiceDescriptionCache> fDescriptions;
  std::vector<std::function<void(std::string&)>> fMetricsWriters;
  std::mutex fHostMetricsLock;  // held while the host's writer runs or changes
  std::function<void(std::string&)> fHostMetricsWriter;
};
