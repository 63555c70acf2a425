// What tessarind lets in at once, in-process: the connection caps, the body memory budget, the
// bounded worker lane and the throttled warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "Admission.h"
#include "ServerLog.h"
#include "WorkerLane.h"

TEST(ConnectionLimits, EachAddressIsHeldToItsCapAndAllToTheTotal) {
  // Worked example with caps of 5 in all and 2 per address. Two from a fill a's share, then b
  // twice and c once bring the total to five. d is then refused even though it holds nothing.
  TConnectionLimits limits(/*AMaxTotal=*/5, /*AMaxPerAddress=*/2);
  TConnectionLimits::TTicket a1 = limits.TryAdmit("a"), a2 = limits.TryAdmit("a");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(limits.TryAdmit("a"));  // a third from the same address
  TConnectionLimits::TTicket b1 = limits.TryAdmit("b"), b2 = limits.TryAdmit("b"), c1 = limits.TryAdmit("c");
  EXPECT_TRUE(b1 && b2 && c1);
  EXPECT_FALSE(limits.TryAdmit("d"));  // five in all
  EXPECT_EQ(limits.Open(), 5u);
  EXPECT_EQ(limits.OpenFrom("a"), 2u);

  // A ticket holds its place until it is destroyed or replaced. Moving it keeps the count
  // unchanged.
  TConnectionLimits::TTicket moved = std::move(a1);  // still one connection
  EXPECT_EQ(limits.Open(), 5u);
  moved = TConnectionLimits::TTicket();  // gone: its place is free again
  EXPECT_EQ(limits.OpenFrom("a"), 1u);
  TConnectionLimits::TTicket d1 = limits.TryAdmit("d");
  EXPECT_TRUE(d1);
  // With d1 holding the freed place the total is five again, so a is refused even though it is
  // below its own cap.
  EXPECT_FALSE(limits.TryAdmit("a"));  // the total again
  d1 = TConnectionLimits::TTicket();
  // The ticket returned here is a temporary, released at the end of the statement, so d has none
  // afterwards.
  EXPECT_TRUE(limits.TryAdmit("a"));
  EXPECT_EQ(limits.OpenFrom("d"), 0u);
}

TEST(ConnectionLimits, AnIpv6ClientIsCountedByItsSlash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},  // an IPv4 client on an IPv6 socket
      {"not an address", "not an address"},
  };
  // IPv6 addresses are keyed by their first four groups as a /64, so two addresses in one /64
  // share a cap. IPv4, IPv4-mapped and unparsable text are keyed as given.
  for (const auto& [address, key] : cases) EXPECT_EQ(AddressKey(address), key) << address;
}

TEST(ByteBudget, ReservationsShareTheCapacityAndGiveItBackWhenTheyGo) {
  TByteBudget budget(100);
  TByteBudget::TReservation first(budget), second(budget);
  EXPECT_TRUE(first.Grow(60));
  // Grow is all or nothing: 60 + 50 exceeds 100, so nothing is reserved. The later 40 fits
  // exactly.
  EXPECT_FALSE(second.Grow(50));  // refused whole, nothing held
  EXPECT_EQ(second.Bytes(), 0u);
  EXPECT_TRUE(second.Grow(40));
  EXPECT_EQ(budget.InUse(), 100u);
  {
    // The move carries first's 60 bytes, which are returned when moved goes out of scope.
    TByteBudget::TReservation moved = std::move(first);
    EXPECT_EQ(budget.InUse(), 100u);
  }
  EXPECT_EQ(budget.InUse(), 40u);
  EXPECT_FALSE(TByteBudget::TReservation().Grow(1));  // bound to no budget
  second = TByteBudget::TReservation();
  EXPECT_EQ(budget.InUse(), 0u);
}

TEST(WorkerLane, AFullLaneRefusesAtOnceAndTakesWorkAgainWhenAThreadIsFree) {
  TWorkerLane lane(/*AThreads=*/1, /*AQueueLength=*/1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  std::promise<void> started;
  // The lane has one thread and a queue of one. The first job blocks on released, and waiting for
  // started ensures it has left the queue before the next job is posted.
  ASSERT_TRUE(lane.TryPost([&] {
    started.set_value();
    released.wait();
    ++ran;
  }));
  started.get_future().wait();
  EXPECT_TRUE(lane.TryPost([&] { ++ran; }));   // waits in the queue
  EXPECT_FALSE(lane.TryPost([&] { ++ran; }));  // no room
  release.set_value();
  // Polls for up to about five seconds for the freed thread to run the queued job.
  for (int i = 0; i < 500 && ran < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran.load(), 2);
  EXPECT_TRUE(lane.TryPost([&] { ++ran; }));
  // Join lets queued work finish. After it the lane refuses new work.
  lane.Join();  // runs what is queued first
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(lane.TryPost([&] { ++ran; }));
}

TEST(WorkerLane, AJobThatThrowsDoesNotEndItsThread) {
  TWorkerLane lane(1, 4);
  std::atomic<int> ran{0};
  testing::internal::CaptureStderr();
  // The exception is caught in the worker and written to stderr, and the same thread then runs the
  // next job.
  ASSERT_TRUE(lane.TryPost([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(lane.TryPost([&] { ++ran; }));
  lane.Join();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_NE(log.find("worker: boom"), std::string::npos) << log;
}

TEST(ThrottledWarning, AFloodGivesOneLineAndTheNextLineCountsIt) {
  TThrottledWarning warning("queue full", std::chrono::seconds(1));
  testing::internal::CaptureStderr();
  // The first note is written at once. The other 99 within the one-second interval are only
  // counted.
  for (int i = 0; i < 100; ++i) warning.Note("refused " + std::to_string(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // After the interval this note is written with the count: 99 held back plus this one give 100.
  warning.Note("refused last");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("tessarind warn: queue full: refused 0\n"), std::string::npos) << log;
  EXPECT_NE(log.find("tessarind warn: queue full: refused last (100 times since the last report)\n"), std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}
