// The pool's rules, with physical connections that are plain objects.
#include "database/ZDbcPooled.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "database/DBValue.h"

namespace {

using namespace std::chrono_literals;

// The counters are shared by every fake connection of one test, and PingFails sets what each Ping
// answers.
struct TFakeState {
  int Opened = 0;
  int Closed = 0;
  int Pings = 0;
  bool PingFails = false;
};

// The constructor counts an open and the destructor a close, so Opened minus Closed is the number
// of physical connections alive.
class TFakeConnection : public TPhysicalConnection {
 public:
  explicit TFakeConnection(TFakeState& AState) : fState(AState) { ++fState.Opened; }
  ~TFakeConnection() override { ++fState.Closed; }
  bool Ping() noexcept override {
    ++fState.Pings;
    return !fState.PingFails;
  }

 private:
  TFakeState& fState;
};

// The short default wait keeps the time-out tests fast.
TZConnectionPoolOptions Options(int32_t AMax, std::chrono::milliseconds AWait = 50ms) {
  TZConnectionPoolOptions options;
  options.MaxConnections = AMax;
  options.FWaitTimeout = AWait;
  return options;
}

class ConnectionPoolTest : public ::testing::Test {
 protected:
  // The pool calls this factory only when it opens a new physical connection, so Opened counts
  // those openings.
  TZConnectionPool::TConnectFunction Connect() {
    return [this] { return std::make_unique<TFakeConnection>(fState); };
  }
  TFakeState fState;
};

TEST_F(ConnectionPoolTest, DefaultsAreThoseOfTheService) {
  const TZConnectionPoolOptions options;
  EXPECT_EQ(options.FIdleTimeout, 10min);
  EXPECT_EQ(options.FPingInterval, 1000ms);
  EXPECT_EQ(options.FWaitTimeout, 120000ms);
  EXPECT_EQ(options.MaxConnections, 100);
}

// Idle connections are reused last-in first-out within a key. A hand-out right after return is
// within the default ping interval, so no ping runs. Another key opens a third connection.
TEST_F(ConnectionPoolTest, ReusesTheMostRecentIdleConnectionOfTheSameKeyWithoutPinging) {
  TZConnectionPool pool(Options(10));
  TPhysicalConnection* first = nullptr;
  {
    auto a = pool.Acquire("k", Connect());
    auto b = pool.Acquire("k", Connect());
    first = b.get();
  }  // a returned first, then b: b is the most recent
  auto again = pool.Acquire("k", Connect());
  EXPECT_EQ(again.get(), first);
  auto other = pool.Acquire("other", Connect());
  EXPECT_EQ(fState.Opened, 3);
  EXPECT_EQ(fState.Pings, 0);
}

TEST_F(ConnectionPoolTest, AConnectionThatFailsItsPingIsDroppedAndReplaced) {
  auto options = Options(2);
  options.FPingInterval = 0ms;  // ping at every hand-out
  TZConnectionPool pool(options);
  { auto a = pool.Acquire("k", Connect()); }
  // The idle connection fails its ping at the next Acquire: it is closed, a new one is opened, and
  // the pool still holds one.
  fState.PingFails = true;
  auto b = pool.Acquire("k", Connect());
  EXPECT_EQ(fState.Pings, 1);
  EXPECT_EQ(fState.Closed, 1);
  EXPECT_EQ(fState.Opened, 2);
  EXPECT_EQ(pool.Count(), 1u);
}

// A handle marked failed closes its connection when released instead of returning it idle. With a
// limit of one, the next Acquire succeeds only because the slot was freed.
TEST_F(ConnectionPoolTest, AConnectionMarkedFailedIsClosedAndItsSlotFreed) {
  TZConnectionPool pool(Options(1));
  TPhysicalConnection* failed = nullptr;
  {
    auto a = pool.Acquire("k", Connect());
    failed = a.get();
    a.MarkFailed();
  }
  EXPECT_EQ(fState.Closed, 1);
  EXPECT_EQ(pool.Count(), 0u);
  auto b = pool.Acquire("k", Connect());  // the slot is free again
  EXPECT_EQ(fState.Opened, 2);
  (void)failed;
}

// Both slots are held, so the third Acquire waits the 50 ms and throws with the count of
// connections opened.
TEST_F(ConnectionPoolTest, WaitTimesOutWithTheNumberOfConnectionsOpened) {
  TZConnectionPool pool(Options(2));
  auto a = pool.Acquire("k", Connect());
  auto b = pool.Acquire("k", Connect());
  try {
    pool.Acquire("k", Connect());
    FAIL() << "no time-out";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Timeout expired waiting for pooled connection. Total connections opened 2");
  }
}

// The waiter blocks for up to 10 s. Releasing the held handle after 50 ms hands it the same
// physical connection, so nothing new is opened.
TEST_F(ConnectionPoolTest, AWaiterTakesAConnectionReturnedMeanwhile) {
  TZConnectionPool pool(Options(1, 10s));
  auto held = std::make_unique<TPooledConnection>(pool.Acquire("k", Connect()));
  TPhysicalConnection* physical = held->get();
  auto waiter = std::async(std::launch::async, [&] { return pool.Acquire("k", Connect()).get(); });
  std::this_thread::sleep_for(50ms);
  held.reset();
  EXPECT_EQ(waiter.get(), physical);
  EXPECT_EQ(fState.Opened, 1);
}

// What the metrics show: size and hand-outs, and the waits for a slot with their time and
// their time-outs (an acquisition served at once is no wait).
TEST_F(ConnectionPoolTest, StatisticsCountConnectionsInUseWaitsAndTheirTime) {
  TZConnectionPool pool(Options(2, 200ms));
  auto held = std::make_unique<TPooledConnection>(pool.Acquire("k", Connect()));
  { auto b = pool.Acquire("k", Connect()); }
  // Taking the idle connection at once counts no wait.
  TZConnectionPool::TStatistics statistics = pool.Statistics();
  EXPECT_EQ(statistics.Size, 2u);
  EXPECT_EQ(statistics.InUse, 1u);
  EXPECT_EQ(statistics.MaxConnections, 2);
  EXPECT_EQ(statistics.Waits, 0u);

  auto second = pool.Acquire("k", Connect());  // the idle one, no wait
  // The time-out counts both as a wait and as a time-out, and adds at least 200 ms to the waited
  // time.
  EXPECT_THROW(pool.Acquire("k", Connect()), EDatabaseError);  // waits the whole 200 ms
  // The waiter that is served after about 50 ms is the second wait.
  auto waiter = std::async(std::launch::async, [&] { return pool.Acquire("k", Connect()).get(); });
  std::this_thread::sleep_for(50ms);
  held.reset();
  waiter.get();
  statistics = pool.Statistics();
  EXPECT_EQ(statistics.Waits, 2u);
  EXPECT_EQ(statistics.WaitTimeouts, 1u);
  EXPECT_GE(statistics.WaitNanoseconds, uint64_t{200'000'000});
  EXPECT_EQ(statistics.InUse, 1u);  // second; the waiter's handle is gone
}

// With a limit of one, an idle connection of another key is closed to make room rather than making
// the caller wait.
TEST_F(ConnectionPoolTest, AFullPoolGivesUpAnIdleConnectionOfOtherParameters) {
  TZConnectionPool pool(Options(1));
  { auto a = pool.Acquire("first", Connect()); }
  auto b = pool.Acquire("second", Connect());
  EXPECT_EQ(fState.Closed, 1);
  EXPECT_EQ(pool.Count(), 1u);
}

// The exception from a failing factory passes through the pool. Three failures still leave the
// single slot free.
TEST_F(ConnectionPoolTest, AFailedConnectGivesItsSlotBack) {
  TZConnectionPool pool(Options(1));
  for (int i = 0; i < 3; ++i)
    EXPECT_THROW(pool.Acquire("k", [] () -> std::unique_ptr<TPhysicalConnection> { throw std::runtime_error("refused"); }),
                 std::runtime_error);
  auto a = pool.Acquire("k", Connect());
  EXPECT_TRUE(a);
}

// After 60 ms the idle connection is past its 20 ms timeout, and an Acquire for any key closes it.
TEST_F(ConnectionPoolTest, IdleConnectionsExpireAtTheNextAcquireOrReturn) {
  auto options = Options(2);
  options.FIdleTimeout = 20ms;
  TZConnectionPool pool(options);
  { auto a = pool.Acquire("k", Connect()); }
  std::this_thread::sleep_for(60ms);
  auto b = pool.Acquire("other", Connect());
  EXPECT_EQ(fState.Closed, 1);
  EXPECT_EQ(pool.Count(), 1u);
}

// A connection the pool never handed out is ignored: it is not counted, and it stays alive on the
// stack.
TEST_F(ConnectionPoolTest, ReturningAConnectionThePoolDoesNotHoldDoesNothing) {
  TZConnectionPool pool(Options(1));
  TFakeConnection stranger(fState);
  pool.ReturnToPool(&stranger, false);
  EXPECT_EQ(pool.Count(), 0u);
  auto a = pool.Acquire("k", Connect());
  EXPECT_TRUE(a);
}

}  // namespace
