// The connection pool: physical database connections kept open between web-method calls, keyed
// by their connection parameters, at most MaxConnections of them (in use or idle, whatever their
// parameters). Idle connections expire after IdleTimeout; one idle for more than PingInterval is
// pinged before it is handed out again; a connection that itself failed (marked failed by its
// adapter: the network, the server or the session went away) is closed, never handed out again,
// while one whose statement failed (a value too long, a syntax error, a conflict) is kept.
//
// Thread-safety: a pool is shared by all request threads and locks itself; a handed-out
// connection belongs to one thread until it is returned (by its TPooledConnection handle).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One open physical connection of some database platform.
class TPhysicalConnection {
 public:
  virtual ~TPhysicalConnection() = default;
  // True when the server still answers. Must not throw.
  virtual bool Ping() noexcept = 0;
  // Leaves the connection clean for its next user (no open transaction); false when that failed.
  virtual bool Reset() noexcept { return true; }
  // Frees the prepared statements the connection keeps for reuse (a data-definition statement on
  // another connection may need the definitions they hold).
  virtual void ReleaseStatements() noexcept {}
};

struct TZConnectionPoolOptions {
  std::chrono::milliseconds FIdleTimeout{std::chrono::minutes(10)};
  std::chrono::milliseconds FPingInterval{1000};  // 0: ping at every hand-out
  std::chrono::milliseconds FWaitTimeout{120000};
  // Physical connections one pool holds at most, in use or idle, whatever their parameters (the
  // three F fields above are named by the design; this one is not).
  int32_t MaxConnections = 100;
};

// The options every pool created without explicit options takes.
TZConnectionPoolOptions& PoolOptions();

class TZConnectionPool;

// A handed-out connection; returns it to its pool when destroyed (or discards it when marked
// failed). Move-only.
class TPooledConnection {
 public:
  TPooledConnection() = default;
  TPooledConnection(TZConnectionPool* APool, TPhysicalConnection* AConnection) : fPool(APool), fConnection(AConnection) {}
  TPooledConnection(TPooledConnection&& AOther) noexcept { *this = std::move(AOther); }
  TPooledConnection& operator=(TPooledConnection&& AOther) noexcept;
  ~TPooledConnection() { Release(); }

  TPhysicalConnection* get() const { return fConnection; }
  TPhysicalConnection* operator->() const { return fConnection; }
  explicit operator bool() const { return fConnection != nullptr; }
  // The connection will be closed instead of returned.
  void MarkFailed() { fFailed = true; }
  bool Failed() const { return fFailed; }
  // Returns (or discards) the connection now.
  void Release() noexcept;

 private:
  TZConnectionPool* fPool = nullptr;
  TPhysicalConnection* fConnection = nullptr;
  bool fFailed = false;
};

class TZConnectionPool {
 public:
  using TConnectFunction = std::function<std::unique_ptr<TPhysicalConnection>()>;

  explicit TZConnectionPool(TZConnectionPoolOptions AOptions = PoolOptions());
  ~TZConnectionPool();  // closes every pooled connection; handles must be gone by then
  TZConnectionPool(const TZConnectionPool&) = delete;
  TZConnectionPool& operator=(const TZConnectionPool&) = delete;

  // The most recently used idle connection whose key equals AKey exactly; otherwise a new one
  // from AConnect once a slot is free. Raises EDatabaseError "Timeout expired waiting for pooled
  // connection. Total connections opened N" when no slot frees up within the wait time-out;
  // AConnect's error propagates (and the slot is given back).
  TPooledConnection Acquire(const std::string& AKey, const TConnectFunction& AConnect);

  // Hands a connection back (idle, reusable) or, when AFailed or it cannot be reset, closes it.
  // A connection the pool does not hold is ignored.
  void ReturnToPool(TPhysicalConnection* AConnection, bool AFailed) noexcept;

  // ReleaseStatements on every idle connection whose key equals AKey.
  void ReleaseIdleStatements(const std::string& AKey) noexcept;

  const TZConnectionPoolOptions& Options() const { return fOptions; }
  size_t Count() const;       // physical connections held, in use or idle
  size_t IdleCount() const;
  uint64_t ConnectCount() const;  // physical connects made so far

  // What the metrics show of the pool, read under its lock.
  struct TStatistics {
    size_t Size = 0;       // physical connections held
    size_t InUse = 0;      // of those, handed out
    int32_t MaxConnections = 0;
    uint64_t Waits = 0;    // acquisitions that had to wait for a slot
    uint64_t WaitNanoseconds = 0;  // time spent in those waits
    uint64_t WaitTimeouts = 0;     // waits that ended without a connection
  };
  TStatistics Statistics() const;

 private:
  struct TElement {
    std::string ParametersKey;  // the connection parameters it was opened with (Acquire's AKey)
    std::unique_ptr<TPhysicalConnection> FConnection;
    bool FInUse = false;
    std::chrono::steady_clock::time_point FLastUsed;
  };
  using TClock = std::chrono::steady_clock;

  void RemoveIdleConnections(TClock::time_point ANow);
  void RemoveElement(size_t AIndex);
  TPhysicalConnection* TakeIdle(const std::string& AKey, TClock::time_point ANow);
  bool EvictIdleOfOtherKey(const std::string& AKey);
  void ReleaseSlot();

  TZConnectionPoolOptions fOptions;
  mutable std::mutex FCritSection;
  std::condition_variable fChanged;  // a slot or an idle connection became available
  std::vector<TElement> FElements;
  int32_t fFreeSlots;
  uint64_t fConnectCount = 0;
  uint64_t fWaits = 0;
  uint64_t fWaitNanoseconds = 0;
  uint64_t fWaitTimeouts = 0;
};

// The process-wide pool, created on first use.
TZConnectionPool& ConnectionPool();
