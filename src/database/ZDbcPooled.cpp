/*
 * Keeps a list of elements, each holding one physical connection with its parameters key, an
 * in-use flag and a last-use time, plus a count of free slots that caps the connections held.
 * Acquire works under the mutex: it expires idle elements, reuses an idle one of the same key
 * (pinging it when due), or takes a free slot. Failing those, it evicts the oldest idle element of
 * another key or waits on the condition variable until a fixed deadline; the connect itself runs
 * outside the lock. A TPooledConnection hands its connection back through ReturnToPool, which
 * resets it outside the lock and then either marks it idle or removes it. Each removal gives its
 * slot back and wakes waiters.
 */
#include "database/ZDbcPooled.h"

#include <algorithm>
#include <utility>

#include "database/DBValue.h"
#include "runtime/Format.h"

// Function-local static, initialised on first call; the pool constructor copies the options, so
// later changes reach only pools constructed afterwards.
TZConnectionPoolOptions& PoolOptions() {
  static TZConnectionPoolOptions options;
  return options;
}

// Self-move is skipped, since Release would otherwise hand the connection back before taking it
// over. The source is left empty and not failed, so its destructor returns nothing.
TPooledConnection& TPooledConnection::operator=(TPooledConnection&& AOther) noexcept {
  if (this != &AOther) {
    Release();
    fPool = std::exchange(AOther.fPool, nullptr);
    fConnection = std::exchange(AOther.fConnection, nullptr);
    fFailed = std::exchange(AOther.fFailed, false);
  }
  return *this;
}

// Every field is cleared even when there was nothing to return, so a second Release returns
// nothing twice.
void TPooledConnection::Release() noexcept {
  if (fPool && fConnection) fPool->ReturnToPool(fConnection, fFailed);
  fPool = nullptr;
  fConnection = nullptr;
  fFailed = false;
}

// All MaxConnections slots start free; with zero, no connection is ever opened and Acquire can
// only wait until it times out.
TZConnectionPool::TZConnectionPool(TZConnectionPoolOptions AOptions)
    : fOptions(AOptions), fFreeSlots(AOptions.MaxConnections) {}

TZConnectionPool::~TZConnectionPool() = default;

// Each removed element and each failed connect gives back the one slot it took; the check keeps
// fFreeSlots from exceeding MaxConnections.
void TZConnectionPool::ReleaseSlot() {
  if (fFreeSlots >= fOptions.MaxConnections)
    throw EDatabaseError("Return to pool called more times than Acquire");
  ++fFreeSlots;
}

// Runs under the pool lock. The element leaves the vector before its connection is destroyed, and
// an error while closing is swallowed, so the list and the slot count stay consistent whatever
// closing does.
void TZConnectionPool::RemoveElement(size_t AIndex) {
  auto connection = std::move(FElements[AIndex].FConnection);
  FElements.erase(FElements.begin() + std::ptrdiff_t(AIndex));
  try {
    connection.reset();
  } catch (...) {  // closing a broken connection may fail; it is gone either way
  }
  ReleaseSlot();
  fChanged.notify_all();
}

// Walks backwards so that erasing index i leaves the indices still to visit unchanged. Example:
// with the default ten-minute IdleTimeout, an idle element last used 10 min 1 s ago is closed.
void TZConnectionPool::RemoveIdleConnections(TClock::time_point ANow) {
  for (size_t i = FElements.size(); i-- > 0;) {
    if (!FElements[i].FInUse && ANow - FElements[i].FLastUsed > fOptions.FIdleTimeout) RemoveElement(i);
  }
}

TPhysicalConnection* TZConnectionPool::TakeIdle(const std::string& AKey, TClock::time_point ANow) {
  for (size_t i = FElements.size(); i-- > 0;) {
    auto& element = FElements[i];
    if (element.FInUse || element.ParametersKey != AKey) continue;
    // With the default 1000 ms interval, a connection idle for 1.5 s is pinged while one idle for
    // 0.3 s is handed out unchecked. A dead one is removed and the search goes on.
    const bool pingDue = fOptions.FPingInterval.count() == 0 || ANow - element.FLastUsed > fOptions.FPingInterval;
    if (pingDue && !element.FConnection->Ping()) {
      RemoveElement(i);
      continue;
    }
    element.FInUse = true;
    element.FLastUsed = ANow;
    return element.FConnection.get();
  }
  return nullptr;
}

// Picks the idle element of another key with the oldest last use; oldest == size() stands for none
// found. Removing it frees one slot for the caller's key.
bool TZConnectionPool::EvictIdleOfOtherKey(const std::string& AKey) {
  size_t oldest = FElements.size();
  for (size_t i = 0; i < FElements.size(); ++i) {
    const auto& e = FElements[i];
    if (!e.FInUse && e.ParametersKey != AKey && (oldest == FElements.size() || e.FLastUsed < FElements[oldest].FLastUsed))
      oldest = i;
  }
  if (oldest == FElements.size()) return false;
  RemoveElement(oldest);
  return true;
}

TPooledConnection TZConnectionPool::Acquire(const std::string& AKey, const TConnectFunction& AConnect) {
  // The deadline is fixed once, so repeated wake-ups never stretch the total wait beyond
  // FWaitTimeout (120 s by default).
  const auto deadline = TClock::now() + fOptions.FWaitTimeout;
  std::unique_lock lock(FCritSection);
  bool waited = false;
  for (;;) {
    const auto now = TClock::now();
    RemoveIdleConnections(now);
    if (auto* idle = TakeIdle(AKey, now)) return TPooledConnection(this, idle);
    if (fFreeSlots > 0) break;
    // Every slot is held: an idle connection of other parameters gives its slot up; otherwise
    // wait for a return or a removal.
    if (EvictIdleOfOtherKey(AKey)) continue;
    // fWaits counts one per acquisition that waited, however often it woke; fWaitNanoseconds adds
    // up every wait.
    if (!waited) ++fWaits;
    waited = true;
    const auto waitStart = TClock::now();
    const bool timedOut = fChanged.wait_until(lock, deadline) == std::cv_status::timeout;
    fWaitNanoseconds += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now() - waitStart).count());
    // Before giving up, the pool is checked one last time, since a connection may have come back
    // right at the deadline.
    if (timedOut && TClock::now() >= deadline) {
      RemoveIdleConnections(TClock::now());
      if (auto* idle = TakeIdle(AKey, TClock::now())) return TPooledConnection(this, idle);
      if (fFreeSlots > 0) break;
      ++fWaitTimeouts;
      throw EDatabaseError(Format("Timeout expired waiting for pooled connection. Total connections opened %d",
                                  {int64_t(FElements.size())}));
    }
  }
  // The slot is reserved before unlocking, so concurrent acquirers cannot overbook while the
  // possibly slow connect runs without the lock.
  --fFreeSlots;
  lock.unlock();
  std::unique_ptr<TPhysicalConnection> connection;
  try {
    connection = AConnect();
  } catch (...) {
    // A failed connect gives its reserved slot back and wakes a waiter before its error
    // propagates.
    lock.lock();
    ReleaseSlot();
    fChanged.notify_all();
    throw;
  }
  lock.lock();
  ++fConnectCount;
  auto* result = connection.get();
  // Registered already in use, so another thread's TakeIdle skips it.
  FElements.push_back(TElement{AKey, std::move(connection), true, TClock::now()});
  return TPooledConnection(this, result);
}

void TZConnectionPool::ReturnToPool(TPhysicalConnection* AConnection, bool AFailed) noexcept {
  // Resetting talks to the server: done outside the lock, while the connection is still in use.
  const bool clean = !AFailed && AConnection->Reset();
  std::lock_guard lock(FCritSection);
  for (size_t i = 0; i < FElements.size(); ++i) {
    if (FElements[i].FConnection.get() != AConnection) continue;
    // A failed or unresettable connection is closed and its slot freed; a clean one becomes idle
    // and wakes a waiter. A pointer matching no element changes nothing.
    if (!clean) {
      RemoveElement(i);
    } else {
      FElements[i].FInUse = false;
      FElements[i].FLastUsed = TClock::now();
      fChanged.notify_all();
    }
    break;
  }
  // Expiry runs on returns too, so idle connections age out even between acquisitions.
  RemoveIdleConnections(TClock::now());
}

void TZConnectionPool::ReleaseIdleStatements(const std::string& AKey) noexcept {
  std::lock_guard lock(FCritSection);  // an idle connection is handed out only under the lock
  for (auto& element : FElements)
    if (!element.FInUse && element.ParametersKey == AKey) element.FConnection->ReleaseStatements();
}

size_t TZConnectionPool::Count() const {
  std::lock_guard lock(FCritSection);
  return FElements.size();
}

TZConnectionPool::TStatistics TZConnectionPool::Statistics() const {
  std::lock_guard lock(FCritSection);
  TStatistics statistics;
  statistics.Size = FElements.size();
  statistics.InUse = static_cast<size_t>(
      std::count_if(FElements.begin(), FElements.end(), [](const TElement& AElement) { return AElement.FInUse; }));
  statistics.MaxConnections = fOptions.MaxConnections;
  statistics.Waits = fWaits;
  statistics.WaitNanoseconds = fWaitNanoseconds;
  statistics.WaitTimeouts = fWaitTimeouts;
  return statistics;
}

size_t TZConnectionPool::IdleCount() const {
  std::lock_guard lock(FCritSection);
  size_t n = 0;
  for (const auto& e : FElements) n += e.FInUse ? 0 : 1;
  return n;
}

uint64_t TZConnectionPool::ConnectCount() const {
  std::lock_guard lock(FCritSection);
  return fConnectCount;
}

// Function-local static, built on first call with PoolOptions() as it is then; later changes to
// PoolOptions do not reach it.
TZConnectionPool& ConnectionPool() {
  static TZConnectionPool pool;
  return pool;
}
