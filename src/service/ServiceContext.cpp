/*
 * Builds the service context's metrics and its readiness probe. The constructor registers four
 * metrics writers: the connection pool, the identity metrics, the store metrics and the last
 * readiness answers. CheckReadiness starts a round of two checks on their own threads when none is
 * running, then waits at most until cReadinessBound after the round began. Each thread reports
 * through FinishReadinessCheck under fReadinessLock, and the second to report ends the round and
 * wakes the waiting probes. NoteReadiness logs a dependency only when its state changes. The
 * destructor joins the last round's threads.
 */
#include "service/ServiceContext.h"

#include "acl/StoreMetrics.h"
#include "database/SystemConnectors.h"
#include "database/ZDbcPooled.h"
#include "diagnostics/SystemLog.h"
#include "hosting/SystemServer.h"
#include "identity/IdentityMetrics.h"

namespace {

// Takes one snapshot of the statistics, so all six samples describe the same moment.
void WritePoolMetrics(std::string& AOut) {
  const TZConnectionPool::TStatistics statistics = ConnectionPool().Statistics();
  auto gauge = [&AOut](std::string_view AName, std::string_view AHelp, double AValue) {
    WriteMetricHeader(AOut, AName, "gauge", AHelp);
    WriteMetricSample(AOut, AName, "", AValue);
  };
  auto counter = [&AOut](std::string_view AName, std::string_view AHelp, double AValue) {
    WriteMetricHeader(AOut, AName, "counter", AHelp);
    WriteMetricSample(AOut, AName, "", AValue);
  };
  gauge("tessarin_db_pool_connections", "Database connections the pool holds, in use or idle.",
        static_cast<double>(statistics.Size));
  gauge("tessarin_db_pool_connections_in_use", "Database connections handed out.", static_cast<double>(statistics.InUse));
  gauge("tessarin_db_pool_connections_max", "The most connections the pool opens.",
        static_cast<double>(statistics.MaxConnections));
  counter("tessarin_db_pool_waits_total", "Acquisitions that waited for a free connection.",
          static_cast<double>(statistics.Waits));
  // Nanoseconds become seconds: for example, 2,500,000,000 ns of waiting is written as 2.5.
  counter("tessarin_db_pool_wait_seconds_total", "Time spent waiting for a free connection.",
          static_cast<double>(statistics.WaitNanoseconds) / 1e9);
  counter("tessarin_db_pool_wait_timeouts_total", "Waits for a connection that ended without one.",
          static_cast<double>(statistics.WaitTimeouts));
}

// Logs a dependency's failure (with its reason) or its return, once per change.
void NoteReadiness(std::atomic<bool>& AWasReady, bool ANowReady, std::string_view AName, const std::string& AReason) {
  // exchange stores the new state and returns the old one, so an unchanged state logs nothing.
  // Both flags start true: a first success is silent and a first failure warns.
  if (AWasReady.exchange(ANowReady) == ANowReady) return;
  if (ANowReady)
    Logger().Info("Readiness: the " + std::string(AName) + " answers again");
  else
    Logger().Warn("Readiness: the " + std::string(AName) + " does not answer: " + AReason);
}

}  // namespace

// The metrics writer for readiness captures this, so it reads this context's atomics on every
// scrape.
TServiceContext::TServiceContext() : CreateIdentityClient([] { return CreateISClient(nullptr); }) {
  AddMetricsWriter(WritePoolMetrics);
  AddMetricsWriter(WriteIdentityMetrics);
  AddMetricsWriter(WriteStoreMetrics);
  AddMetricsWriter([this](std::string& AOut) { WriteReadinessMetrics(AOut); });
}

void TServiceContext::WriteReadinessMetrics(std::string& AOut) const {
  const int database = fLastDatabaseAnswer.load(std::memory_order_relaxed);
  const int identity = fLastIdentityAnswer.load(std::memory_order_relaxed);
  // A probe stores the database answer before the identity answer. Checking both skips a scrape
  // that falls between the two stores of the first probe.
  if (database < 0 || identity < 0) return;
  WriteMetricHeader(AOut, "tessarin_ready", "gauge",
                    "Whether a dependency answered the last readiness probe (cls=ready): 1 ready, 0 not.");
  WriteMetricSample(AOut, "tessarin_ready", "dependency=\"database\"", database);
  WriteMetricSample(AOut, "tessarin_ready", "dependency=\"identity\"", identity);
  WriteMetricHeader(AOut, "tessarin_ready_last_probe_timestamp_seconds", "gauge",
                    "When the last readiness probe was answered, in seconds since the epoch.");
  WriteMetricSample(AOut, "tessarin_ready_last_probe_timestamp_seconds", "", fLastAnswerAt.load(std::memory_order_relaxed));
}

// A round still running holds the connector and the identity client factory: it ends before they go
// (a hanging dependency ends with its own time-out).
TServiceContext::~TServiceContext() {
  for (std::thread& check : fReadinessThreads)
    if (check.joinable()) check.join();
}

// The cast is unchecked: passing a host context that is not a TServiceContext is undefined
// behaviour.
TServiceContext& TServiceContext::Of(THostContext& AContext) { return static_cast<TServiceContext&>(AContext); }

void TServiceContext::SetConnector(std::unique_ptr<TDatabaseServiceConnector> AConnector) {
  // Replacing the connector destroys the previous one here.
  fConnector = std::move(AConnector);
}

std::vector<THostContext::TReadinessCheck> TServiceContext::CheckReadiness() {
  std::unique_lock lock(fReadinessLock);
  // A probe that arrives while a round runs joins that round, so concurrent probes share one pair
  // of checks.
  if (!fRoundRunning) StartReadinessRound();
  // The deadline counts from the round's start, not from this probe. With cReadinessBound at 4 s,
  // a probe joining a round begun 3 s earlier waits at most 1 s.
  const auto deadline = fRoundStartedAt + cReadinessBound;
  // If the deadline has already passed, this returns at once. While a check hangs, every later
  // probe answers immediately with that dependency failed.
  fReadinessDone.wait_until(lock, deadline, [this] { return !fRoundRunning; });
  // The round is copied under the lock because the checks' threads may still write it after the
  // unlock.
  const TReadinessRound round = fRound;
  const bool finished = !fRoundRunning;
  lock.unlock();
  // An empty result here is a check that did not answer, logged with the reason "no answer within
  // 4 s". A check that answered has already logged itself.
  if (!finished) {
    const std::string reason = "no answer within " + std::to_string(cReadinessBound.count()) + " s";
    if (!round.Database) NoteReadiness(fDatabaseReady, false, "database", reason);
    if (!round.Identity) NoteReadiness(fIdentityReady, false, "identity service", reason);
  }
  // value_or(false) turns an unanswered check into 0 in the metrics.
  fLastDatabaseAnswer.store(round.Database.value_or(false) ? 1 : 0, std::memory_order_relaxed);
  fLastIdentityAnswer.store(round.Identity.value_or(false) ? 1 : 0, std::memory_order_relaxed);
  fLastAnswerAt.store(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
                      std::memory_order_relaxed);
  return {{"database", round.Database.value_or(false)}, {"identity service", round.Identity.value_or(false)}};
}

void TServiceContext::StartReadinessRound() {
  // The round has ended, so both threads have passed FinishReadinessCheck and no longer take the
  // lock. Joining them while holding it therefore returns promptly.
  for (std::thread& check : fReadinessThreads)
    if (check.joinable()) check.join();  // the last round has ended
  // Both results are emptied so FinishReadinessCheck can tell when both are in.
  fRound = {};
  fRoundRunning = true;
  fRoundStartedAt = std::chrono::steady_clock::now();
  // The two checks run side by side: a hanging database does not make the identity service look down.
  fReadinessThreads[0] = std::thread([this] { FinishReadinessCheck(fRound.Database, DatabaseAnswers()); });
  // Each thread writes its own field of fRound by reference, through FinishReadinessCheck.
  fReadinessThreads[1] = std::thread([this] { FinishReadinessCheck(fRound.Identity, IdentityServiceAnswers()); });
}

// The lock orders this write against CheckReadiness's copy of the round.
void TServiceContext::FinishReadinessCheck(std::optional<bool>& AResult, bool AReady) {
  std::lock_guard lock(fReadinessLock);
  AResult = AReady;
  // The round ends only when both results hold a value, whether or not a probe is still waiting.
  if (!fRound.Database || !fRound.Identity) return;
  fRoundRunning = false;
  fReadinessDone.notify_all();
}

// A missing connector counts as not ready, with the preset reason. Any exception counts as not
// ready, and its message becomes the reason.
bool TServiceContext::DatabaseAnswers() {
  std::string reason = "no database connector (the start event did not make one)";
  bool ready = false;
  try {
    if (fConnector) {
      PingDatabase(*fConnector);
      ready = true;
    }
  } catch (const std::exception& E) {
    reason = E.what();
  } catch (...) {
    reason = "unknown error";
  }
  NoteReadiness(fDatabaseReady, ready, "database", reason);
  return ready;
}

bool TServiceContext::IdentityServiceAnswers() {
  const auto now = std::chrono::steady_clock::now();
  // The cached answer can also be a false stored by CheckReadiness on a time-out. For example, a
  // check that answered at t=0 is reused at t=3; at t=6 the service is asked again.
  if (fIdentityChecked && now - fIdentityCheckedAt < cIdentityReadinessLifetime) return fIdentityReady;
  std::string reason;
  bool ready = false;
  try {
    CreateIdentityClient()->CheckConnection();
    ready = true;
  } catch (const std::exception& E) {
    reason = E.what();
  } catch (...) {
    reason = "unknown error";
  }
  // No lock is needed: rounds never overlap, because the last round's threads are joined before a
  // new one starts.
  fIdentityChecked = true;
  // The time is taken after the call, so the lifetime counts from the answer, not from the start
  // of a slow call.
  fIdentityCheckedAt = std::chrono::steady_clock::now();
  NoteReadiness(fIdentityReady, ready, "identity service", reason);
  return ready;
}
