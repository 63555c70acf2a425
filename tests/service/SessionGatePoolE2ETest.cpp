// tessarind on MariaDB (cloud mode) while the identity service stalls on the session checks of
// some callers: a call waiting at the session gate holds no pooled database connection, so the
// other callers' calls are served meanwhile, and a caller the identity service then refuses never
// took a connection at all. Judged by the replies and by the pool gauge of the metrics, never by a
// time.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "hosts/RawHttpConnection.h"
#include "service/ServiceEndToEnd.h"

namespace {

const std::string cUnknownSession = "{5E55104A-0000-4000-8000-00000000DEAD}";
const std::string cObject = "{0B1EC7AA-0000-4000-8000-000000000001}";

json CheckOfAnnsRight() { return {{"ObjectGUID", cObject}, {"TrusteeGUID", dev::cAnn}, {"AccessRights", 1}}; }

// The value of an unlabelled sample of tessarind's metrics, or -1 when it is not there.
double MetricValue(const TServiceUnderTest& AService, const std::string& AName) {
  const std::optional<TRawResponse> metrics = Get(AService.Port(), "/tessarin?cls=metrics");
  if (!metrics || metrics->Status != 200) return -1;
  const std::string line = "\n" + AName + " ";
  const size_t at = metrics->Body.find(line);
  if (at == std::string::npos) return -1;
  try {
    return std::stod(metrics->Body.substr(at + line.size()));
  } catch (const std::exception&) {
    return -1;
  }
}

TEST(SessionGatePool, CallsWaitingAtTheSessionGateHoldNoPooledConnection) {
  TIdentityFixture identity;
  TServiceUnderTest service(TServiceHost::shTessarind, TTestBackend::tbMariaDB, identity.Url());
  service.InsertRow(cObject, "Doc", 1, dev::cAnn, 1);
  // The pool has served a call before the stall begins.
  ASSERT_EQ(service.Call(TEncoding::enJson, "CheckAccessRights", CheckOfAnnsRight()).Results,
            json({{"CheckResult", 1}}));

  // Bob's session checks (a valid session) and those of an unknown session stall.
  identity.HoldSessionChecks({dev::cBobSession, cUnknownSession});
  std::vector<std::future<TCallResult>> waiting;
  for (const std::string& session : {dev::cBobSession, dev::cBobSession, cUnknownSession, cUnknownSession})
    waiting.push_back(std::async(std::launch::async, [&service, session] {
      return service.Call(TEncoding::enJson, "CheckAccessRights", CheckOfAnnsRight(), session);
    }));
  for (int i = 0; i < 600 && identity.HeldChecks() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(identity.HeldChecks(), 4) << "the calls did not reach the identity service";

  // All four wait at the gate without a database connection of the pool.
  EXPECT_EQ(MetricValue(service, "tessarin_db_pool_connections_in_use"), 0);
  // Meanwhile another caller's calls that need the database are served, over both endpoints.
  EXPECT_EQ(service.Call(TEncoding::enJson, "CheckAccessRights", CheckOfAnnsRight()).Results,
            json({{"CheckResult", 1}}));
  EXPECT_EQ(service.Call(TEncoding::enSoap, "CheckAccessRights", CheckOfAnnsRight()).Results,
            json({{"CheckResult", 1}}));
  EXPECT_EQ(identity.HeldChecks(), 4);

  identity.ReleaseHeldChecks();
  for (size_t i = 0; i < waiting.size(); ++i) {
    const TCallResult result = waiting[i].get();
    if (i < 2) {
      EXPECT_TRUE(result.Ok) << result.RawBody;
      EXPECT_EQ(result.Results, json({{"CheckResult", 1}})) << result.RawBody;
    } else {
      EXPECT_FALSE(result.Ok) << result.RawBody;  // refused by the identity service
    }
  }
  EXPECT_EQ(MetricValue(service, "tessarin_db_pool_connections_in_use"), 0);
}

}  // namespace
