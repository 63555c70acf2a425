// The opt-in session cache ([Services] SessionCacheSeconds) end to end: tessarind on the embedded
// Firebird file in front of the development identity service, whose proxy counts the session
// checks that reach it. Off (the default), every request asks; on, a validated session is asked
// for once per bound; a refused session is never kept; a session ended at the identity service is
// refused by every request that starts once the bound has passed; ISLogout through the service
// drops it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "service/ServiceEndToEnd.h"

namespace {

using TClock = std::chrono::steady_clock;

const std::string cUnknownSession = "{5E55104A-0000-4000-8000-00000000DEAD}";

// A fresh identity service (its sessions are changed by these tests) and a tessarind in front.
struct TCachedService {
  explicit TCachedService(int ASeconds)
      : Service(TServiceHost::shTessarind, TTestBackend::tbEmbeddedFirebird, Identity.Url(), {},
                "SessionCacheSeconds=" + std::to_string(ASeconds) + "\n") {}

  // A check whose session gate asks about ASession (the entry itself does not matter).
  TCallResult Check(const std::string& ASession = dev::cAnnSession) const {
    return Service.Call(TEncoding::enJson, "CheckAccessRights",
                        {{"ObjectGUID", "{0B1EC7A1-0000-4000-8000-000000000001}"},
                         {"TrusteeGUID", dev::cPublic},
                         {"AccessRights", 1}},
                        ASession);
  }

  TIdentityFixture Identity;
  TServiceUnderTest Service;
};

TEST(SessionCache, TheIdentityServiceIsAskedOncePerSessionOnlyWhenTheOperatorChoseABound) {
  struct TCase {
    int Seconds;
    int ExpectedSessionChecks;
  };
  for (const TCase& c : {TCase{0, 20}, TCase{30, 1}}) {
    SCOPED_TRACE("SessionCacheSeconds=" + std::to_string(c.Seconds));
    TCachedService cached(c.Seconds);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(cached.Check().Ok) << cached.Check().RawBody;
    EXPECT_EQ(cached.Identity.SessionChecks(), c.ExpectedSessionChecks);
  }
}

TEST(SessionCache, ARefusedSessionIsNeverKept) {
  TCachedService cached(30);
  for (int i = 0; i < 3; ++i) {
    TCallResult result = cached.Check(cUnknownSession);
    EXPECT_FALSE(result.Ok);
  }
  EXPECT_EQ(cached.Identity.SessionChecks(), 3);
}

TEST(SessionCache, ASessionEndedAtTheIdentityServiceIsRefusedOnceTheBoundHasPassed) {
  constexpr auto cBound = std::chrono::seconds(2);
  TCachedService cached(2);
  ASSERT_TRUE(cached.Check().Ok);  // validated and kept from here (or earlier)
  const TClock::time_point ended = TClock::now();
  cached.Identity.EndSessionAtTheService(dev::cAnnSession);

  // Every check that starts once the bound has passed since the session was kept is refused;
  // those before may still be answered from the cache.
  bool refused = false;
  while (!refused && TClock::now() < ended + cBound + std::chrono::seconds(20)) {
    const TClock::time_point started = TClock::now();
    const TCallResult result = cached.Check();
    refused = !result.Ok;
    if (started >= ended + cBound) {
      EXPECT_FALSE(result.Ok) << "a check started "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(started - ended).count()
                              << " ms after the session ended was still granted";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(refused) << "the ended session was never refused";
}

TEST(SessionCache, LogoutThroughTheServiceDropsTheSessionAtOnce) {
  TCachedService cached(300);
  ASSERT_TRUE(cached.Check().Ok);
  const TCallResult logout = cached.Service.Call(TEncoding::enJson, "ISLogout", json::object());
  ASSERT_TRUE(logout.Ok) << logout.RawBody;
  EXPECT_FALSE(cached.Check().Ok);
}

}  // namespace
