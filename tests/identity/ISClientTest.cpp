// The identity client's records and caching rules over a fake transport: the session check and
// its errors, the session, user, organisation and space caches, the factory and the settings.
#include "identity/vld_ISClient.h"

#include <gtest/gtest.h>

#include "diagnostics/SystemExceptions.h"
#include "identity/vld_ISCache.h"
#include "serialisation/JsonFunctions.h"

namespace {

// What the fake identity service answers and how often it was asked.
struct TFakeService {
  // Leave empty to make the fake answer for whatever session the client is checking; set it to
  // make the reply belong to a different session, which the session check must refuse.
  std::string AnswerSessionID;  // "" answers for the session asked about
  // Each counter rises once per call that reaches the fake, so a test can tell a cache hit (count
  // unchanged) from a trip to the service.
  int SessionCalls = 0;
  int QueryUsersCalls = 0;
  TStrings LastQueriedGuids;
  int SpaceCalls = 0;
};
// The fakes are built by the client's class factories, not by the test, so they reach the
// fixture's state through this pointer; SetUp points it at fService and TearDown clears it.
TFakeService* gService = nullptr;

class TFakeSessions : public TISUserSessionsClient {
 public:
  using TISUserSessionsClient::TISUserSessionsClient;
  // Fills the account as the service would; the user name carries the call number, so "call 1"
  // seen after a second check proves the data came from the first call.
  void DoGetSessionInfo(TISUserAccount& AUser, bool) override {
    ++gService->SessionCalls;
    // Falls back to SessionId(), the session the client is asking about, so with no scripted
    // answer the IDs always match.
    AUser.SessionID = gService->AnswerSessionID.empty() ? SessionId() : gService->AnswerSessionID;
    AUser.UserID = "{USER-1}";
    AUser.Username = "call " + std::to_string(gService->SessionCalls);
  }
};

class TFakeAccounts : public TISUserAccountsClient {
 public:
  using TISUserAccountsClient::TISUserAccountsClient;
  // Answers one record per requested GUID, in the requested order, and keeps the list so a test
  // can see whether already cached GUIDs were sent again.
  std::unique_ptr<TISUserAccounts> DoQueryUsers(const TStrings& Guids) override {
    ++gService->QueryUsersCalls;
    gService->LastQueriedGuids = Guids;
    auto result = TISUserAccounts::NewUserAccounts();
    for (const std::string& guid : Guids) {
      auto user = TISUserAccount::NewUserAccount();
      user->UserID = guid;
      user->Username = "from service";
      result->Add(std::move(user));
    }
    return result;
  }
};

class TFakeSpaces : public TISUserSpacesClient {
 public:
  using TISUserSpacesClient::TISUserSpacesClient;
  // Only "missing" is not found; any other ID gets a space holding one tool, "wiki".
  bool DoGetSpace(std::string_view SpaceID, TISSpace& ASpace) override {
    ++gService->SpaceCalls;
    if (SpaceID == "missing") return false;
    ASpace.SpaceID = SpaceID;
    ASpace.Tools.AddNewTool().Name = "wiki";
    return true;
  }
};

// Only the three transport classes are swapped for fakes; validation, caching and invalidation are
// TISClient's own code under test.
class TFakeClient : public TISClient {
 public:
  TISUserSessionsClientClass UserSessionsClass() const override {
    // The client builds its sessions transport through this function pointer, which here yields a
    // TFakeSessions.
    return &CreateInterfaceClient<TISUserSessionsClient, TFakeSessions>;
  }
  TISUserAccountsClientClass UserAccountsClass() const override {
    return &CreateInterfaceClient<TISUserAccountsClient, TFakeAccounts>;
  }
  TISUserSpacesClientClass UserSpacesClass() const override {
    return &CreateInterfaceClient<TISUserSpacesClient, TFakeSpaces>;
  }
};

class ISClientTest : public ::testing::Test {
 protected:
  // The cache flags are process-wide, so each test starts with all four on; a test that turns one
  // off does not leak into the next.
  void SetUp() override {
    gService = &fService;
    InitializeISCaches();
    cSessionCacheEnabled = cUserCacheEnabled = cOrgCacheEnabled = cSpaceCacheEnabled = true;
  }
  // The factory hooks are global too and CreateISClient consults them, so the factory test's
  // settings are cleared here as well.
  void TearDown() override {
    gService = nullptr;
    FinalizeISCaches();
    cSessionCacheEnabled = cUserCacheEnabled = cOrgCacheEnabled = cSpaceCacheEnabled = true;
    ISClientClass = nullptr;
    CreateISClientProc = nullptr;
    DestroyISClientProc = nullptr;
  }

  TFakeService fService;
  TFakeClient fClient;
};

TEST_F(ISClientTest, ABlankSessionIsRefusedBeforeAnyLookup) {
  TISUserAccount user;
  try {
    fClient.ValidateRequest("", false, user);
    FAIL() << "no exception";
  } catch (const EVLDClientException& E) {
    EXPECT_EQ(E.Message, "Access denied! Session ID cannot be blank.");
    EXPECT_EQ(E.ErrorCode, -1);
    EXPECT_EQ(E.LogLevel, llDebug);
  }
  // The refusal comes before any transport call, so the service is never asked.
  EXPECT_EQ(fService.SessionCalls, 0);
  // The client's own session is still blank, so asking for its user fails the same way.
  EXPECT_THROW(fClient.UserSessions().GetUserIDBySession(true), EVLDClientException);
}

TEST_F(ISClientTest, AnAnswerForAnotherSessionIsRefusedButLetterCaseDoesNotCount) {
  TISUserAccount user;
  fService.AnswerSessionID = "abc-DEF";
  // The IDs match regardless of letter case, and the client keeps the session as the caller gave
  // it, not the service's spelling.
  EXPECT_NO_THROW(fClient.ValidateRequest("ABC-def", true, user));
  EXPECT_EQ(fClient.SessionId, "ABC-def");

  // Both identifiers are credentials: the message (which is logged) shows them masked.
  fService.AnswerSessionID = "{5E55104A-0000-4000-8000-0000000000B2}";
  try {
    fClient.ValidateRequest("{5E55104A-0000-4000-8000-0000000000A1}", true, user);
    FAIL() << "no exception";
  } catch (const EVLDException& E) {
    // Each ID shows only its last four characters after "****": "...0000000000A1}" becomes
    // "****0A1}".
    EXPECT_EQ(E.Message, "Bad Session ID! Expected ****0A1}, Got ****0B2}");
    // A mismatch is the service's error (code 0, llError), unlike the caller's blank session (code
    // -1, llDebug).
    EXPECT_EQ(E.ErrorCode, 0);
    EXPECT_EQ(E.LogLevel, llError);
  }
}

TEST_F(ISClientTest, WithTheSessionCacheOnASecondCheckIsAnsweredFromIt) {
  TISUserAccount first, second, third;
  fClient.ValidateRequest("S1", false, first);
  // "s1" finds the entry stored under "S1": the cache key is compared without regard to case.
  fClient.ValidateRequest("s1", false, second);
  EXPECT_EQ(fService.SessionCalls, 1);
  EXPECT_EQ(second.Username, "call 1");
  EXPECT_EQ(second.UserID, "{USER-1}");

  fClient.ValidateRequest("S1", true, third);  // goes to the service and refreshes the entry
  EXPECT_EQ(fService.SessionCalls, 2);
  EXPECT_EQ(third.Username, "call 2");
  TISUserAccount cached;
  ASSERT_TRUE(SessionsCache().GetObject("S1", cached));
  EXPECT_EQ(cached.Username, "call 2");
  // With false the answer may come from the cached session; compare the cache-off test, where the
  // same call reaches the base transport and gets "".
  EXPECT_EQ(fClient.UserSessions().GetUserIDBySession(false), "{USER-1}");

  SessionsCache().Invalidate("{user-1}");  // stored with the user's GUID as user data
  // The user data matched although it was stored as "{USER-1}", so invalidation ignores letter
  // case.
  EXPECT_FALSE(SessionsCache().GetObject("S1", cached));
}

TEST_F(ISClientTest, WithTheSessionCacheOffEveryCheckAsksTheService) {
  cSessionCacheEnabled = false;
  TISUserAccount user;
  fClient.ValidateRequest("S1", false, user);
  fClient.ValidateRequest("S1", false, user);
  EXPECT_EQ(fService.SessionCalls, 2);
  // Nothing was stored while the flag was off.
  EXPECT_EQ(SessionsCache().Count(), 0);
  EXPECT_EQ(fClient.UserSessions().GetUserIDBySession(false), "");  // base transport: no answer
}

TEST_F(ISClientTest, BulkUserQueryIsAllFromTheCacheOrOneQueryForTheWholeList) {
  TISUserAccount cached;
  cached.Username = "from cache";
  for (const char* guid : {"{A}", "{B}"}) {
    cached.UserID = guid;
    UserCache().AddObject(guid, "", &cached);
  }
  // {C} is not cached, so the whole list goes to the service in one query, {A} and {B} included;
  // the answer replaces the cached copies, hence "from service" first.
  auto result = fClient.UserAccounts().QueryUsers(TStrings{"{A}", "{B}", "{C}"}, false);
  ASSERT_TRUE(result);
  EXPECT_EQ(fService.QueryUsersCalls, 1);
  EXPECT_EQ(fService.LastQueriedGuids, (TStrings{"{A}", "{B}", "{C}"}));
  ASSERT_EQ(result->Count(), 3);
  EXPECT_EQ(result->GetItems(0)->Username, "from service");

  // The answer refreshed the cache: now every GUID is there.
  result = fClient.UserAccounts().QueryUsers(TStrings{"{C}", "{A}"}, false);
  // Every GUID is cached now, so no call is made and the records come back in the requested order,
  // {C} first.
  EXPECT_EQ(fService.QueryUsersCalls, 1);
  ASSERT_EQ(result->Count(), 2);
  EXPECT_EQ(result->GetItems(0)->UserID, "{C}");

  // true forces the service even though {A} is cached.
  fClient.UserAccounts().QueryUsers(TStrings{"{A}"}, true);
  EXPECT_EQ(fService.QueryUsersCalls, 2);
}

TEST_F(ISClientTest, AccountChangesDropTheUsersCachedSessionsAndAccount) {
  TISUserAccount user;
  fClient.ValidateRequest("S1", false, user);
  // After the update and the deactivation, neither the session nor the account is left in its
  // cache.
  fClient.UpdateUser(user);
  fClient.UserAccounts().DeactivateUserAccount("{USER-1}");
  TISUserAccount found;
  EXPECT_FALSE(SessionsCache().GetObject("S1", found));
  EXPECT_FALSE(UserCache().GetObject("{USER-1}", found));

  // An update drops the sessions and stores the new account data.
  fClient.ValidateRequest("S1", false, user);
  user.Username = "renamed";
  // Unlike a deactivation, the update stores the account it was given in the user cache.
  fClient.UserAccounts().UpdateUserAccount(user);
  EXPECT_FALSE(SessionsCache().GetObject("S1", found));
  ASSERT_TRUE(UserCache().GetObject("{USER-1}", found));
  EXPECT_EQ(found.Username, "renamed");
}

TEST_F(ISClientTest, SpacesAreCachedUnderPrefixedKeysOnlyWhenFound) {
  TISSpace space;
  EXPECT_TRUE(fClient.UserSpaces().GetSpace("{SP1}", space));
  TISSpace again;
  EXPECT_TRUE(fClient.UserSpaces().GetSpace("{SP1}", again));
  // The second lookup is answered from the cache.
  EXPECT_EQ(fService.SpaceCalls, 1);
  ASSERT_EQ(again.Tools.Count(), 1);
  EXPECT_EQ(again.Tools.GetItems(0)->Name, "wiki");
  TISSpace direct;
  // The space cache key is "Space" followed by the space ID.
  EXPECT_TRUE(SpaceCache().GetObject("Space{SP1}", direct));

  EXPECT_FALSE(fClient.UserSpaces().GetSpace("missing", space));
  EXPECT_FALSE(fClient.UserSpaces().GetSpace("missing", space));
  // A space that is not found is never cached: one call for {SP1} plus one per miss makes 3.
  EXPECT_EQ(fService.SpaceCalls, 3);
}

TEST_F(ISClientTest, InvalidateCacheClearsTheCachesThatAreOn) {
  TISUserAccount user;
  SessionsCache().AddObject("S", "", &user);
  UserCache().AddObject("U", "", &user);
  cUserCacheEnabled = false;
  // Only caches whose flag is on are cleared; the user cache is off, so its one entry stays.
  fClient.InvalidateCache();
  EXPECT_EQ(SessionsCache().Count(), 0);
  EXPECT_EQ(UserCache().Count(), 1);
}

// The base transport of each operation.
TEST_F(ISClientTest, TheBaseTransportFailsWithItsMessages) {
  // A plain TISClient has no overridden transport classes, so every call below goes to the base
  // transport.
  TISClient client;
  client.SessionId = "S7";
  TISUserAccount user;
  TISOrgAccount organisation;
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { client.UserSessions().DoLogin("u", "p", false, user); }, "Sign in failed!"},
      {[&] { client.UserSessions().DoGetSessionInfo(user, false); }, "Failed to get session: S7"},
      {[&] { client.UserAccounts().DoGetUserAccount(user, false); }, "Failed to get user account"},
      {[&] { client.UserAccounts().DoGetOrgAccount(organisation, false); }, "Failed to get org account"},
      {[&] { client.UserAccounts().DoQueryFullUserDetails("U", user); }, "Failed to get full user details"},
  };
  // Each base operation raises a server error (code 0, llError) carrying its own message; the
  // session lookup appends the client's SessionId.
  for (const auto& [call, message] : cases) {
    try {
      call();
      ADD_FAILURE() << "no exception for " << message;
    } catch (const EVLDException& E) {
      EXPECT_EQ(E.Message, message);
      EXPECT_EQ(E.ErrorCode, 0);
      EXPECT_EQ(E.LogLevel, llError);
    }
  }
  // The non-raising base operations answer null, false and a blanked out-ID; GainReputationPoints
  // answers 7 for 7.
  EXPECT_FALSE(client.UserAccounts().QueryUsers(TStrings{"{A}"}, true));
  EXPECT_FALSE(client.UserAccounts().QueryUsers("UserName=x", "", false, 0));
  std::string id = "stale";
  EXPECT_FALSE(client.UserAccounts().CreateGroup("g", id));
  EXPECT_EQ(id, "");
  EXPECT_EQ(client.UserAccounts().GainReputationPoints("A", 7), 7);
}

TEST_F(ISClientTest, TheFactoryUsesTheHookTheClassOrNothing) {
  // With neither hook nor class set, the factory makes nothing.
  EXPECT_EQ(CreateISClient(nullptr), nullptr);

  ISClientClass = &CreateISClientOf<TFakeClient>;
  TISClientPtr client = CreateISClient(nullptr);
  EXPECT_NE(dynamic_cast<TFakeClient*>(client.get()), nullptr);

  // A non-null sentinel, so the check below proves the hook received the nullptr server.
  TCustomObjectServer* seenServer = reinterpret_cast<TCustomObjectServer*>(0x1);
  int destroyed = 0;
  CreateISClientProc = [&](TCustomObjectServer* AServer) {
    seenServer = AServer;
    return std::make_unique<TISClient>();
  };
  DestroyISClientProc = [&](std::unique_ptr<TISClient> AClient) {
    ++destroyed;
    AClient.reset();
  };
  {
    // The hook wins over ISClientClass, which is still set, because the client made is no
    // TFakeClient.
    TISClientPtr hooked = CreateISClient(nullptr);
    EXPECT_EQ(seenServer, nullptr);
    EXPECT_EQ(dynamic_cast<TFakeClient*>(hooked.get()), nullptr);
  }
  // Leaving the scope destroyed the client through DestroyISClientProc, exactly once.
  EXPECT_EQ(destroyed, 1);
}

TEST_F(ISClientTest, SettingAnEmptyServiceUrlKeepsTheCurrentOne) {
  // The default URL keeps "$domain" unexpanded.
  EXPECT_EQ(GetIdentityServiceURL(), "http://ids.$domain/?cls=soap");
  SetIdentityServiceURL("http://127.0.0.1:1/?cls=soap");
  SetIdentityServiceURL("");
  EXPECT_EQ(GetIdentityServiceURL(), "http://127.0.0.1:1/?cls=soap");
  // The URL is global, so the default is put back for later tests.
  SetIdentityServiceURL(cDefaultISUrl);
  EXPECT_EQ(GetCookiesVersion(), "2");
}

// ---------------------------------------------------------------------------------------------
// Records

TISUserAccount SampleAccount() {
  TISUserAccount account;
  account.SessionID = "S1";
  account.UserID = "{U1}";
  account.Username = "ann";
  account.PrimaryAdministrator = 1;
  account.LastLoginDate = 43529.58831;  // 2019-03-05T14:07:10.
  // A zero date is written to JSON as "", as the expected text below shows.
  account.LastModifiedDate = 0;
  account.Parameters.Add("Lang", "en");
  auto group = std::make_unique<TISParameters>();
  group->Add("GroupId", "{G1}");
  group->Add("Name", "Staff");
  account.Groups.Add(std::move(group));
  return account;
}

TEST(ISRecordsTest, AnAccountsJsonFormHasEveryMemberInOrderWithNestedLists) {
  TISUserAccount account = SampleAccount();
  account.LastLoginDate = 43529.5;  // 2019-03-05 12:00
  // Members appear in declaration order; each list is an object with a "Records" array, and a
  // group is itself such a list of name and value pairs.
  const std::string text = CreateJSONObject(&account).dump();
  EXPECT_EQ(text,
            R"({"SessionID":"S1","UserID":"{U1}","AccountID":"","Username":"ann","Domain":"","Password":"",)"
            R"("FirstName":"","LastName":"","FullName":"","Organisation":"","PrimaryAdministrator":1,"Email":"",)"
            R"("PasswordExpired":0,"LastLoginDate":"2019-03-05T12:00:00.000Z","LastModifiedDate":"",)"
            R"("Parameters":{"Records":[{"Name":"Lang","Value":"en"}]},)"
            R"("Groups":{"Records":[{"Records":[{"Name":"GroupId","Value":"{G1}"},{"Name":"Name","Value":"Staff"}]}]}})");

  TISUserAccount read;
  ReadJSONObject(CreateJSONObject(&account), &read);
  // The round trip keeps nested groups, and the parameter lookup ignores the name's letter case.
  EXPECT_EQ(read.Groups.GetItems(0)->GetState_Parameter("groupid"), "{G1}");
  // The date read back equals the value written, with no rounding.
  EXPECT_EQ(read.LastLoginDate, 43529.5);
}

TEST(ISRecordsTest, CopiesAndClonesAreDeep) {
  TISUserAccount account = SampleAccount();
  std::unique_ptr<TISUserAccount> clone = account.Clone();
  // Changing the original's nested value and clearing its parameters must leave the clone
  // untouched.
  account.Groups.GetItems(0)->GetItems(0)->Value = "{changed}";
  account.Parameters.Clear();
  EXPECT_EQ(clone->Groups.GetItems(0)->GetState_Parameter("GroupId"), "{G1}");
  EXPECT_EQ(clone->Parameters.GetState_Parameter("LANG"), "en");
  EXPECT_EQ(clone->PrimaryAdministrator, 1);
  EXPECT_EQ(clone->Parameters.Find("missing"), nullptr);
  // An absent name gives nullptr from Find and "" from GetState_Parameter.
  EXPECT_EQ(clone->Parameters.GetState_Parameter("missing"), "");

  TISOrgAccount organisation;
  organisation.SessionID = "S";
  organisation.AccountID = "{O}";
  organisation.UserAccounts.Add(account.Clone());
  TISOrgAccount target;
  organisation.CopyTo(target);
  EXPECT_EQ(target.SessionID, "");  // not copied
  EXPECT_EQ(target.AccountID, "{O}");
  ASSERT_EQ(target.UserAccounts.Count(), 1);
  // Nested user accounts are copied along with the organisation.
  EXPECT_EQ(target.UserAccounts.GetItems(0)->Username, "ann");
}

TEST(ISRecordsTest, NewAccountsComeFromTheRegisteredClass) {
  class TMyAccount : public TRecord<TMyAccount, TISUserAccount> {
   public:
    TESSARIN_FIELDS()
  };
  ISUserAccountClass = &ClassOf<TMyAccount>();
  // NewUserAccount builds the registered class while ISUserAccountClass is set, and the base class
  // once it is reset to nullptr.
  EXPECT_NE(dynamic_cast<TMyAccount*>(TISUserAccount::NewUserAccount().get()), nullptr);
  ISUserAccountClass = nullptr;
  EXPECT_EQ(dynamic_cast<TMyAccount*>(TISUserAccount::NewUserAccount().get()), nullptr);
  // A new space is public by default.
  EXPECT_EQ(TISSpace().IsPublic, 1);
}

}  // namespace
