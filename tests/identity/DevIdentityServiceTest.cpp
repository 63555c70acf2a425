// The development identity service in-process: its reply texts (golden), and its operations
// driven through the identity proxy with the post handed straight to the service.
#include "DevIdentityService.h"

#include <gtest/gtest.h>

#include "identity/vld_ISMD5.h"
#include "identity/vld_IdentityManagerService.h"

namespace {

// The fixture's data: bob ({U2}) owns the only session {S1} and has no FirstName, ann ({U1}) alone
// has a group and a parameter, and Org Two has no Site. The golden texts and the expected counts
// below depend on each of these choices.
const char* const cData = R"({
  "organisations": [ { "AccountId": "{O1}", "AccountName": "Org One", "Site": "one.example" },
                     { "AccountId": "{O2}", "AccountName": "Org Two" } ],
  "groups": [ { "GroupId": "{G1}", "GroupName": "Editors", "AccountId": "{O1}" },
              { "GroupId": "{G2}", "GroupName": "Staff", "AccountId": "{O2}" } ],
  "users": [
    { "UserId": "{U1}", "AccountId": "{O1}", "UserName": "ann", "Password": "pw1", "FirstName": "Ann",
      "Email": "ann@one.example", "Groups": ["{G1}"], "Parameters": { "Language": "en" } },
    { "UserId": "{U2}", "AccountId": "{O1}", "UserName": "bob", "Password": "pw2", "Email": "bob@one.example" },
    { "UserId": "{U3}", "AccountId": "{O2}", "UserName": "cy", "Password": "pw3", "Email": "cy@two.example" } ],
  "sessions": [ { "SessionId": "{S1}", "UserId": "{U2}" } ]
})";

// Ends every line with CRLF, the last one included, because the golden replies are compared byte
// for byte. For example, Lines({"a", "b"}) gives "a\r\nb\r\n".
std::string Lines(std::initializer_list<const char*> ALines) {
  std::string text;
  for (const char* line : ALines) text.append(line).append("\r\n");
  return text;
}

// Puts AMessage unchanged into the Body of an envelope whose header carries APIVersion 3.0 and
// ASessionId. An empty ASessionId still sends an empty SessionID element, which is how the
// operations that need no session are sent.
std::string Request(const std::string& ASessionId, const std::string& AMessage) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Header><APIVersion>3.0</APIVersion><SessionID>" +
         ASessionId + "</SessionID></SOAP-ENV:Header><SOAP-ENV:Body>" + AMessage +
         "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// PostToService is a plain function and cannot capture the fixture, so SetUp points this at the
// fixture's service and TearDown sets it back to null.
const TDevIdentityService* gService = nullptr;

// The proxy's post, answered by the service in-process.
int PostToService(const std::string&, const std::string&, TSoapSSLVersion, std::string& AContentEncoding,
                  std::string& AStatus, std::string& AReply, const std::string& ARequest) {
  // The URL and SSL version the proxy passes are ignored; the raw request text goes straight to
  // Handle.
  const TDevSoapReply reply = gService->Handle(ARequest);
  // No content encoding is reported, so the reply text is passed on as it is.
  AContentEncoding.clear();
  // A fault thus reads "HTTP/1.1 500". The same code is also the return value of the post.
  AStatus = "HTTP/1.1 " + std::to_string(reply.Status);
  AReply = reply.Text;
  return reply.Status;
}

// Each test gets freshly loaded data and its own service, so changes made by one test never reach
// another.
class DevIdentityServiceTest : public ::testing::Test {
 protected:
  // The clock is frozen, so LastUseDate in the golden reply is always 2024-03-05T10:20:30.000Z.
  // New sessions are numbered "{NEW-1}", "{NEW-2}", … from fSessions. The order in which the
  // members are declared puts fSessions and fData ahead of fService, so both are initialised
  // before the service is built from them.
  DevIdentityServiceTest()
      : fData(TDevIdentityData::LoadFromText(cData)),
        fService(
            fData, [] { return XMLTextToDateTime("2024-03-05T10:20:30.000Z"); },
            [this] { return "{NEW-" + std::to_string(++fSessions) + "}"; }) {}
  // Installing PostToService as HttpPostImpl routes every proxy call into fService in the same
  // process.
  void SetUp() override {
    gService = &fService;
    HttpPostImpl = &PostToService;
  }
  // Both are cleared so that nothing can post to this fixture's service after it has been
  // destroyed.
  void TearDown() override {
    HttpPostImpl = nullptr;
    gService = nullptr;
  }
  // A proxy for one operation, working for ASessionId.
  std::unique_ptr<TIdentityManagerServiceSoapIntf> Proxy(const std::string& ASessionId = "{S1}") {
    // A new proxy for each call keeps FErrorCode and FFaultString from carrying over between
    // operations. The default session {S1} is bob's.
    auto proxy = std::make_unique<TIdentityManagerServiceSoapIntf>();
    // The URL is only carried along; PostToService never looks at it.
    proxy->FUrl = "http://127.0.0.1:1/?cls=soap";
    proxy->APIVersion = "3.0";
    proxy->SessionID = ASessionId;
    return proxy;
  }

  // Counts the sessions the id generator has handed out, so a test can predict the id of the
  // latest login.
  int fSessions = 0;
  TDevIdentityData fData;
  TDevIdentityService fService;
};

}  // namespace

// The session id is sent in lower case as "{s1}" and still finds bob's {S1}; the reply echoes the
// id exactly as it was sent. Bob's missing names come out as empty self-closing elements.
TEST_F(DevIdentityServiceTest, SessionInfoReplyText) {
  const TDevSoapReply reply = fService.Handle(Request("{s1}", "<GetSessionInfo xmlns=\"http://tempuri.org/\" />"));
  EXPECT_EQ(reply.Status, 200);
  EXPECT_EQ(reply.Text,
            Lines({R"(<?xml version="1.0" encoding="utf-8"?>)",
                   R"(<SOAP-ENV:Envelope xmlns:xsd="http://www.w3.org/2001/XMLSchema")",
                   R"(    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")",
                   R"(    xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)",
                   R"(    <SOAP-ENV:Body xmlns="http://tempuri.org/">)",
                   R"(        <GetSessionInfoResponse xmlns="http://tempuri.org/">)",
                   R"(            <LoginResult xsi:type="IDS_LoginResult">)",
                   R"(                <SessionId xsi:type="xsd:string">{s1}</SessionId>)",
                   R"(                <User xsi:type="IDS_User">)",
                   R"(                    <UserId xsi:type="xsd:string">{U2}</UserId>)",
                   R"(                    <AccountId xsi:type="xsd:string">{O1}</AccountId>)",
                   R"(                    <UserName xsi:type="xsd:string">bob</UserName>)",
                   R"(                    <Domain xsi:type="xsd:string" />)",
                   R"(                    <FirstName xsi:type="xsd:string" />)",
                   R"(                    <LastName xsi:type="xsd:string" />)",
                   R"(                    <FullName xsi:type="xsd:string" />)",
                   R"(                    <Email xsi:type="xsd:string">bob@one.example</Email>)",
                   R"(                    <Organisation xsi:type="xsd:string">Org One</Organisation>)",
                   R"(                    <PrimaryAdministrator xsi:type="xsd:boolean">false</PrimaryAdministrator>)",
                   R"(                    <LastLoginDate xsi:type="xsd:dateTime" />)",
                   R"(                    <LastModifiedDate xsi:type="xsd:dateTime" />)",
                   R"(                    <Parameters xsi:type="IDS_Parameters">)",
                   R"(                        <Records xsi:type="IDS_Parameter" />)",
                   R"(                    </Parameters>)",
                   R"(                    <Groups xsi:type="IDS_Assets">)",
                   R"(                        <Records xsi:type="IDS_Parameters" />)",
                   R"(                    </Groups>)",
                   R"(                </User>)",
                   R"(                <LastUseDate xsi:type="xsd:dateTime">2024-03-05T10:20:30.000Z</LastUseDate>)",
                   R"(                <PasswordExpired xsi:type="xsd:boolean">false</PasswordExpired>)",
                   R"(            </LoginResult>)",
                   R"(        </GetSessionInfoResponse>)",
                   R"(    </SOAP-ENV:Body>)",
                   R"(</SOAP-ENV:Envelope>)"}));
}

// An unknown session gives HTTP 500 and a fault with ErrorCode 402. Both FaultString and
// ErrorMessage name the session.
TEST_F(DevIdentityServiceTest, UnknownSessionFaultText) {
  const TDevSoapReply reply = fService.Handle(Request("{S9}", "<GetUserIDBySession />"));
  EXPECT_EQ(reply.Status, 500);
  EXPECT_EQ(reply.Text,
            Lines({R"(<?xml version="1.0" encoding="utf-8"?>)",
                   R"(<SOAP-ENV:Envelope xmlns:xsd="http://www.w3.org/2001/XMLSchema")",
                   R"(    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")",
                   R"(    xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)",
                   R"(    <SOAP-ENV:Body xmlns="http://tempuri.org/">)",
                   R"(        <SOAP-ENV:Fault>)",
                   R"(            <SOAP-ENV:FaultCode>soap:Client</SOAP-ENV:FaultCode>)",
                   R"(            <SOAP-ENV:FaultString>Invalid or expired session: {S9}</SOAP-ENV:FaultString>)",
                   R"(            <SOAP-ENV:FaultActor />)",
                   R"(            <SOAP-ENV:FaultDetail>)",
                   R"(                <ErrorCode>402</ErrorCode>)",
                   R"(                <ErrorMessage>Invalid or expired session: {S9}</ErrorMessage>)",
                   R"(            </SOAP-ENV:FaultDetail>)",
                   R"(        </SOAP-ENV:Fault>)",
                   R"(    </SOAP-ENV:Body>)",
                   R"(</SOAP-ENV:Envelope>)"}));
}

// Unparsable XML and an empty body both give 400, and an unknown element gives 404. In every case
// the HTTP status is 500.
TEST_F(DevIdentityServiceTest, RequestsThatAreNotOperationsAreFaults) {
  struct Case {
    std::string request, errorCode, faultString;
  };
  const Case cases[] = {
      {"<Envelope><Body><oops></Body>", "400", "XML Parse error"},
      {Request("{S1}", ""), "400", "The request has no operation element."},
      {Request("{S1}", "<DropEverything />"), "404", "Unknown operation: DropEverything"},
  };
  for (const Case& c : cases) {
    const TDevSoapReply reply = fService.Handle(c.request);
    EXPECT_EQ(reply.Status, 500);
    EXPECT_NE(reply.Text.find("<ErrorCode>" + c.errorCode + "</ErrorCode>"), std::string::npos) << reply.Text;
    // No closing tag is appended, so only the start of the fault string is checked.
    EXPECT_NE(reply.Text.find("<SOAP-ENV:FaultString>" + c.faultString), std::string::npos) << reply.Text;
  }
}

// With secure set, the password is sent as the MD5 hex digest of the stored one. Sending the plain
// "pw1" while secure is set is refused with 401, and so is a wrong digest. A login may also use
// the e-mail address, in any letter case.
TEST_F(DevIdentityServiceTest, LoginChecksThePasswordAndOpensASession) {
  struct Case {
    std::string username, password;
    bool secure;
    std::string errorCode;  // "" = success
  };
  const Case cases[] = {
      {"ann", MD5DigestHex("pw1"), true, ""},
      {"ANN@one.example", MD5DigestHex("pw1"), true, ""},
      {"ann", "pw1", false, ""},
      {"ann", "pw1", true, "401"},
      {"ann", MD5DigestHex("wrong"), true, "401"},
      {"nobody", MD5DigestHex("pw1"), true, "404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.username + " " + c.password);
    // Logging in needs no session, so the proxy has none.
    auto proxy = Proxy("");
    TIDS_LoginResult* result = proxy->Login(c.username, c.password, c.secure);
    EXPECT_EQ(proxy->FErrorCode, c.errorCode);
    if (!c.errorCode.empty()) {
      EXPECT_FALSE(proxy->FFaultString.empty());
      continue;
    }
    EXPECT_TRUE(proxy->FFaultString.empty());
    // Only the first three cases succeed, and each one advances fSessions, so they expect {NEW-1},
    // {NEW-2} and {NEW-3} in turn.
    EXPECT_EQ(result->SessionId, "{NEW-" + std::to_string(fSessions) + "}");
    EXPECT_EQ(result->User.UserId, "{U1}");
    // A second proxy that uses the new session id is recognised as ann.
    EXPECT_EQ(Proxy(result->SessionId)->GetUserIDBySession(), "{U1}");
  }
}

// Once Logout has run, {S1} is unknown: GetSessionInfo returns a result with an empty SessionId
// and the proxy records 402.
TEST_F(DevIdentityServiceTest, LogoutEndsTheSession) {
  EXPECT_EQ(Proxy("{S1}")->GetUserIDBySession(), "{U2}");
  Proxy("{S1}")->Logout();
  auto proxy = Proxy("{S1}");
  EXPECT_EQ(proxy->GetSessionInfo()->SessionId, "");
  EXPECT_EQ(proxy->FErrorCode, "402");
}

// The account is the one of the session's user, {O1}. The fields checked come from the data: Org
// One's Site, ann listed before bob, and ann's group and parameter.
TEST_F(DevIdentityServiceTest, UserAndAccountOfTheSession) {
  auto proxy = Proxy("{S1}");
  TIDS_User* user = proxy->GetUserInfo();
  EXPECT_EQ(user->UserId, "{U2}");
  EXPECT_EQ(user->Organisation, "Org One");
  TIDS_Account* account = proxy->GetAccountInfo();
  EXPECT_EQ(account->AccountId, "{O1}");
  EXPECT_EQ(account->Site, "one.example");
  ASSERT_EQ(account->Users.Records.Count(), 2);
  EXPECT_EQ(account->Users.Records[0]->UserName, "ann");
  ASSERT_EQ(account->Users.Records[0]->Groups.Records.Count(), 1);
  // A group record is a parameter list; Records[1] holds its name, here "Editors".
  EXPECT_EQ(account->Users.Records[0]->Groups.Records[0]->Records[1]->Value, "Editors");
  EXPECT_EQ(account->Users.Records[0]->Parameters.Records[0]->Name, "Language");
  ASSERT_EQ(account->Groups.Records.Count(), 1);
  // The query reaches {U3} even though that user belongs to the other organisation.
  EXPECT_EQ(proxy->QueryFullUserDetails("{U3}")->Email, "cy@two.example");
}

// A query by ids returns the users in the order the ids were requested and matches "{u1}" to {U1}
// regardless of letter case. "{missing}" is skipped, and Done = 1 marks the end.
TEST_F(DevIdentityServiceTest, QueriesFilterAndPage) {
  auto proxy = Proxy("{S1}");
  TIDS_UserFilter byIds;
  byIds.UserIds = {"{U3}", "{u1}", "{missing}"};
  TIDS_QueryUsers* users = proxy->QueryUsersDetails(byIds, 0, "");
  ASSERT_EQ(users->Records.Count(), 2);
  EXPECT_EQ(users->Records[0]->UserId, "{U3}");
  EXPECT_EQ(users->Records[1]->UserId, "{U1}");
  EXPECT_EQ(users->Done, 1);

  TIDS_UserFilter byText;
  byText.EMail = "ONE.example";
  // Page size 1 returns ann first with Done 0, plus a locator that, passed back unchanged, fetches
  // bob. A page size of 0 returns every match in one reply.
  TIDS_QueryUsers* page1 = proxy->QueryUsersDetails(byText, 1, "");
  ASSERT_EQ(page1->Records.Count(), 1);
  EXPECT_EQ(page1->Done, 0);
  EXPECT_EQ(page1->RecordLocator, "1");
  TIDS_QueryUsers* page2 = proxy->QueryUsersDetails(byText, 1, page1->RecordLocator);
  ASSERT_EQ(page2->Records.Count(), 1);
  EXPECT_EQ(page2->Records[0]->UserName, "bob");
  EXPECT_EQ(page2->Done, 1);
  // With Exact set, "ONE.example" matches neither ann's address nor bob's.
  byText.Exact = 1;
  EXPECT_EQ(proxy->QueryUsersDetails(byText, 0, "")->Records.Count(), 0);

  TIDS_AccountFilter accounts;
  accounts.AccountIds = {"{O2}"};
  TIDS_QueryAccounts* organisations = proxy->QueryAccountDetails(accounts, 0, "");
  ASSERT_EQ(organisations->Records.Count(), 1);
  EXPECT_EQ(organisations->Records[0]->AccountName, "Org Two");
  // Org Two's only user is cy.
  EXPECT_EQ(organisations->Records[0]->Users.Records.Count(), 1);

  TIDS_GroupFilter ofOrganisation;
  ofOrganisation.OrganisationGUID = "{O2}";
  TIDS_QueryGroups* groups = proxy->QueryGroupDetails(ofOrganisation, 0, "");
  ASSERT_EQ(groups->Groups.Records.Count(), 1);
  // In a group record, Records[0] holds the group id.
  EXPECT_EQ(groups->Groups.Records[0]->Records[0]->Value, "{G2}");

  // Queries refuse an empty session with 402.
  auto anonymous = Proxy("");
  anonymous->QueryUsersDetails(byIds, 0, "");
  EXPECT_EQ(anonymous->FErrorCode, "402");  // queries need a session
}

// Each text breaks one rule: it is not JSON, the top level is not an object, users is not a list,
// a user has no UserId, Groups is not a list, PrimaryAdministrator is not a boolean, a session
// names an unknown user, or AccountId is not a string. A file that cannot be read throws the same
// error.
TEST(DevIdentityDataTest, RefusesMalformedFiles) {
  const char* const cases[] = {
      "not json",
      "[]",
      R"({"users": {}})",
      R"({"users": [ {"UserName": "no id"} ]})",
      R"({"users": [ {"UserId": "{U1}", "Groups": "{G1}"} ]})",
      R"({"users": [ {"UserId": "{U1}", "PrimaryAdministrator": "yes"} ]})",
      R"({"sessions": [ {"SessionId": "{S1}", "UserId": "{nobody}"} ]})",
      R"({"organisations": [ {"AccountId": 5} ]})",
  };
  for (const char* text : cases) EXPECT_THROW(TDevIdentityData::LoadFromText(text), EDevIdentityDataError) << text;
  EXPECT_THROW(TDevIdentityData::LoadFromFile("/nonexistent/identities.json"), EDevIdentityDataError);
}

namespace {

// The changes: who may make them, and the codes of the refusals. Ann is made a primary
// administrator of {O1} with the session {SA}; Bob ({S1}) is not one.
TEST_F(DevIdentityServiceTest, ChangesAreRefusedWithTheirCodes) {
  // These changes go straight into fData before anything is handled, and the service then treats
  // {SA} as an administrator.
  fData.ChangeUser("{U1}")->PrimaryAdministrator = true;
  fData.AddSession("{SA}", "{U1}");
  const std::string longSecret(2000, 's');
  struct Case {
    std::string session, message, errorCode, faultString;
  };
  // The codes used: 402 for a bad session, 403 for missing rights, 404 for an unknown id or an id
  // in another organisation ({U3}, {G2}), and 0 for bad input. An empty session is accepted for
  // ResetPassword and CreateNewUser. "BOB" counts as taken because bob exists.
  const Case cases[] = {
      {"{S1}", "<DeleteUser><UserID>{U1}</UserID></DeleteUser>", "403", "Only a primary administrator may delete users."},
      {"{SA}", "<DeleteUser><UserID>{U1}</UserID></DeleteUser>", "403", "A user cannot delete their own account."},
      {"{SA}", "<DeleteUser><UserID>{U3}</UserID></DeleteUser>", "404", "Unknown user: {U3}"},
      {"{S9}", "<DeleteUser><UserID>{U2}</UserID></DeleteUser>", "402", "Invalid or expired session: {S9}"},
      {"{SA}", "<LogoutUser><UserID>{U9}</UserID></LogoutUser>", "404", "Unknown user: {U9}"},
      {"{SA}", "<DeleteGroup><GroupId>{G2}</GroupId></DeleteGroup>", "404", "Unknown group: {G2}"},
      {"{S1}", "<CreateGroup><GroupName>New</GroupName></CreateGroup>", "403", "Only a primary administrator may create groups."},
      {"{SA}", "<CreateGroup><GroupName></GroupName></CreateGroup>", "0", "A group needs a name."},
      {"{SA}", "<UpdateAccount><Account><AccountId>{O2}</AccountId></Account></UpdateAccount>", "403",
       "Only the administrator's own organisation can be updated."},
      {"{S1}", "<UpdateUser><User><UserId>{U1}</UserId><UserName>ann</UserName></User></UpdateUser>", "403",
       "Only a primary administrator may update other users."},
      {"{S1}", "<UpdatePassword><NewPassword></NewPassword></UpdatePassword>", "0", "The new password must not be empty."},
      {"{S1}", "<UpdatePassword><NewPassword>" + longSecret + "</NewPassword></UpdatePassword>", "0",
       "The new password is too long."},
      {"", "<ResetPassword><Username>nobody</Username></ResetPassword>", "404", "Unknown user name."},
      {"", "<CreateNewUser><NewUser><UserName>BOB</UserName><Password>x</Password></NewUser></CreateNewUser>", "0",
       "The user name or e-mail address is taken: BOB"},
      {"", "<CreateNewUser><NewUser><UserName>dora</UserName></NewUser></CreateNewUser>", "0", "A new user needs a password."},
  };
  for (const Case& c : cases) {
    const TDevSoapReply reply = fService.Handle(Request(c.session, c.message));
    EXPECT_EQ(reply.Status, 500) << c.message;
    EXPECT_NE(reply.Text.find("<ErrorCode>" + c.errorCode + "</ErrorCode>"), std::string::npos) << reply.Text;
    // Here the whole fault string, up to its closing tag, must match.
    EXPECT_NE(reply.Text.find("<SOAP-ENV:FaultString>" + c.faultString + "</SOAP-ENV:FaultString>"), std::string::npos)
        << reply.Text;
    EXPECT_EQ(reply.Text.find(longSecret), std::string::npos);
  }
  // Nothing refused changed anything: both users and both groups are still there.
  EXPECT_NE(fData.FindUser("{U1}"), nullptr);
  // Bob's password stays "pw2" because the refused UpdatePassword calls were made in his session;
  // the group count and Org Two's name are likewise unchanged.
  EXPECT_NE(fData.FindUser("{U2}"), nullptr);
  EXPECT_EQ(fData.FindUser("{U2}")->Password, "pw2");
  EXPECT_EQ(fData.Groups().size(), 2u);
  EXPECT_EQ(fData.FindOrganisation("{O2}")->AccountName, "Org Two");
}

// Deleting {G1} removes it from ann's GroupIds. Deleting bob also ends {S1}. UpdatePassword
// changes the password of the session's own user, and the new value is stored as sent.
TEST_F(DevIdentityServiceTest, DeletingAUserEndsItsSessionsAndDeletingAGroupItsMemberships) {
  fData.ChangeUser("{U1}")->PrimaryAdministrator = true;
  fData.AddSession("{SA}", "{U1}");
  EXPECT_EQ(fService.Handle(Request("{SA}", "<DeleteGroup><GroupId>{G1}</GroupId></DeleteGroup>")).Status, 200);
  EXPECT_TRUE(fData.FindUser("{U1}")->GroupIds.empty());
  EXPECT_EQ(fService.Handle(Request("{SA}", "<DeleteUser><UserID>{U2}</UserID></DeleteUser>")).Status, 200);
  EXPECT_EQ(fData.FindUser("{U2}"), nullptr);
  EXPECT_FALSE(fData.SessionUser("{S1}").has_value());
  EXPECT_EQ(fService.Handle(Request("{SA}", "<UpdatePassword><NewPassword>pw-new</NewPassword></UpdatePassword>")).Status, 200);
  EXPECT_EQ(fData.FindUser("{U1}")->Password, "pw-new");
}

}  // namespace
