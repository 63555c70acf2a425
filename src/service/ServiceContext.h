// The service's context: the host context (application object, server table, filters, web-method
// registries) with what the service's web methods need: the configuration read at start-up, the
// database connector (made by the start event; it knows its SQL dialect, from which each call's
// ACL store is chosen) and the identity client factory. Built once per process by the library's
// start-up entry (service/LibraryStart.cpp); read only, without a lock, once requests are served.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  // TestConnection call, the answer kept for cIdentityReadinessLifetime). The checks run on a
  // thread of their own, one round at a time, and a probe waits for the running round at most
  // until cReadinessBound after it began: a dependency whose check has not answered by then counts
  // as failed, so a hanging database or identity service turns the answer to 503 within the bound
  // instead of holding the probe (and a stale "ready" is never given for a round still running).
  // A failure is logged with its reason when the dependency's state changes.
  std::vector<TReadinessCheck> CheckReadiness() override;
  static constexpr std::chrono::seconds cIdentityReadinessLifetime{5};
  static constexpr std::chrono::seconds cReadinessBound{4};

  TServiceConfiguration Config;
  // A new identity client for one call (the registered client class by default).
  std::function<TISClientPtr()> CreateIdentityClient;

 private:
  // One round of checks, as far as it got: a check that has not answered is empty.
  struct TReadinessRound {
    std::optional<bool> Database, Identity;
  };
  void StartReadinessRound();  // with fReadinessLock held
  void FinishReadinessCheck(std::optional<bool>& AResult, bool AReady);  // a check's thread, at its end
  bool DatabaseAnswers();
  bool IdentityServiceAnswers();
  // tessarin_ready{dependency=...} from the last probe's answer (none before the first probe) and
  // when it was given; a scrape never runs a check.
  void WriteReadinessMetrics(std::string& AOut) const;

  std::unique_ptr<TDatabaseServiceConnector> fConnector;
  std::mutex fReadinessLock;  // guards the round's state below
  std::condition_variable fReadinessDone;
  std::thread fReadinessThreads[2];  // the last round's checks; joined before the next and on destruction
  bool fRoundRunning = false;
  std::chrono::steady_clock::time_point fRoundStartedAt;
  TReadinessRound fRound;
  std::atomic<bool> fDatabaseReady{true};  // the last answers, for the log's change lines
  std::atomic<bool> fIdentityReady{true};
  std::chrono::steady_clock::time_point fIdentityCheckedAt;  // read and written by the identity check only
  bool fIdentityChecked = false;
  std::atomic<int> fLastDatabaseAnswer{-1};  // the last probe's answers: -1 none yet, 0 failed, 1 ready
  std::atomic<int> fLastIdentityAnswer{-1};
  std::atomic<double> fLastAnswerAt{0};  // seconds since the epoch
};
