// The identity service's SOAP proxy: the exact requests it sends (golden texts), how it reads
// replies and faults, and the password digest.
#include "identity/vld_IdentityManagerService.h"

#include <gtest/gtest.h>

#include <functional>

#include "diagnostics/SystemExceptions.h"
#include "identity/vld_ISMD5.h"

namespace {

// The post the proxy makes, captured instead of sent; answers with the prepared reply.
struct TCapturedPost {
  // CapturePost overwrites all three on every post, so after a call that posts more than once,
  // only the last post is seen.
  std::string Url, Action, Request;
  // The status is returned and also written into the status line; tests set 500 for a fault or 502
  // for a transport failure before calling.
  int Status = 200;
  // When left empty, every call ends with the malformed-reply error, and SendOnly relies on that.
  std::string Reply;
};
// This has to be a global because HttpPostImpl is a plain function pointer that cannot carry
// state; SetUp resets it before each test.
TCapturedPost gPost;

// SetUp installs this as HttpPostImpl. It records the URL, the SOAPAction and the request text,
// then answers with the scripted status and reply.
int CapturePost(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion, std::string& AContentEncoding,
                std::string& AStatus, std::string& AReply, const std::string& ARequest) {
  gPost.Url = AUrl;
  gPost.Action = ASoapAction;
  gPost.Request = ARequest;
  // No content encoding is reported, so the reply text is handed back exactly as scripted.
  AContentEncoding.clear();
  AStatus = "HTTP/1.1 " + std::to_string(gPost.Status);
  AReply = gPost.Reply;
  return gPost.Status;
}

// Lines joined with CR LF, as the XML writer ends them.
std::string Lines(std::initializer_list<const char*> ALines) {
  std::string text;
  // Every line ends in CR LF, the last one included, so {"a","b"} gives "a\r\nb\r\n".
  for (const char* line : ALines) text.append(line).append("\r\n");
  return text;
}

std::string Envelope(const std::string& ABody) {
  // The xsi namespace is declared because reply elements such as UserDetails carry xsi:type
  // attributes; the whole reply is written on one line.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soap:Body>" +
         ABody + "</soap:Body></soap:Envelope>";
}

// Makes a call only for the request it sends: no reply is scripted, so the call ends with the
// malformed-reply error.
void SendOnly(const std::function<void()>& ACall) {
  // EXPECT_THROW is used rather than an assertion so the test goes on to check gPost, which
  // CapturePost filled before the reply was read.
  EXPECT_THROW(ACall(), EVLDException);
}

class IdentityProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting the captured post means a status or reply scripted by an earlier test cannot leak
    // into this one.
    gPost = TCapturedPost{};
    // All of the proxy's posts go through CapturePost; TearDown clears the pointer so other tests
    // see no hook.
    HttpPostImpl = &CapturePost;
    // The golden requests below expect these exact values: this URL, "3.0" in each APIVersion
    // header and this SessionID in each session header.
    fProxy.FUrl = "http://127.0.0.1:8002/?cls=soap";
    fProxy.APIVersion = "3.0";
    fProxy.SessionID = "{5E55104A-0000-4000-8000-0000000000A1}";
  }
  void TearDown() override { HttpPostImpl = nullptr; }

  // gtest builds a new fixture for each test, so records and fault fields from one test never
  // reach the next.
  TIdentityManagerServiceSoapIntf fProxy;
};

}  // namespace

// The request is compared byte for byte. It uses four-space indents and CR LF line ends, with
// APIVersion before SessionID. Each header is in the tempuri namespace with an xsi:type, and an
// operation without parameters is a self-closed element.
TEST_F(IdentityProxyTest, GetSessionInfoSendsBothHeadersAndAnEmptyBodyElement) {
  SendOnly([&] { fProxy.GetSessionInfo(); });
  EXPECT_EQ(gPost.Url, "http://127.0.0.1:8002/?cls=soap");
  EXPECT_EQ(gPost.Action, "GetSessionInfo");
  EXPECT_EQ(gPost.Request,
            Lines({R"(<?xml version="1.0" encoding="utf-8"?>)",
                   R"(<SOAP-ENV:Envelope xmlns:xsd="http://www.w3.org/2001/XMLSchema")",
                   R"(    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")",
                   R"(    xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)",
                   R"(    <SOAP-ENV:Header>)",
                   R"(        <APIVersion xsi:type="xsd:string" xmlns="http://tempuri.org/">3.0</APIVersion>)",
                   R"(        <SessionID xsi:type="xsd:string" xmlns="http://tempuri.org/">{5E55104A-0000-4000-8000-0000000000A1}</SessionID>)",
                   R"(    </SOAP-ENV:Header>)",
                   R"(    <SOAP-ENV:Body xmlns="http://tempuri.org/">)",
                   R"(        <GetSessionInfo xmlns="http://tempuri.org/" />)",
                   R"(    </SOAP-ENV:Body>)",
                   R"(</SOAP-ENV:Envelope>)"}));
}

// A session that was not given (a JSON request's absent member) is left out, never sent as the
// sentinel's bytes, which are no text.
TEST_F(IdentityProxyTest, ASessionThatIsNotSetIsLeftOutOfTheHeader) {
  // The expected header holds APIVersion alone, with no SessionID element at all; compare the
  // empty string in the next test, which does produce an element.
  fProxy.SessionID = NilString;
  SendOnly([&] { fProxy.GetSessionInfo(); });
  EXPECT_EQ(gPost.Request,
            Lines({R"(<?xml version="1.0" encoding="utf-8"?>)",
                   R"(<SOAP-ENV:Envelope xmlns:xsd="http://www.w3.org/2001/XMLSchema")",
                   R"(    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")",
                   R"(    xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)",
                   R"(    <SOAP-ENV:Header>)",
                   R"(        <APIVersion xsi:type="xsd:string" xmlns="http://tempuri.org/">3.0</APIVersion>)",
                   R"(    </SOAP-ENV:Header>)",
                   R"(    <SOAP-ENV:Body xmlns="http://tempuri.org/">)",
                   R"(        <GetSessionInfo xmlns="http://tempuri.org/" />)",
                   R"(    </SOAP-ENV:Body>)",
                   R"(</SOAP-ENV:Envelope>)"}));
}

// The header values as the element tree writes them, whichever way the request is made: escaped
// text, an empty value as an empty element, a value with a control character as it is.
TEST_F(IdentityProxyTest, HeaderValuesAreWrittenAsTheTreeWritesThem) {
  // Each case gives the two header values and the exact two header lines expected for them.
  struct Case {
    std::string apiVersion, sessionID;
    const char *versionLine, *sessionLine;
  };
  // Only &, < and > are escaped, and quotes stay as they are. An empty value becomes a self-closed
  // element, and a tab is written raw, which is why the last expected line is an ordinary string
  // literal with \t.
  const Case cases[] = {
      {"3.0", "{S1}", R"(        <APIVersion xsi:type="xsd:string" xmlns="http://tempuri.org/">3.0</APIVersion>)",
       R"(        <SessionID xsi:type="xsd:string" xmlns="http://tempuri.org/">{S1}</SessionID>)"},
      {"3.0", "a&b<c>\"'", R"(        <APIVersion xsi:type="xsd:string" xmlns="http://tempuri.org/">3.0</APIVersion>)",
       R"(        <SessionID xsi:type="xsd:string" xmlns="http://tempuri.org/">a&amp;b&lt;c&gt;"'</SessionID>)"},
      {"3.0", "", R"(        <APIVersion xsi:type="xsd:string" xmlns="http://tempuri.org/">3.0</APIVersion>)",
       R"(        <SessionID xsi:type="xsd:string" xmlns="http://tempuri.org/" />)"},
      {"", "{S1}", R"(        <APIVersion xsi:type="xsd:string" xmlns="http://tempuri.org/" />)",
       R"(        <SessionID xsi:type="xsd:string" xmlns="http://tempuri.org/">{S1}</SessionID>)"},
      {"3&0", "x\ty", R"(        <APIVersion xsi:type="xsd:string" xmlns="http://tempuri.org/">3&amp;0</APIVersion>)",
       "        <SessionID xsi:type=\"xsd:string\" xmlns=\"http://tempuri.org/\">x\ty</SessionID>"},
  };
  for (const Case& c : cases) {
    // Cases are named by their session value because several of them share the same APIVersion.
    SCOPED_TRACE(c.sessionID);
    fProxy.APIVersion = c.apiVersion;
    fProxy.SessionID = c.sessionID;
    // The same proxy serves every case; each call overwrites gPost, so each comparison sees only
    // its own case's request.
    SendOnly([&] { fProxy.GetSessionInfo(); });
    EXPECT_EQ(gPost.Request,
              Lines({R"(<?xml version="1.0" encoding="utf-8"?>)",
                     R"(<SOAP-ENV:Envelope xmlns:xsd="http://www.w3.org/2001/XMLSchema")",
                     R"(    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")",
                     R"(    xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)", R"(    <SOAP-ENV:Header>)",
                     c.versionLine, c.sessionLine, R"(    </SOAP-ENV:Header>)",
                     R"(    <SOAP-ENV:Body xmlns="http://tempuri.org/">)",
                     R"(        <GetSessionInfo xmlns="http://tempuri.org/" />)", R"(    </SOAP-ENV:Body>)",
                     R"(</SOAP-ENV:Envelope>)"}));
  }
}

TEST_F(IdentityProxyTest, LoginSendsNoSessionHeaderAndTheDigestInOrder) {
  // Although SetUp set a SessionID, Login sends no SessionID header. The parameters go out in the
  // order Username, Password, SecureLogin. The password is MD5DigestHex of the clear text in
  // lowercase hex, and the bool is written as the text true.
  SendOnly([&] { fProxy.Login("ann", MD5DigestHex("secret"), true); });
  EXPECT_EQ(gPost.Action, "Login");
  EXPECT_EQ(gPost.Request,
            Lines({R"(<?xml version="1.0" encoding="utf-8"?>)",
                   R"(<SOAP-ENV:Envelope xmlns:xsd="http://www.w3.org/2001/XMLSchema")",
                   R"(    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")",
                   R"(    xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)",
                   R"(    <SOAP-ENV:Header>)",
                   R"(        <APIVersion xsi:type="xsd:string" xmlns="http://tempuri.org/">3.0</APIVersion>)",
                   R"(    </SOAP-ENV:Header>)",
                   R"(    <SOAP-ENV:Body xmlns="http://tempuri.org/">)",
                   R"(        <Login xmlns="http://tempuri.org/">)",
                   R"(            <Username xsi:type="xsd:string">ann</Username>)",
                   R"(            <Password xsi:type="xsd:string">5ebe2294ecd0e0f08eab7690d2a6ee69</Password>)",
                   R"(            <SecureLogin xsi:type="xsd:boolean">true</SecureLogin>)",
                   R"(        </Login>)",
                   R"(    </SOAP-ENV:Body>)",
                   R"(</SOAP-ENV:Envelope>)"}));
}

TEST_F(IdentityProxyTest, CreateNewUserSendsTheUserMembersThenThePassword) {
  // Unset members are still written: strings as self-closed elements, the boolean as false, and
  // dates as empty dateTime elements. The TIDS_User members come first and Password comes last.
  TIDS_CreateUser user;
  user.UserName = "bob";
  user.Email = "bob@example.org";
  user.Password = "pw";
  // Groups nests two record lists. AddNew on the outer list gives an entry, and that entry's own
  // Records list gets one TIDS_Parameter. It is written as item inside Records inside item inside
  // Records.
  TIDS_Parameter& group = user.Groups.Records.AddNew().Records.AddNew();
  group.Name = "GroupId";
  group.Value = "{G1}";
  SendOnly([&] { fProxy.CreateNewUser(user); });
  EXPECT_EQ(gPost.Action, "CreateNewUser");
  // Parameters has no entries, so it shows up as a Records element that is self-closed but still
  // typed.
  EXPECT_EQ(gPost.Request,
            Lines({R"(<?xml version="1.0" encoding="utf-8"?>)",
                   R"(<SOAP-ENV:Envelope xmlns:xsd="http://www.w3.org/2001/XMLSchema")",
                   R"(    xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance")",
                   R"(    xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">)",
                   R"(    <SOAP-ENV:Header>)",
                   R"(        <APIVersion xsi:type="xsd:string" xmlns="http://tempuri.org/">3.0</APIVersion>)",
                   R"(    </SOAP-ENV:Header>)",
                   R"(    <SOAP-ENV:Body xmlns="http://tempuri.org/">)",
                   R"(        <CreateNewUser xmlns="http://tempuri.org/">)",
                   R"(            <NewUser xsi:type="IDS_CreateUser">)",
                   R"(                <UserId xsi:type="xsd:string" />)",
                   R"(                <AccountId xsi:type="xsd:string" />)",
                   R"(                <UserName xsi:type="xsd:string">bob</UserName>)",
                   R"(                <Domain xsi:type="xsd:string" />)",
                   R"(                <FirstName xsi:type="xsd:string" />)",
                   R"(                <LastName xsi:type="xsd:string" />)",
                   R"(                <FullName xsi:type="xsd:string" />)",
                   R"(                <Email xsi:type="xsd:string">bob@example.org</Email>)",
                   R"(                <Organisation xsi:type="xsd:string" />)",
                   R"(                <PrimaryAdministrator xsi:type="xsd:boolean">false</PrimaryAdministrator>)",
                   R"(                <LastLoginDate xsi:type="xsd:dateTime" />)",
                   R"(                <LastModifiedDate xsi:type="xsd:dateTime" />)",
                   R"(                <Parameters xsi:type="IDS_Parameters">)",
                   R"(                    <Records xsi:type="IDS_Parameter" />)",
                   R"(                </Parameters>)",
                   R"(                <Groups xsi:type="IDS_Assets">)",
                   R"(                    <Records xsi:type="IDS_Parameters">)",
                   R"(                        <item>)",
                   R"(                            <Records xsi:type="IDS_Parameter">)",
                   R"(                                <item>)",
                   R"(                                    <Name xsi:type="xsd:string">GroupId</Name>)",
                   R"(                                    <Value xsi:type="xsd:string">{G1}</Value>)",
                   R"(                                </item>)",
                   R"(                            </Records>)",
                   R"(                        </item>)",
                   R"(                    </Records>)",
                   R"(                </Groups>)",
                   R"(                <Password xsi:type="xsd:string">pw</Password>)",
                   R"(            </NewUser>)",
                   R"(        </CreateNewUser>)",
                   R"(    </SOAP-ENV:Body>)",
                   R"(</SOAP-ENV:Envelope>)"}));
}

TEST_F(IdentityProxyTest, FiltersSendEveryMemberTypedAndEmptyStringListsAsEmptyLists) {
  TIDS_UserFilter filter;
  filter.EMail = "ann@example.org";
  // Exact is set as the integer 1 and written as xsd:boolean true.
  filter.Exact = 1;
  // BatchSize is written as xsd:int 25 and RecordLocator as the string "50", both after the
  // filter.
  SendOnly([&] { fProxy.QueryUsersDetails(filter, 25, "50"); });
  EXPECT_EQ(gPost.Action, "QueryUsersDetails");
  // Only the tail from the operation element onward is compared, because the envelope and header
  // are already pinned by the tests above.
  const std::string body = gPost.Request.substr(gPost.Request.find("<QueryUsersDetails"));
  // UserIds is an empty string list and is written as a self-closed element typed _StringList, not
  // left out.
  EXPECT_EQ(body, Lines({R"(<QueryUsersDetails xmlns="http://tempuri.org/">)",
                         R"(            <Filter xsi:type="IDS_UserFilter">)",
                         R"(                <UserName xsi:type="xsd:string" />)",
                         R"(                <FullName xsi:type="xsd:string" />)",
                         R"(                <EMail xsi:type="xsd:string">ann@example.org</EMail>)",
                         R"(                <Organisation xsi:type="xsd:string" />)",
                         R"(                <AccountId xsi:type="xsd:string" />)",
                         R"(                <Exact xsi:type="xsd:boolean">true</Exact>)",
                         R"(                <UserIds xsi:type="_StringList" />)",
                         R"(                <Modified xsi:type="xsd:dateTime" />)",
                         R"(                <GetExtraData xsi:type="xsd:boolean">false</GetExtraData>)",
                         R"(            </Filter>)",
                         R"(            <BatchSize xsi:type="xsd:int">25</BatchSize>)",
                         R"(            <RecordLocator xsi:type="xsd:string">50</RecordLocator>)",
                         R"(        </QueryUsersDetails>)",
                         R"(    </SOAP-ENV:Body>)",
                         R"(</SOAP-ENV:Envelope>)"}));
  TIDS_GroupFilter groups;
  // A list with entries is written as one untyped item element per string, in order.
  groups.GroupIds = {"{G1}", "{G2}"};
  SendOnly([&] { fProxy.QueryGroupDetails(groups, 0, ""); });
  // A search is enough here because only the list's shape matters; the indentation in the expected
  // lines pins how deeply it is nested.
  EXPECT_NE(gPost.Request.find(Lines({R"(<GroupIds xsi:type="_StringList">)",
                                      R"(                    <item>{G1}</item>)",
                                      R"(                    <item>{G2}</item>)",
                                      R"(                </GroupIds>)"})),
            std::string::npos);
}

TEST_F(IdentityProxyTest, SessionHeaderFollowsTheOperationTable) {
  struct Case {
    const char* action;
    // Each call takes the proxy as a parameter, so every lambda can be captureless; the auto
    // parameter makes them generic lambdas that convert to the std::function.
    std::function<void(TIdentityManagerServiceSoapIntf&)> call;
    bool session;
  };
  // Logout, GetUserIDBySession, GetSpaceByDomain, AddUsersToGroup and GainReputationPoints send
  // the session, while TestConnection, ResetPassword and GetSpace do not.
  const Case cases[] = {
      {"Logout", [](auto& AProxy) { AProxy.Logout(); }, true},
      {"GetUserIDBySession", [](auto& AProxy) { AProxy.GetUserIDBySession(); }, true},
      {"TestConnection", [](auto& AProxy) { AProxy.TestConnection(); }, false},
      {"ResetPassword", [](auto& AProxy) { AProxy.ResetPassword("ann"); }, false},
      {"GetSpace", [](auto& AProxy) { AProxy.GetSpace("{S}"); }, false},
      {"GetSpaceByDomain", [](auto& AProxy) { AProxy.GetSpaceByDomain("example.org"); }, true},
      {"AddUsersToGroup", [](auto& AProxy) { AProxy.AddUsersToGroup("{G}", "{U1},{U2}"); }, true},
      {"GainReputationPoints", [](auto& AProxy) { AProxy.GainReputationPoints("{A}", 5); }, true},
  };
  for (const Case& c : cases) {
    // No reply is scripted: the empty answer is malformed, the request was still sent.
    EXPECT_THROW(c.call(fProxy), EVLDException) << c.action;
    // The SOAPAction is the bare operation name, with no namespace.
    EXPECT_EQ(gPost.Action, c.action);
    // The space after the name stops a longer operation element, such as GetSpaceByDomain's, from
    // matching a shorter name.
    EXPECT_NE(gPost.Request.find(std::string("<") + c.action + " xmlns=\"http://tempuri.org/\""), std::string::npos)
        << c.action;
    // Any SessionID element counts, so an operation without the session fails here even if it
    // writes an empty element.
    EXPECT_EQ(gPost.Request.find("<SessionID") != std::string::npos, c.session) << c.action;
  }
}

TEST_F(IdentityProxyTest, ReadsTheReplyRecordOwnedByTheProxy) {
  // The message element carries the tempuri default namespace. The inner elements are unprefixed,
  // and the nested Groups records use the same item and Records layout that requests use.
  gPost.Reply = Envelope(
      "<GetSessionInfoResponse xmlns=\"http://tempuri.org/\"><LoginResult xsi:type=\"IDS_LoginResult\">"
      "<SessionId>{S1}</SessionId><User xsi:type=\"IDS_User\"><UserId>{U1}</UserId><UserName>ann</UserName>"
      "<PrimaryAdministrator>true</PrimaryAdministrator><Groups><Records><item><Records><item><Name>GroupId</Name>"
      "<Value>{G1}</Value></item></Records></item></Records></Groups></User>"
      "<LastUseDate>2024-03-05T10:20:30.000Z</LastUseDate><PasswordExpired>false</PasswordExpired>"
      "</LoginResult></GetSessionInfoResponse>");
  // The returned record stays with the proxy, registered in its GarbageCollector, until TakeObject
  // hands it over.
  TIDS_LoginResult* result = fProxy.GetSessionInfo();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->SessionId, "{S1}");
  EXPECT_EQ(result->User.UserId, "{U1}");
  // The reply's true is read into the integer field as 1.
  EXPECT_EQ(result->User.PrimaryAdministrator, 1);
  ASSERT_EQ(result->User.Groups.Records.Count(), 1);
  EXPECT_EQ(result->User.Groups.Records[0]->Records[0]->Value, "{G1}");
  // The date goes through DateTimeToXMLText and comes back with its milliseconds and Z suffix
  // unchanged.
  EXPECT_EQ(DateTimeToXMLText(result->LastUseDate), "2024-03-05T10:20:30.000Z");
  EXPECT_TRUE(fProxy.FFaultString.empty());
  // One call left exactly one record; TakeObject removes it from the collector and returns it in a
  // unique_ptr, so the test frees it instead of the proxy.
  EXPECT_EQ(fProxy.GarbageCollector().size(), 1u);
  std::unique_ptr<TIDS_LoginResult> taken = fProxy.TakeObject(result);
  EXPECT_EQ(taken.get(), result);
  EXPECT_TRUE(fProxy.GarbageCollector().empty());
}

TEST_F(IdentityProxyTest, UserDetailsAreReadAsTheTypeTheReplyNames) {
  gPost.Reply = Envelope(
      "<GetUserInfoResponse><UserDetails xsi:type=\"IDS_CreateUser\"><UserId>{U1}</UserId>"
      "<Password>x</Password></UserDetails></GetUserInfoResponse>");
  // The xsi:type attribute picks the class built for UserDetails: IDS_CreateUser gives a
  // TIDS_CreateUser. Without the attribute, a plain TIDS_User is built.
  TIDS_User* user = fProxy.GetUserInfo();
  ASSERT_NE(dynamic_cast<TIDS_CreateUser*>(user), nullptr);
  EXPECT_EQ(user->UserId, "{U1}");
  gPost.Reply = Envelope("<GetUserInfoResponse><UserDetails><UserId>{U2}</UserId></UserDetails></GetUserInfoResponse>");
  user = fProxy.GetUserInfo();
  // typeid of the dereferenced pointer gives the dynamic type, so a subclass instance would fail
  // this check.
  EXPECT_EQ(typeid(*user), typeid(TIDS_User));
  EXPECT_EQ(user->UserId, "{U2}");
}

TEST_F(IdentityProxyTest, AFaultFillsTheFaultFieldsAndTheCallReturns) {
  // A 500 that carries a soap:Fault does not throw. The call returns an empty result record and
  // copies the fault code, the fault string and the detail's ErrorCode into the proxy.
  gPost.Status = 500;
  gPost.Reply = Envelope(
      "<soap:Fault><faultcode>soap:Client</faultcode><faultstring>Invalid or expired session</faultstring>"
      "<faultdetail><ErrorCode>402</ErrorCode><ErrorMessage>Invalid or expired session</ErrorMessage></faultdetail>"
      "</soap:Fault>");
  TIDS_LoginResult* result = fProxy.GetSessionInfo();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->SessionId, "");
  EXPECT_EQ(fProxy.FFaultString, "Invalid or expired session");
  // FErrorCode holds the text of faultdetail's ErrorCode as a string.
  EXPECT_EQ(fProxy.FErrorCode, "402");
  EXPECT_EQ(fProxy.FFaultCode, "soap:Client");
  // Simple answers read as empty or zero under a fault.
  EXPECT_EQ(fProxy.GetUserIDBySession(), "");
  // The fault reply stays scripted for both calls, so each of them reads the same fault.
  EXPECT_EQ(fProxy.GainReputationPoints("{A}", 3), 0);
}

TEST_F(IdentityProxyTest, SimpleAnswersAreReadFromTheirReplyChild) {
  // Each simple answer is the text of one named child of the response element: a GUID string, an
  // integer or a dateTime.
  gPost.Reply = Envelope("<GetUserIDBySessionResponse><UserGUID>{U1}</UserGUID></GetUserIDBySessionResponse>");
  EXPECT_EQ(fProxy.GetUserIDBySession(), "{U1}");
  gPost.Reply = Envelope("<SpendReputationPointsResponse><CurrentPoints>17</CurrentPoints></SpendReputationPointsResponse>");
  // The 17 in CurrentPoints is returned as the int, whatever amount was sent.
  EXPECT_EQ(fProxy.SpendReputationPoints("{A}", 3), 17);
  gPost.Reply = Envelope("<TestConnectionResponse><ServerTime>2024-03-05T10:20:30.000Z</ServerTime></TestConnectionResponse>");
  EXPECT_EQ(DateTimeToXMLText(fProxy.TestConnection()), "2024-03-05T10:20:30.000Z");
}

// A reply that is no fault but not the operation's answer either (the message element or the
// result missing, a result without its identifier, a number that is none, a record of another
// type) raises the exchange's error for every kind of operation; nothing read from it is kept.
TEST_F(IdentityProxyTest, MalformedRepliesRaiseForEveryOperation) {
  struct Case {
    const char* name;
    std::function<void(TIdentityManagerServiceSoapIntf&)> call;
    std::string body;  // inside soap:Body; "-" for an empty HTTP 200 reply
    // This is the reason expected in parentheses at the end of the error message.
    const char* what;
  };
  // The login and session calls are shared by several cases; the others are written inline.
  const auto login = [](auto& AProxy) { AProxy.Login("ann", "pw", true); };
  const auto session = [](auto& AProxy) { AProxy.GetSessionInfo(); };
  // The reasons come in a few kinds. A response or result element may be missing, or a result may
  // lack its identifier (empty, without User or SessionId, or text instead of elements). A GUID
  // may be empty or nested, a record may be of the wrong type, or a number may not parse.
  const Case cases[] = {
      {"LoginEmptyReply", login, "-", "no LoginResponse element"},
      {"LoginOtherOperation", login, "<LogoutResponse/>", "no LoginResponse element"},
      {"LoginNoResult", login, "<LoginResponse/>", "no LoginResult element"},
      {"LoginEmptyResult", login, "<LoginResponse><LoginResult/></LoginResponse>", "LoginResult without its identifier"},
      {"LoginNoUser", login, "<LoginResponse><LoginResult><SessionId>{S}</SessionId></LoginResult></LoginResponse>",
       "LoginResult without its identifier"},
      {"LoginNoSession", login,
       "<LoginResponse><LoginResult><User><UserId>{U}</UserId></User></LoginResult></LoginResponse>",
       "LoginResult without its identifier"},
      {"SessionResultIsText", session, "<GetSessionInfoResponse><LoginResult>{S}</LoginResult></GetSessionInfoResponse>",
       "LoginResult without its identifier"},
      {"UserIdEmpty", [](auto& AProxy) { AProxy.GetUserIDBySession(); },
       "<GetUserIDBySessionResponse><UserGUID/></GetUserIDBySessionResponse>", "an empty UserGUID"},
      {"UserIdNested", [](auto& AProxy) { AProxy.GetUserIDBySession(); },
       "<GetUserIDBySessionResponse><UserGUID><x>{U}</x></UserGUID></GetUserIDBySessionResponse>",
       "an empty UserGUID"},
      {"UserOfAnotherType", [](auto& AProxy) { AProxy.GetUserInfo(); },
       "<GetUserInfoResponse><UserDetails xsi:type=\"IDS_Account\"><AccountId>{A}</AccountId></UserDetails>"
       "</GetUserInfoResponse>",
       "UserDetails of a type that is no IDS_User"},
      {"UserWithoutId", [](auto& AProxy) { AProxy.QueryFullUserDetails("{U}"); },
       "<QueryFullUserDetailsResponse><UserDetails><UserName>ann</UserName></UserDetails></QueryFullUserDetailsResponse>",
       "UserDetails without its identifier"},
      {"AccountWithoutId", [](auto& AProxy) { AProxy.GetAccountInfo(); },
       "<GetAccountInfoResponse><AccountDetails/></GetAccountInfoResponse>", "AccountDetails without its identifier"},
      {"PointsNoNumber", [](auto& AProxy) { AProxy.GainReputationPoints("{A}", 1); },
       "<GainReputationPointsResponse><CurrentPoints>many</CurrentPoints></GainReputationPointsResponse>",
       "CurrentPoints that is no integer"},
      {"PointsEmpty", [](auto& AProxy) { AProxy.SpendReputationPointsForUser("{U}", 1); },
       "<SpendReputationPointsForUserResponse><CurrentPoints/></SpendReputationPointsForUserResponse>",
       "CurrentPoints that is no integer"},
      {"NoServerTime", [](auto& AProxy) { AProxy.TestConnection(); }, "<TestConnectionResponse/>",
       "no ServerTime element"},
      {"NewGroupEmpty", [](auto& AProxy) { AProxy.CreateGroup("g"); },
       "<CreateGroupResponse><NewGUID></NewGUID></CreateGroupResponse>", "an empty NewGUID"},
      {"NoQueryResult", [](auto& AProxy) { AProxy.QueryUsersDetails(TIDS_UserFilter{}, 0, ""); },
       "<QueryUsersDetailsResponse><Other/></QueryUsersDetailsResponse>", "no QueryResult element"},
      {"NoSpace", [](auto& AProxy) { AProxy.GetSpace("{S}"); }, "<GetSpaceResponse/>", "no Space element"},
      {"NoEmail", [](auto& AProxy) { AProxy.ResetPassword("ann"); }, "<ResetPasswordResponse/>",
       "no Email element"},
      {"LogoutOtherAnswer", [](auto& AProxy) { AProxy.Logout(); }, "<LoginResponse/>", "no LogoutResponse element"},
      {"UpdatePasswordEmpty", [](auto& AProxy) { AProxy.UpdatePassword("x"); }, "-",
       "no UpdatePasswordResponse element"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For "-" the reply is empty, not even an envelope, and that reads as a missing response
    // element.
    gPost.Reply = c.body == "-" ? std::string() : Envelope(c.body);
    try {
      c.call(fProxy);
      ADD_FAILURE() << "no error";
    } catch (const EVLDException& E) {
      // The message names the operation through gPost.Action, which CapturePost set for this call,
      // and ends with the case's reason.
      EXPECT_EQ(E.Message, "SOAP error in " + gPost.Action + " : the identity service's reply is malformed (" +
                               c.what + ")");
      // These errors carry error code 0 and log level llError.
      EXPECT_EQ(E.ErrorCode, 0);
      EXPECT_EQ(E.LogLevel, llError);
    }
    // After the error, the proxy holds no open Method and has dropped any partly read record, so
    // the next case starts clean.
    EXPECT_EQ(fProxy.Method, nullptr);
    EXPECT_TRUE(fProxy.GarbageCollector().empty());
  }
}

TEST_F(IdentityProxyTest, TransportFailureRaisesAndLeavesNoCallOpen) {
  // A 502 with an empty reply and no fault raises EVLDException and keeps no result record.
  gPost.Status = 502;
  EXPECT_THROW(fProxy.GetSessionInfo(), EVLDException);
  EXPECT_EQ(fProxy.Method, nullptr);
  EXPECT_TRUE(fProxy.GarbageCollector().empty());  // no result record was kept
  gPost.Status = 200;
  // <broken> is never closed, so this reply fails in the XML parser with EXMLParseError rather
  // than with the proxy's own error.
  gPost.Reply = "<?xml version=\"1.0\"?><soap:Envelope><soap:Body><broken></soap:Body></soap:Envelope>";
  EXPECT_THROW(fProxy.GetSessionInfo(), EXMLParseError);
  EXPECT_EQ(fProxy.Method, nullptr);
}

// A reply nested past the parser's limit fails like any malformed reply: a parse error naming
// the limit, no record kept, the call closed; the process lives on.
TEST_F(IdentityProxyTest, ReplyNestedTooDeepIsAParseError) {
  std::string nested;
  // There are 300000 levels of <a> inside LoginResult. The test only needs that to exceed
  // cMaxXMLNesting, which it reads rather than repeats.
  for (int i = 0; i < 300000; ++i) nested += "<a>";
  for (int i = 0; i < 300000; ++i) nested += "</a>";
  gPost.Reply = Envelope("<GetSessionInfoResponse><LoginResult>" + nested + "</LoginResult></GetSessionInfoResponse>");
  try {
    fProxy.GetSessionInfo();
    ADD_FAILURE() << "no error";
  } catch (const EXMLParseError& e) {
    // The message has to name the limit with its value; on failure only its first 300 characters
    // are printed, to keep the output short.
    EXPECT_NE(std::string(e.what()).find("elements nested deeper than " + std::to_string(cMaxXMLNesting) + " levels"),
              std::string::npos)
        << std::string(e.what()).substr(0, 300);
  }
  // Even after the parse error, Method is cleared and nothing is left in the collector.
  EXPECT_EQ(fProxy.Method, nullptr);
  EXPECT_TRUE(fProxy.GarbageCollector().empty());
}

// MD5DigestHex gives 32 lowercase hex digits. The cases include empty input and an 80-character
// input, which is longer than one 64-byte MD5 block.
TEST(MD5Test, DigestsAsLowercaseHex) {
  struct Case {
    const char* text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) EXPECT_EQ(MD5DigestHex(c.text), c.digest) << c.text;
}
