/*
 * Holds the process-wide hosting state: the application, a service-description cache, a table
 * mapping request kinds to server factories, request filters and metrics writers. Requests are
 * served by looking up a factory for the request's kind, then running the filters over the created
 * server.
 */
#include "hosting/HostContext.h"

#include "hosting/ServiceDescription.h"
#include "hosting/SystemServer.h"
#include "runtime/ProcessMetrics.h"

THostContext::THostContext(std::unique_ptr<TQuapp> AApplication)
    : fApplication(std::move(AApplication)), fDescriptions(std::make_unique<TServiceDescriptionCache>()) {}

THostContext::~THostContext() = default;

void THostContext::SetApplication(std::unique_ptr<TQuapp> AApplication) { fApplication = std::move(AApplication); }

// A second registration for the same kind replaces the earlier factory.
void THostContext::RegisterServerClass(TRequestKind AKind, TServerFactory AFactory) { fServerClasses[AKind] = AFactory; }

void THostContext::RegisterHttpFilter(THTTPFilterProc AFilterProc, void* AUserData) {
  fFilters.push_back({AFilterProc, AUserData});
}

TServerFactory THostContext::ServerClass(TRequestKind AKind) const {
  auto found = fServerClasses.find(AKind);
  return found == fServerClasses.end() ? nullptr : found->second;
}

// Null when no factory is registered for the request's kind.
std::unique_ptr<THttpServer> THostContext::CreateServer(THttpRequest& ARequest, THttpResponse& AResponse) {
  TServerFactory factory = ServerClass(ARequest.GetProperty_RequestKind());
  return factory ? factory(*this, ARequest, AResponse) : nullptr;
}

// Filters run in registration order and stop at the first refusal; with no filters every server
// passes.
bool THostContext::PerformFiltering(THttpServer& AServer) const {
  for (const THTTPFilterInfo& filter : fFilters)
    if (!filter.FilterProc(AServer, filter.UserData)) return false;
  return true;
}

void THostContext::AddMetricsWriter(std::function<void(std::string&)> AWriter) {
  fMetricsWriters.push_back(std::move(AWriter));
}

void THostContext::SetHostMetricsWriter(std::function<void(std::string&)> AWriter) {
  std::lock_guard lock(fHostMetricsLock);
  fHostMetricsWriter = std::move(AWriter);
}

// Host figures come last; holding the lock while they are written makes a concurrent
// SetHostMetricsWriter wait until this exposition ends.
std::string THostContext::MetricsText() {
  std::string text;
  RequestMetrics.Write(*this, text);
  WriteBuildInfo(text);
  WriteProcessMetrics(text);
  for (const auto& writer : fMetricsWriters) writer(text);
  std::lock_guard lock(fHostMetricsLock);
  if (fHostMetricsWriter) fHostMetricsWriter(text);
  return text;
}
