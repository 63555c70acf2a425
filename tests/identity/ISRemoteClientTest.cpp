// The remote identity client over real HTTP on 127.0.0.1: against a scripted server (fault rules,
// the password digest on the wire, converters, paged and free-text queries, connection reuse) and
// against the development identity service (the session check end to end, login, bulk queries,
// a stopped service).
#include "identity/vld_ISRemoteClient.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>

#include "diagnostics/SystemExceptions.h"
#include "identity/DevIdentityProcess.h"
#include "identity/IdentitySoapEncoding.h"
#include "identity/vld_ISCache.h"
#include "support/TinyHttpServer.h"

namespace {

// Outbound posts go through libcurl as in the library (installed once for the program).
class TInternetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { InitializeInternet(); }
  void TearDown() override { FinalizeInternet(); }
};
// Google Test owns the environment passed to AddGlobalTestEnvironment; registering at static
// initialisation makes it run around all tests of the program.
[[maybe_unused]] ::testing::Environment* const gInternet = ::testing::AddGlobalTestEnvironment(new TInternetEnvironment);

// ---------------------------------------------------------------------------------------------
// Scripted replies

std::string ReplyText(const std::string& AOperation, const std::function<void(TSoapTypedWriter&)>& AFill) {
  // Builds an encoded, document-wrapped SOAP body whose wrapper is "<operation>Response" in the
  // tempuri namespace; with no AFill the message is empty, which the malformed-reply cases use.
  TSoapDocument reply(AOperation + "Response xmlns=\"http://tempuri.org/\"");
  reply.Encoded = true;
  reply.SoapStyle = ssDocumentWrapped;
  TSoapTypedWriter writer(*reply.SoapMessage());
  if (AFill) AFill(writer);
  return reply.Getproperty_Value();
}

TTinyHttpReply Ok(const std::string& AOperation, const std::function<void(TSoapTypedWriter&)>& AFill = {}) {
  TTinyHttpReply reply;
  reply.Headers.push_back("Content-Type: text/xml; charset=utf-8");
  reply.Body = ReplyText(AOperation, AFill);
  return reply;
}

// A SOAP fault with HTTP status 500 whose detail holds ErrorCode; the client turns that code into
// a client or a server error, as FaultRuleTest sets out.
TTinyHttpReply Fault(const std::string& AErrorCode, const std::string& AText) {
  TSoapDocument document;
  document.FaultCode()->Setproperty_ElementData("soap:Client");
  document.FaultString()->Setproperty_ElementData(AText);
  document.FaultActor()->Setproperty_ElementData("");
  document.Faultdetail()->AddChild("ErrorCode", AErrorCode);
  TTinyHttpReply reply;
  reply.Status = 500;
  reply.Reason = "Internal Server Error";
  reply.Headers.push_back("Content-Type: text/xml; charset=utf-8");
  reply.Body = document.Getproperty_Value();
  return reply;
}

// A complete result with session and user; tests blank single members of it to build malformed or
// edge-case replies.
TIDS_LoginResult LoginResult(const std::string& ASessionId) {
  TIDS_LoginResult result;
  result.SessionId = ASessionId;
  result.User.UserId = "{U1}";
  result.User.AccountId = "{O1}";
  result.User.UserName = "ann";
  result.User.FirstName = "Ann";
  result.User.LastName = "Archer";
  result.User.Email = "ann@example.org";
  result.LastUseDate = 45000.25;
  return result;
}

// A server answering each request with the next scripted reply (an empty script: a fault).
class ScriptedServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeIdentityUnits();
    // With the session cache off, every check reaches the scripted server.
    cSessionCacheEnabled = false;
    // The handler and Script share fScript and fRepeat under fLock; with fRepeat the front reply
    // is kept and answers every request.
    fServer = std::make_unique<TTinyHttpServer>([this](const TTinyHttpRequest&) {
      std::lock_guard<std::mutex> lock(fLock);
      if (fScript.empty()) return Fault("0", "no reply scripted");
      TTinyHttpReply reply = fScript.front();
      if (!fRepeat) fScript.pop_front();
      return reply;
    });
    // The service URL is global; it points at this server for the test and TearDown restores the
    // default.
    SetIdentityServiceURL(fServer->Url("/?cls=soap"));
    fClient = CreateISClient(nullptr);
  }
  void TearDown() override {
    // The client goes before the server it talks to, and both before the identity units are
    // finalised.
    fClient.reset();
    fServer.reset();
    FinalizeIdentityUnits();
    cSessionCacheEnabled = true;
    SetIdentityServiceURL(cDefaultISUrl);
  }

  void Script(std::initializer_list<TTinyHttpReply> AReplies, bool ARepeat = false) {
    std::lock_guard<std::mutex> lock(fLock);
    fScript.assign(AReplies);
    fRepeat = ARepeat;
  }
  std::vector<TTinyHttpRequest> Requests() { return fServer->Requests(); }

  std::mutex fLock;
  std::deque<TTinyHttpReply> fScript;
  bool fRepeat = false;
  std::unique_ptr<TTinyHttpServer> fServer;
  TISClientPtr fClient;
};

TEST_F(ScriptedServerTest, TheRegisteredClientIsTheRemoteOne) {
  EXPECT_NE(dynamic_cast<TISRemoteClient*>(fClient.get()), nullptr);
  // The same "3.0" appears in the request body of the session check below.
  EXPECT_EQ(dynamic_cast<TISRemoteClient&>(*fClient).RequestAPIVersion, "3.0");
}

TEST_F(ScriptedServerTest, LoginSendsTheMD5DigestOfThePasswordUnlessItIsEncoded) {
  const TIDS_LoginResult result = LoginResult("S1");
  // The reply repeats, so both logins get a result.
  Script({Ok("Login", [&](TSoapTypedWriter& AWriter) { AWriter.WriteObject("LoginResult", &result); })}, true);
  TISUserAccount account;
  fClient->UserSessions().DoLogin("ann", "secret", false, account);
  fClient->UserSessions().DoLogin("ann", "already-encoded", true, account);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first body carries the expected digest text, never the plain password, no session element
  // and SecureLogin true.
  EXPECT_NE(requests[0].Body.find(">5ebe2294ecd0e0f08eab7690d2a6ee69</Password>"), std::string::npos)
      << requests[0].Body;
  EXPECT_EQ(requests[0].Body.find("secret"), std::string::npos);
  EXPECT_EQ(requests[0].Body.find("SessionID"), std::string::npos);
  EXPECT_NE(requests[0].Body.find(">true</SecureLogin>"), std::string::npos);
  // With the encoded flag the password is sent unchanged.
  EXPECT_NE(requests[1].Body.find(">already-encoded</Password>"), std::string::npos);
  // The SOAPAction header is the bare operation name.
  EXPECT_EQ(requests[0].Header("SOAPAction"), "Login");
  EXPECT_EQ(account.SessionID, "S1");
}

// Which faults are the caller's (client errors, code -1) and which are the server's (code 0).
struct TFaultCase {
  const char* Name;
  bool AtLogin;  // else at the session lookup
  const char* ErrorCode;
  // true expects EVLDClientException with code -1 and llDebug; false expects EVLDException with
  // code 0 and llError.
  bool ClientError;
  // At the session lookup the fault text gets the prefix "Failed to get session: ".
  const char* Message;
};

class FaultRuleTest : public ScriptedServerTest, public ::testing::WithParamInterface<TFaultCase> {};

TEST_P(FaultRuleTest, FaultsBecomeTheirErrors) {
  const TFaultCase& c = GetParam();
  Script({Fault(c.ErrorCode, "Nope")});
  TISUserAccount account;
  auto call = [&] {
    if (c.AtLogin)
      fClient->UserSessions().Login("ann", "pw", false, account);
    else
      fClient->ValidateRequest("S1", false, account);
  };
  if (c.ClientError) {
    try {
      call();
      FAIL() << "no exception";
    } catch (const EVLDClientException& E) {
      EXPECT_EQ(E.Message, c.Message);
      EXPECT_EQ(E.ErrorCode, -1);
      EXPECT_EQ(E.LogLevel, llDebug);
    }
  } else {
    try {
      call();
      FAIL() << "no exception";
    } catch (const EVLDException& E) {
      EXPECT_EQ(E.Message, c.Message);
      EXPECT_EQ(E.ErrorCode, 0);
      EXPECT_EQ(E.LogLevel, llError);
    }
  }
}

// Each code is a client error only for its own operation: 401 and 404 at login, 402 at the session
// lookup; the same codes at the other operation are server errors, like 500.
INSTANTIATE_TEST_SUITE_P(
    Faults, FaultRuleTest,
    ::testing::Values(TFaultCase{"LoginWrongPassword", true, "401", true, "Nope"},
                      TFaultCase{"LoginUnknownUser", true, "404", true, "Nope"},
                      TFaultCase{"LoginServerFault", true, "500", false, "Nope"},
                      TFaultCase{"LoginSessionCodeIsNotAClientError", true, "402", false, "Nope"},
                      TFaultCase{"SessionUnknown", false, "402", true, "Failed to get session: Nope"},
                      TFaultCase{"SessionServerFault", false, "500", false, "Failed to get session: Nope"},
                      TFaultCase{"SessionLoginCodeIsNotAClientError", false, "401", false,
                                 "Failed to get session: Nope"}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// A reply that is no fault and carries no login result (or one without its session or user) is
// the exchange's error at login and at the session check, never a success with an empty account.
TEST_F(ScriptedServerTest, MalformedLoginAndSessionRepliesAreErrors) {
  TIDS_LoginResult noSession = LoginResult("");
  TIDS_LoginResult noUser = LoginResult("S1");
  noUser.User.UserId.clear();
  const struct Case {
    const char* name;
    bool atLogin;
    TTinyHttpReply reply;
  } cases[] = {
      {"LoginEmptyMessage", true, Ok("Login")},
      {"LoginNoSession", true, Ok("Login", [&](TSoapTypedWriter& AWriter) { AWriter.WriteObject("LoginResult", &noSession); })},
      {"LoginNoUser", true, Ok("Login", [&](TSoapTypedWriter& AWriter) { AWriter.WriteObject("LoginResult", &noUser); })},
      {"LoginAnswerOfAnotherOperation", true, Ok("Logout")},
      {"SessionEmptyMessage", false, Ok("GetSessionInfo")},
      {"SessionNoUser", false,
       Ok("GetSessionInfo", [&](TSoapTypedWriter& AWriter) { AWriter.WriteObject("LoginResult", &noUser); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script({c.reply});
    TISUserAccount account;
    try {
      if (c.atLogin)
        fClient->UserSessions().Login("ann", "pw", false, account);
      else
        fClient->ValidateRequest("S1", false, account);
      ADD_FAILURE() << "no error";
    } catch (const EVLDClientException& E) {
      // A malformed reply must not look like the caller's fault; this handler comes first, so a
      // client error is reported here and not taken by the next one.
      ADD_FAILURE() << "a client error: " << E.Message;
    } catch (const EVLDException& E) {
      EXPECT_NE(E.Message.find("the identity service's reply is malformed"), std::string::npos) << E.Message;
      EXPECT_EQ(E.ErrorCode, 0);
    }
    // A failed exchange leaves the account's session and user empty.
    EXPECT_EQ(account.SessionID, "");
    EXPECT_EQ(account.UserID, "");
  }
}

TEST_F(ScriptedServerTest, TheSessionCheckMapsTheLoginResult) {
  TIDS_LoginResult result = LoginResult("s1");
  result.User.UserName = "";
  result.User.FirstName = "Ann";
  result.User.LastName = "";
  result.PasswordExpired = 1;
  for (const char* groupId : {"{G1}", "{G2}"}) {
    TIDS_Parameter& pair = result.User.Groups.Records.AddNew().Records.AddNew();
    pair.Name = "GroupId";
    pair.Value = groupId;
  }
  result.User.Parameters.Records.AddNew().Name = "Language";
  // The test fills the reply with a blank user name, a blank last name, an expired password, two
  // groups and one parameter, to show how each is mapped.
  Script({Ok("GetSessionInfo", [&](TSoapTypedWriter& AWriter) { AWriter.WriteObject("LoginResult", &result); })});

  TISUserAccount account;
  // Must be gone afterwards: the reply replaces the parameters instead of adding to them.
  account.Parameters.Add("Stale", "x");
  fClient->ValidateRequest("S1", false, account);
  // The account takes the reply's "s1" although the request sent "S1".
  EXPECT_EQ(account.SessionID, "s1");
  EXPECT_EQ(account.UserID, "{U1}");
  EXPECT_EQ(account.AccountID, "{O1}");
  EXPECT_EQ(account.Username, "ann@example.org");  // no user name: the e-mail address
  // First and last names are joined, so an empty last name leaves just "Ann".
  EXPECT_EQ(account.FullName, "Ann");
  EXPECT_EQ(account.LastLoginDate, 45000.25);
  // The session check leaves PasswordExpired at 0 although the reply sets it to 1.
  EXPECT_EQ(account.PasswordExpired, 0);
  ASSERT_EQ(account.Groups.Count(), 2);
  EXPECT_EQ(account.Groups.GetItems(1)->GetState_Parameter("GroupId"), "{G2}");
  ASSERT_EQ(account.Parameters.Count(), 1);
  EXPECT_EQ(account.Parameters.GetItems(0)->Name, "Language");

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].Body.find("<SessionID xsi:type=\"xsd:string\" xmlns=\"http://tempuri.org/\">S1</SessionID>"),
            std::string::npos)
      << requests[0].Body;
  EXPECT_NE(requests[0].Body.find(">3.0</APIVersion>"), std::string::npos);
}

TEST_F(ScriptedServerTest, BulkQueriesOfNoGuidsAnswerEmptyWithoutACall) {
  // An empty GUID list answers an empty, non-null list without any request, even with the force
  // flag.
  auto users = fClient->UserAccounts().QueryUsers(TStrings{}, true);
  ASSERT_TRUE(users);
  EXPECT_EQ(users->Count(), 0);
  auto organisations = fClient->UserAccounts().QueryOrganisations(TStrings{});
  ASSERT_TRUE(organisations);
  EXPECT_EQ(organisations->Count(), 0);
  EXPECT_TRUE(Requests().empty());
}

TIDS_QueryUsers Page(bool ADone, const std::string& ALocator, std::initializer_list<const char*> AUserIds) {
  TIDS_QueryUsers page;
  // The Done flag is sent as 1 or 0; the locator tells the client where the next page starts.
  page.Done = ADone ? 1 : 0;
  page.RecordLocator = ALocator;
  for (const char* id : AUserIds) page.Records.AddNew().UserId = id;
  return page;
}

TEST_F(ScriptedServerTest, APagedQueryFollowsTheLocatorAndStopsAtAnEmptyPage) {
  // The second page is not marked done, yet being empty it ends the loop.
  const TIDS_QueryUsers first = Page(false, "2", {"{A}", "{B}"}), second = Page(false, "2", {});
  Script({Ok("QueryUsersDetails", [&](TSoapTypedWriter& AWriter) { AWriter.WriteObject("QueryResult", &first); }),
          Ok("QueryUsersDetails", [&](TSoapTypedWriter& AWriter) { AWriter.WriteObject("QueryResult", &second); })});
  auto users = fClient->UserAccounts().QueryUsers("UserName=a", "{O1}", false, 5);
  ASSERT_EQ(users->Count(), 2);
  EXPECT_EQ(users->GetItems(1)->UserID, "{B}");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].Body.find(">5</BatchSize>"), std::string::npos) << requests[0].Body;
  EXPECT_NE(requests[1].Body.find(">3</BatchSize>"), std::string::npos) << requests[1].Body;  // 5 - locator 2
  EXPECT_NE(requests[1].Body.find(">2</RecordLocator>"), std::string::npos);
  // The organisation filter is sent as AccountId.
  EXPECT_NE(requests[0].Body.find(">{O1}</AccountId>"), std::string::npos);
}

TEST_F(ScriptedServerTest, ByGuidQueriesUseBatchSizeZeroUntilDone) {
  const TIDS_QueryUsers first = Page(false, "1", {"{A}"}), last = Page(true, "", {"{B}"});
  Script({Ok("QueryUsersDetails", [&](TSoapTypedWriter& AWriter) { AWriter.WriteObject("QueryResult", &first); }),
          Ok("QueryUsersDetails", [&](TSoapTypedWriter& AWriter) { AWriter.WriteObject("QueryResult", &last); })});
  // By-GUID queries follow the locator until a page says Done; the last page's {B} is kept.
  auto users = fClient->UserAccounts().QueryUsers(TStrings{"{A}", "{B}"}, true);
  ASSERT_EQ(users->Count(), 2);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[1].Body.find(">0</BatchSize>"), std::string::npos);
  // The GUIDs are sent as <item> elements.
  EXPECT_NE(requests[0].Body.find("<item>{A}</item>"), std::string::npos) << requests[0].Body;
}

TEST_F(ScriptedServerTest, FreeTextQueriesRunOnlyWithAKnownFieldOrAStar) {
  const TIDS_QueryUsers done = Page(true, "", {});
  Script({Ok("QueryUsersDetails", [&](TSoapTypedWriter& AWriter) { AWriter.WriteObject("QueryResult", &done); })}, true);

  // An unknown field name makes no request and answers an empty, non-null list; an empty text does
  // the same.
  auto none = fClient->UserAccounts().QueryUsers("Unknown=1", "", false, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Count(), 0);
  EXPECT_TRUE(fClient->UserAccounts().QueryUsers("", "", false, 0));
  EXPECT_TRUE(Requests().empty());

  fClient->UserAccounts().QueryUsers("*", "", false, 0);
  // Parts are split on "|", except inside quotes, so "FullName=Ann | Archer" stays one value;
  // UserIds takes a comma-separated list, and true sends Exact as true.
  fClient->UserAccounts().QueryUsers("UserName=ann|Email=a@x|\"FullName=Ann | Archer\"|UserIds={A}, {B}", "", true, 0);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string& body = requests[1].Body;
  EXPECT_NE(body.find(">ann</UserName>"), std::string::npos) << body;
  EXPECT_NE(body.find(">a@x</EMail>"), std::string::npos);
  EXPECT_NE(body.find(">Ann | Archer</FullName>"), std::string::npos);
  EXPECT_NE(body.find("<item>{A}</item>"), std::string::npos);
  EXPECT_NE(body.find("<item>{B}</item>"), std::string::npos);
  EXPECT_NE(body.find(">true</Exact>"), std::string::npos);
}

TEST_F(ScriptedServerTest, AFailedRemoteAccountChangeHasStillDroppedTheCachedUser) {
  cSessionCacheEnabled = true;
  TISUserAccount account;
  account.UserID = "{U1}";
  // Stored with the user's GUID as user data, so invalidating the user finds it.
  SessionsCache().AddObject("S1", "{U1}", &account);
  UserCache().AddObject("{U1}", "", &account);
  Script({Fault("500", "not allowed")});
  try {
    fClient->UserAccounts().DeactivateUserAccount("{U1}");
    FAIL() << "no exception";
  } catch (const EVLDException& E) {
    // The service's fault text follows the operation's prefix.
    EXPECT_EQ(E.Message, "Failed to deactivate user account: not allowed");
  }
  // The service refused, yet both caches no longer hold the user.
  EXPECT_EQ(SessionsCache().Count(), 0);
  EXPECT_EQ(UserCache().Count(), 0);
}

TEST_F(ScriptedServerTest, GroupChangesRaiseTheRawFaultAndAnswerTrueOtherwise) {
  Script({Fault("500", "no such group"), Ok("DeleteGroup"),
          Ok("CreateGroup", [](TSoapTypedWriter& AWriter) { AWriter.WriteString("NewGUID", "{NEW}"); })});
  try {
    fClient->UserAccounts().DeleteGroup("{G}");
    FAIL() << "no exception";
  } catch (const EVLDException& E) {
    // Group changes pass the fault text on without a prefix.
    EXPECT_EQ(E.Message, "no such group");
  }
  EXPECT_TRUE(fClient->UserAccounts().DeleteGroup("{G}"));
  std::string id;
  EXPECT_TRUE(fClient->UserAccounts().CreateGroup("Editors", id));
  EXPECT_EQ(id, "{NEW}");
}

TEST_F(ScriptedServerTest, SessionChecksReuseOneConnection) {
  const TIDS_LoginResult result = LoginResult("S1");
  Script({Ok("GetSessionInfo", [&](TSoapTypedWriter& AWriter) { AWriter.WriteObject("LoginResult", &result); })}, true);
  for (int i = 0; i < 20; ++i) {
    TISClientPtr client = CreateISClient(nullptr);
    TISUserAccount account;
    client->ValidateRequest("S1", false, account);
  }
  EXPECT_EQ(Requests().size(), 20u);
  // Twenty separate clients, and the server saw one connection: the connection is kept and shared
  // across client instances.
  EXPECT_EQ(fServer->Connections(), 1);
}

TEST_F(ScriptedServerTest, ASpaceLookupFaultIsNotFoundWithoutAnError) {
  Script({Fault("404", "no space")});
  TISSpace space;
  // A fault from the space lookup answers false and raises nothing.
  EXPECT_FALSE(fClient->UserSpaces().DoGetSpace("{SP}", space));
}

// ---------------------------------------------------------------------------------------------
// The development identity service

const char* const cAnnSession = "{5E55104A-0000-4000-8000-0000000000A1}";
// The session and user of the example data the development service is started with.
const char* const cAnn = "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C01}";

class DevIdentityServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeIdentityUnits();
    cSessionCacheEnabled = false;  // as the service runs
    // Starts the development service as its own process on the example data; the URL it reports is
    // used below.
    fService = std::make_unique<TDevIdentityProcess>(TESSARIN_DEV_IDENTITY_PROGRAM, TESSARIN_DEV_IDENTITY_EXAMPLE);
    SetIdentityServiceURL(fService->Url());
    fClient = CreateISClient(nullptr);
  }
  void TearDown() override {
    fClient.reset();
    fService.reset();
    FinalizeIdentityUnits();
    cSessionCacheEnabled = true;
    SetIdentityServiceURL(cDefaultISUrl);
  }

  std::unique_ptr<TDevIdentityProcess> fService;
  TISClientPtr fClient;
};

TEST_F(DevIdentityServiceTest, ASessionCheckFillsTheAccountWithUserOrganisationAndGroups) {
  TISUserAccount account;
  fClient->ValidateRequest(cAnnSession, false, account);
  EXPECT_EQ(account.SessionID, cAnnSession);
  EXPECT_EQ(account.UserID, cAnn);
  EXPECT_EQ(account.AccountID, "{6B1E7C2A-0D5F-4C3B-9A71-1E2F3A4B5C01}");
  EXPECT_EQ(account.Username, "ann");
  EXPECT_EQ(account.FullName, "Ann Archer");
  EXPECT_EQ(account.PrimaryAdministrator, 1);
  ASSERT_EQ(account.Groups.Count(), 2);
  EXPECT_EQ(account.Groups.GetItems(0)->GetState_Parameter("GroupId"), "{A3C1D2E4-5F60-4718-8293-A4B5C6D7E801}");
  EXPECT_EQ(account.Groups.GetItems(1)->GetState_Parameter("GroupId"), "{A3C1D2E4-5F60-4718-8293-A4B5C6D7E802}");
  // True makes the client ask the service for its current session, which the check set.
  EXPECT_EQ(fClient->UserSessions().GetUserIDBySession(true), cAnn);
}

// With the session cache on, a session it does not hold is asked for, not answered as "no user".
TEST_F(DevIdentityServiceTest, WithTheSessionCacheOnAnUncachedSessionsUserIsAskedFor) {
  cSessionCacheEnabled = true;
  // Cleared so no earlier entry can answer; the session is then set directly, without a check.
  SessionsCache().Clear();
  fClient->SessionId = cAnnSession;
  EXPECT_EQ(fClient->UserSessions().GetUserIDBySession(false), cAnn);
}

// An unknown session, and one that was not given at all (sent without a session header), are
// the identity service's refusals, passed on as client errors with code -1.
TEST_F(DevIdentityServiceTest, AnUnknownOrMissingSessionIsTheClientErrorWithCodeMinusOne) {
  const std::pair<std::string, std::string> cases[] = {
      {"{00000000-0000-0000-0000-000000000000}",
       "Failed to get session: Invalid or expired session: {00000000-0000-0000-0000-000000000000}"},
      {NilString, "Failed to get session: Missing session: no SessionID header."}};
  for (const auto& [session, message] : cases) {
    TISUserAccount account;
    try {
      fClient->ValidateRequest(session, false, account);
      ADD_FAILURE() << message << ": no exception";
    } catch (const EVLDClientException& E) {
      EXPECT_EQ(E.ErrorCode, -1);
      EXPECT_EQ(E.LogLevel, llDebug);
      EXPECT_EQ(E.Message, message);
    } catch (const std::exception& E) {
      ADD_FAILURE() << message << ": " << E.what();
    }
  }
}

TEST_F(DevIdentityServiceTest, LoginWithThePasswordDigestOpensASessionThatChecks) {
  TISUserAccount login;
  // Login with the plain password, which the client turns into the digest the service checks.
  fClient->UserSessions().Login("bob", "bob-dev-password", false, login);
  EXPECT_EQ(login.Username, "bob");
  ASSERT_FALSE(login.SessionID.empty());
  TISUserAccount checked;
  fClient->ValidateRequest(login.SessionID, false, checked);
  EXPECT_EQ(checked.UserID, "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C02}");

  TISUserAccount refused;
  // A wrong password is the caller's error, not the service's.
  EXPECT_THROW(fClient->UserSessions().Login("bob", "wrong", false, refused), EVLDClientException);
}

TEST_F(DevIdentityServiceTest, BulkQueriesAnswerEveryRequestedRecord) {
  // The bulk queries run under Ann's session.
  fClient->SessionId = cAnnSession;
  auto users = fClient->UserAccounts().QueryUsers(
      TStrings{cAnn, "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C02}", "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C03}"}, true);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->Count(), 3);
  TISUserAccount carla;
  ASSERT_TRUE(UserCache().GetObject("{0F9E8D7C-6B5A-4938-8271-605F4E3D2C03}", carla));  // answers refresh the cache
  EXPECT_EQ(carla.Username, "carla@example.net");

  auto organisations = fClient->UserAccounts().QueryOrganisations(TStrings{"{6B1E7C2A-0D5F-4C3B-9A71-1E2F3A4B5C02}"});
  ASSERT_TRUE(organisations);
  ASSERT_EQ(organisations->Count(), 1);
  // An organisation query by GUID returns the one requested record.
  EXPECT_EQ(organisations->GetItems(0)->AccountName, "Second Example GmbH");
}

TEST_F(DevIdentityServiceTest, AStoppedServiceRaisesTheTransportError) {
  // The process is stopped, so nothing listens at the URL.
  fService->Stop();
  TISUserAccount account;
  try {
    fClient->ValidateRequest(cAnnSession, false, account);
    FAIL() << "no exception";
  } catch (const EVLDException& E) {
    EXPECT_EQ(E.ErrorCode, 0);
    // rfind with start position 0 checks that the message begins with the transport error text; a
    // refused connection is a server error with code 0.
    EXPECT_EQ(E.Message.rfind("SOAP error in GetSessionInfo : unable to connect to server", 0), 0u) << E.Message;
  }
}

}  // namespace
