// The identity proxy against the real development identity service program over HTTP on
// 127.0.0.1, with the example data file.
#include <gtest/gtest.h>

#include "DevIdentityProcess.h"
#include "identity/vld_ISMD5.h"
#include "identity/vld_IdentityManagerService.h"

namespace {

// Ids that the example data file is expected to hold; the tests compare login and query results
// against them.
const std::string cAnn = "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C01}";
const std::string cBob = "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C02}";
const std::string cCarla = "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C03}";
const std::string cExampleOrg = "{6B1E7C2A-0D5F-4C3B-9A71-1E2F3A4B5C01}";

class DevIdentityRoundTripTest : public ::testing::Test {
 protected:
  // Each test starts its own service process with the example data, so a logout in one test leaves
  // the sessions of the others untouched; the constructor throws if the program never prints its
  // listening line.
  void SetUp() override {
    InitializeInternet();
    fService = std::make_unique<TDevIdentityProcess>(TESSARIN_DEV_IDENTITY_PROGRAM, TESSARIN_DEV_IDENTITY_EXAMPLE);
  }
  void TearDown() override {
    // The service is stopped and waited for before FinalizeInternet, the reverse of the order in
    // SetUp.
    fService.reset();
    FinalizeInternet();
  }
  // A new proxy for each call keeps FErrorCode and FFaultString from one call apart from the next;
  // an empty session id serves calls made before login.
  std::unique_ptr<TIdentityManagerServiceSoapIntf> Proxy(const std::string& ASessionId) const {
    auto proxy = std::make_unique<TIdentityManagerServiceSoapIntf>();
    proxy->FUrl = fService->Url();
    proxy->APIVersion = "3.0";
    proxy->SessionID = ASessionId;
    return proxy;
  }

  std::unique_ptr<TDevIdentityProcess> fService;
};

}  // namespace

TEST_F(DevIdentityRoundTripTest, SessionLifeOverHttp) {
  EXPECT_GT(Proxy("")->TestConnection(), 45000.0);  // a date after 2023

  auto login = Proxy("");
  TIDS_LoginResult* result = login->Login("ann", MD5DigestHex("ann-dev-password"), true);
  ASSERT_TRUE(login->FFaultString.empty()) << login->FFaultString;
  const std::string session = result->SessionId;
  EXPECT_EQ(session.size(), 38u);  // a braced GUID
  EXPECT_EQ(result->User.UserId, cAnn);
  EXPECT_EQ(result->User.Groups.Records.Count(), 2);

  auto info = Proxy(session);
  EXPECT_EQ(info->GetSessionInfo()->User.Email, "ann@example.org");
  EXPECT_EQ(info->GetUserIDBySession(), cAnn);
  EXPECT_EQ(info->GetUserInfo()->PrimaryAdministrator, 1);
  TIDS_Account* account = info->GetAccountInfo();
  EXPECT_EQ(account->AccountId, cExampleOrg);
  EXPECT_EQ(account->Users.Records.Count(), 2);
  EXPECT_EQ(account->Groups.Records.Count(), 2);

  // Once logged out, the same session id must fail with code 402 rather than return stale session
  // data.
  Proxy(session)->Logout();
  auto after = Proxy(session);
  after->GetSessionInfo();
  EXPECT_EQ(after->FErrorCode, "402");
  EXPECT_FALSE(after->FFaultString.empty());

  auto wrong = Proxy("");
  // The password goes over as its MD5 hex digest, so a wrong password gives a digest the service
  // refuses with 401.
  wrong->Login("ann", MD5DigestHex("guess"), true);
  EXPECT_EQ(wrong->FErrorCode, "401");
}

TEST_F(DevIdentityRoundTripTest, QueriesOverHttp) {
  const std::string session = "{5E55104A-0000-4000-8000-0000000000B2}";  // bob's, from the file
  auto proxy = Proxy(session);
  TIDS_UserFilter users;
  users.UserIds = {cCarla, cBob};
  TIDS_QueryUsers* found = proxy->QueryUsersDetails(users, 0, "");
  // Records are expected in the order the filter lists the ids: carla first, then bob.
  ASSERT_EQ(found->Records.Count(), 2);
  EXPECT_EQ(found->Records[0]->Email, "carla@example.net");
  EXPECT_EQ(found->Records[0]->UserName, "");
  EXPECT_EQ(found->Records[1]->FullName, "Bob Baker");

  TIDS_AccountFilter organisations;
  // An empty filter is expected to return both organisations in the example file.
  EXPECT_EQ(proxy->QueryAccountDetails(organisations, 0, "")->Records.Count(), 2);

  TIDS_GroupFilter groups;
  groups.OrganisationGUID = cExampleOrg;
  EXPECT_EQ(proxy->QueryGroupDetails(groups, 0, "")->Groups.Records.Count(), 2);
}

// SIGTERM must give exit status 0; TearDown then finds the process already stopped and sends no
// second signal.
TEST_F(DevIdentityRoundTripTest, StopsCleanlyOnSigterm) { EXPECT_EQ(fService->Stop(), 0); }
