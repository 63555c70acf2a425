// The service's context: the host context (application object, server table, filters, web-method
// registries) with what the service's web methods need: the configuration read at start-up, the
// database connector (made by the start event; it knows its SQL dialect, from which each call's
// ACL store is chosen) and the identity client factory. Built once per process by the library's
// start-up entry (service/LibraryStart.cpp); read only, without a lock, once requests are served.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hosting/HostContext.h"
#include "identity/vld_ISClient.h"
#include "service/Common.h"

class TDatabaseServiceConnector;

class TServiceContext : public THostContext {
 public:
  TServiceContext();
  ~TServiceContext() override;

  // The context a server of this service serves in (every server of libtessarin.so is made in a
  // TServiceContext).
  static TServiceContext& Of(THostContext& AContext);

  // Null until the start event has made it.
  TDatabaseServiceConnector* Connector() const { return fConnector.get(); }
  void SetConnector(std::unique_ptr<TDatabaseServiceConnector> AConnector);

  // The database (a query on a pooled connection, every time) and the identity service (its
  // TestConnection call, the answer kept for cIdentityReadinessLifetime). A failure is logged
  // with its reason when the dependency's state changes; the answer only names it. While one
  // check runs, other callers get the last answers at once (a hanging dependency holds one
  // worker, not every probe).
  std::vector<TReadinessCheck> CheckReadiness() override;
  static constexpr std::chrono::seconds cIdentityReadinessLifetime{5};

  TServiceConfiguration Config;
  // A new identity client for one call (the registered client class by default).
  std::function<TISClientPtr()> CreateIdentityClient;

 private:
  bool DatabaseAnswers();
  bool IdentityServiceAnswers();

  std::unique_ptr<TDatabaseServiceConnector> fConnector;
  std::mutex fReadinessLock;  // one check at a time; guards the check time below
  std::atomic<bool> fDatabaseReady{true};  // the last answers: given while another check runs
  std::atomic<bool> fIdentityReady{true};
  std::chrono::steady_clock::time_point fIdentityCheckedAt;
  bool fIdentityChecked = false;
};
