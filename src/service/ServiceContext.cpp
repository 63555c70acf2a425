#include "service/ServiceContext.h"

#include "database/SystemConnectors.h"
#include "database/ZDbcPooled.h"
#include "diagnostics/SystemLog.h"
#include "hosting/SystemServer.h"
#include "identity/IdentityMetrics.h"

namespace {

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
  counter("tessarin_db_pool_wait_seconds_total", "Time spent waiting for a free connection.",
          static_cast<double>(statistics.WaitNanoseconds) / 1e9);
  counter("tessarin_db_pool_wait_timeouts_total", "Waits for a connection that ended without one.",
          static_cast<double>(statistics.WaitTimeouts));
}

// Logs a dependency's failure (with its reason) or its return, once per change.
void NoteReadiness(std::atomic<bool>& AWasReady, bool ANowReady, std::string_view AName, const std::string& AReason) {
  if (AWasReady.exchange(ANowReady) == ANowReady) return;
  if (ANowReady)
    Logger().Info("Readiness: the " + std::string(AName) + " answers again");
  else
    Logger().Warn("Readiness: the " + std::string(AName) + " does not answer: " + AReason);
}

}  // namespace

TServiceContext::TServiceContext() : CreateIdentityClient([] { return CreateISClient(nullptr); }) {
  AddMetricsWriter(WritePoolMetrics);
  AddMetricsWriter(WriteIdentityMetrics);
}

TServiceContext::~TServiceContext() = default;

TServiceContext& TServiceContext::Of(THostContext& AContext) { return static_cast<TServiceContext&>(AContext); }

void TServiceContext::SetConnector(std::unique_ptr<TDatabaseServiceConnector> AConnector) {
  fConnector = std::move(AConnector);
}

std::vector<THostContext::TReadinessCheck> TServiceContext::CheckReadiness() {
  std::unique_lock lock(fReadinessLock, std::try_to_lock);
  if (!lock.owns_lock()) return {{"database", fDatabaseReady.load()}, {"identity service", fIdentityReady.load()}};
  const bool database = DatabaseAnswers();
  return {{"database", database}, {"identity service", IdentityServiceAnswers()}};
}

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
  fIdentityChecked = true;
  fIdentityCheckedAt = std::chrono::steady_clock::now();
  NoteReadiness(fIdentityReady, ready, "identity service", reason);
  return ready;
}
