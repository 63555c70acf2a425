// The seventeen identity pass-through web methods end to end: tessarind over real HTTP, JSON and
// SOAP, in front of the development identity service, whose request log (a recording proxy) shows
// what reached it. Each test runs once per encoding; the example directory's Ann is a primary
// administrator of her organisation, Bob is not.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "service/ServiceEndToEnd.h"

namespace {

// Installed during static initialisation, so every test in this file shares one running service
// and identity fixture.
TSharedTessarindEnvironment& gEnvironment = TSharedTessarindEnvironment::Install();

const std::string cBlankSession = "Access denied! Session ID cannot be blank.";
const std::string cLoginRefused = "Invalid user name or password.";

// The operation a request to the identity service names (the first element of its body).
std::string OperationOf(const std::string& ABody) {
  // Takes the first "<" after the first ":Body" and reads a name up to a blank, "/" or ">":
  // "...:Body><Login xmlns=...>" gives "Login". Without a body it returns an empty string.
  size_t body = ABody.find(":Body");
  if (body == std::string::npos) return {};
  size_t start = ABody.find('<', body);
  if (start == std::string::npos) return {};
  // When none of those characters follows, end is npos and substr takes the rest of the text.
  size_t end = ABody.find_first_of(" />", start + 1);
  return ABody.substr(start + 1, end - start - 1);
}

// True when every member of AExpected is in AActual with that value (objects compared the same
// way, member by member).
bool Contains(const json& AActual, const json& AExpected) {
  // A non-object must equal the expected value exactly, arrays included. For objects, extra
  // members of AActual are allowed: {"a":1,"b":2} contains {"a":1}, but not {"a":2}.
  if (!AExpected.is_object()) return AActual == AExpected;
  if (!AActual.is_object()) return false;
  for (const auto& [name, value] : AExpected.items())
    if (!AActual.contains(name) || !Contains(AActual[name], value)) return false;
  return true;
}

// Each test runs once per encoding; GetParam() picks JSON or SOAP for every call.
class ISClientMethodsEndToEnd : public ::testing::TestWithParam<TEncoding> {
 protected:
  TServiceUnderTest& Service() { return gEnvironment.Service(); }
  TIdentityFixture& Identity() { return gEnvironment.Identity(); }
  std::string Tag() const { return EncodingName(GetParam()); }

  // The session travels as the methods' own parameter "SessionID" (first, as in their SOAP
  // order), never in the SOAP header.
  TCallResult Call(const std::string& AOperation, const json& AParameters) {
    // The empty last argument means no session in the SOAP header.
    return Service().Call(GetParam(), AOperation, AParameters, "");
  }
  json Ok(const std::string& AOperation, const json& AParameters) {
    TCallResult result = Call(AOperation, AParameters);
    // The raw body is printed on failure so a failed call can be diagnosed; Results is returned
    // either way.
    EXPECT_TRUE(result.Ok) << AOperation << ": " << result.Error << "\n" << result.RawBody;
    return result.Results;
  }
  void ExpectFault(const std::string& AOperation, const json& AParameters, const std::string& AError,
                   const std::string& ACode) {
    TCallResult result = Call(AOperation, AParameters);
    EXPECT_FALSE(result.Ok) << AOperation << " answered " << result.RawBody;
    EXPECT_EQ(result.Error, AError) << AOperation;
    // SOAP carries the code of server errors only: a client error's fault has no "ErrorCode".
    const std::string code = GetParam() == TEncoding::enSoap && ACode == "-1" ? "" : ACode;
    EXPECT_EQ(result.Code, code) << AOperation << "\n" << result.RawBody;
  }
  // The operations the identity service was asked for while AAction ran.
  std::vector<std::string> OperationsDuring(const std::function<void()>& AAction) {
    // The request log only grows, so entries beyond the count taken here are the ones made while
    // AAction ran.
    const size_t before = Identity().Requests().size();
    AAction();
    const std::vector<std::string> requests = Identity().Requests();
    std::vector<std::string> operations;
    for (size_t i = before; i < requests.size(); ++i) operations.push_back(OperationOf(requests[i]));
    return operations;
  }
  std::string LoginSession(const std::string& AUser, const std::string& APassword) {
    json reply = Ok("ISLogin", {{"Username", AUser}, {"Password", APassword}, {"PasswordEncoded", false}, {"SessionID", ""}});
    // value() yields "" when the reply has no SessionID, and callers assert on the empty string.
    return reply["UserAccount"].value("SessionID", "");
  }
};

// Names each instantiated test after its encoding.
std::string ParamName(const ::testing::TestParamInfo<TEncoding>& AInfo) { return EncodingName(AInfo.param); }

// ---------------------------------------------------------------------------------------------

struct TReadCase {
  std::string Operation;
  // The case's parameters are merged into an object that already holds "SessionID".
  json Parameters;  // after "SessionID" (Ann's)
  json Expected;    // members the reply must hold with these values
};

TEST_P(ISClientMethodsEndToEnd, TheReadingMethodsAnswerForTheSessionsUser) {
  const TReadCase cases[] = {
      {"ISGetSessionInfo", {{"DontUseCache", false}},
       {{"UserAccount", {{"SessionID", dev::cAnnSession}, {"UserID", dev::cAnn}, {"AccountID", dev::cOrg1}, {"Username", "ann"}}}}},
      {"ISGetUserAccount", json::object(),
       {{"UserAccount", {{"UserID", dev::cAnn}, {"Username", "ann"}, {"FullName", "Ann Archer"}, {"SessionID", dev::cAnnSession}}},
        {"UserResult", {{"Success", 1}, {"Message", ""}}}}},
      {"ISGetOrgAccount", json::object(),
       {{"OrgAccount", {{"AccountID", dev::cOrg1}, {"AccountName", "Example Trading Ltd"}}},
        {"OrgResult", {{"Success", 1}, {"Message", ""}}}}},
      {"ISQueryUserAccount", {{"Query", "UserName=bob"}, {"Exact", true}, {"AccountId", ""}},
       {{"QueryResult", {{"Success", 1}, {"Message", ""}}}}},
      {"ISGetUserSpaces", json::object(), {{"GetResult", {{"Success", 1}, {"Message", ""}}}}},
  };
  for (const TReadCase& c : cases) {
    json parameters = {{"SessionID", dev::cAnnSession}};
    // Merging into the object that holds SessionID means a case could also override it.
    for (const auto& [name, value] : c.Parameters.items()) parameters[name] = value;
    json reply = Ok(c.Operation, parameters);
    EXPECT_TRUE(Contains(reply, c.Expected)) << c.Operation << " answered " << reply.dump();
  }
  json query = Ok("ISQueryUserAccount", {{"SessionID", dev::cAnnSession}, {"Query", "UserName=bob"}, {"Exact", true},
                                         {"AccountId", ""}});
  // The exact query for "bob" must find exactly one user before index 0 is read.
  ASSERT_EQ(query["QueryResult"]["UserAccounts"]["Users"].size(), 1u) << query.dump();
  EXPECT_EQ(query["QueryResult"]["UserAccounts"]["Users"][0]["UserID"], dev::cBob);
  // A password reset needs no session and answers nothing (the e-mail address is not passed on).
  EXPECT_EQ(Ok("ISResetPassword", {{"UserName", "bob"}}), json::object());
}

TEST_P(ISClientMethodsEndToEnd, SecureMethodsRefuseABlankSessionBeforeAskingTheIdentityService) {
  const char* const secure[] = {"ISLogout", "ISUpdatePassword", "ISGetSessionInfo", "ISDeleteUserAccount",
                                "ISLogoutUserAccount", "ISGetUserAccount", "ISAddUserAccount", "ISUpdateUserAccount",
                                "ISQueryUserAccount", "ISCreateGroup", "ISDeleteGroup", "ISGetOrgAccount",
                                "ISUpdateOrgAccount", "ISGetUserSpaces"};
  for (const char* operation : secure) {
    // An empty list of operations proves the blank session was refused before any request reached
    // the identity service.
    EXPECT_TRUE(OperationsDuring([&] { ExpectFault(operation, {{"SessionID", ""}}, cBlankSession, "-1"); }).empty())
        << operation;
    // Absent altogether, and given in the SOAP header instead of the body: no session either.
    ExpectFault(operation, json::object(), cBlankSession, "-1");
    if (GetParam() == TEncoding::enSoap) {
      // A valid session given only in the SOAP header still counts as no session.
      TCallResult result = Service().Call(TEncoding::enSoap, operation, json::object(), dev::cAnnSession);
      EXPECT_EQ(result.Error, cBlankSession) << operation;
    }
  }
}

TEST_P(ISClientMethodsEndToEnd, ARefusedSessionFailsASecureMethodWithTheSessionCheckError) {
  // The session-check failure names the refused session ID in its message.
  ExpectFault("ISGetUserAccount", {{"SessionID", "{5E55104A-0000-4000-8000-00000000DEAD}"}},
              "Failed to get session: Invalid or expired session: {5E55104A-0000-4000-8000-00000000DEAD}", "-1");
}

TEST_P(ISClientMethodsEndToEnd, LoginByAValidSessionSendsNoCredentials) {
  json reply;
  const std::vector<std::string> asked = OperationsDuring([&] {
    // A valid session wins over credentials: the password here is wrong for "ann", yet the call
    // succeeds for the session's user.
    reply = Ok("ISLogin", {{"Username", "ann"}, {"Password", "not-anns-password"}, {"PasswordEncoded", false},
                           {"SessionID", dev::cBobSession}});
  });
  // Only the session check was asked for; no login request was made.
  EXPECT_EQ(asked, std::vector<std::string>{"GetSessionInfo"});
  EXPECT_EQ(reply["UserAccount"]["UserID"], dev::cBob);
  EXPECT_EQ(reply["UserAccount"]["SessionID"], dev::cBobSession);
  const std::vector<std::string> log = Identity().Requests();
  // The last logged request, the session check, must carry neither the password nor a Username
  // element.
  EXPECT_EQ(log.back().find("not-anns-password"), std::string::npos);
  EXPECT_EQ(log.back().find("<Username"), std::string::npos);
}

TEST_P(ISClientMethodsEndToEnd, LoginWithAnInvalidSessionFallsBackToTheCredentials) {
  json reply;
  const std::vector<std::string> asked = OperationsDuring([&] {
    reply = Ok("ISLogin", {{"Username", "ann"}, {"Password", "ann-dev-password"}, {"PasswordEncoded", false},
                           {"SessionID", "{5E55104A-0000-4000-8000-00000000DEAD}"}});
  });
  // The failed session check comes first, then the login with the credentials, in that order.
  EXPECT_EQ(asked, (std::vector<std::string>{"GetSessionInfo", "Login"}));
  EXPECT_EQ(reply["UserAccount"]["UserID"], dev::cAnn);
  const std::string session = reply["UserAccount"]["SessionID"].get<std::string>();
  EXPECT_FALSE(session.empty());
  EXPECT_NE(session, "{5E55104A-0000-4000-8000-00000000DEAD}");
  // The new session works; ISLogout ends it.
  EXPECT_EQ(Ok("ISGetSessionInfo", {{"SessionID", session}, {"DontUseCache", true}})["UserAccount"]["UserID"], dev::cAnn);
  EXPECT_EQ(Ok("ISLogout", {{"SessionID", session}}), json::object());
  // After logout the session check fails, so Ok would be false.
  EXPECT_FALSE(Call("ISGetSessionInfo", {{"SessionID", session}, {"DontUseCache", true}}).Ok);
}

TEST_P(ISClientMethodsEndToEnd, WrongCredentialsFailWithTheLoginErrorAndCodeMinusOne) {
  // The wrong password carries the encoding's tag so that each run uses its own, and the final log
  // search can look for it.
  ExpectFault("ISLogin", {{"Username", "ann"}, {"Password", "wrong-" + Tag()}, {"PasswordEncoded", false}, {"SessionID", ""}},
              cLoginRefused, "-1");
  // No SessionID is given at all; an unknown name fails with a different message from a wrong
  // password.
  ExpectFault("ISLogin", {{"Username", "nobody"}, {"Password", "x"}, {"PasswordEncoded", false}}, "Unknown user name.", "-1");
}

TEST_P(ISClientMethodsEndToEnd, GetSessionInfoAsksTheIdentityServiceEveryTime) {
  // Both values of DontUseCache must give exactly one GetSessionInfo request, so no answer comes
  // from a cache.
  for (bool dontUseCache : {true, false}) {
    const std::vector<std::string> asked =
        OperationsDuring([&] { Ok("ISGetSessionInfo", {{"SessionID", dev::cAnnSession}, {"DontUseCache", dontUseCache}}); });
    EXPECT_EQ(asked, std::vector<std::string>{"GetSessionInfo"}) << dontUseCache;
  }
}

// A new account's whole life through the methods: created without a session, logged in,
// password changed, updated, logged out by an administrator, refused and then done deletes.
TEST_P(ISClientMethodsEndToEnd, AccountGroupAndOrganisationChanges) {
  // Names and passwords carry the encoding's tag, so the JSON and SOAP runs create separate
  // accounts in the shared service.
  const std::string name = "carol-" + Tag(), firstPassword = "first-secret-" + Tag(), secondPassword = "second-secret-" + Tag();
  // Creating an account needs no SessionID.
  json created = Ok("ISCreateUserAccount", {{"UserAccount", {{"Username", name}, {"Email", name + "@example.org"},
                                                             {"FirstName", "Carol"}, {"AccountID", dev::cOrg1},
                                                             {"Password", firstPassword}}}});
  ASSERT_EQ(created["CreateResult"]["Success"], 1) << created.dump();
  const std::string userId = created["CreateResult"]["Id"].get<std::string>();
  ASSERT_FALSE(userId.empty());
  // The same name again: refused by the identity service, answered as a result.
  json again = Ok("ISCreateUserAccount", {{"UserAccount", {{"Username", name}, {"Password", "x"}}}});
  // A refused creation comes back through Ok as a result with Success 0, not as a fault.
  EXPECT_EQ(again["CreateResult"]["Success"], 0);
  EXPECT_EQ(again["CreateResult"]["Message"], "Failed to create user account: The user name or e-mail address is taken: " + name);

  std::string session = LoginSession(name, firstPassword);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(Ok("ISUpdatePassword", {{"SessionID", session}, {"Password", secondPassword}}), json::object());
  // After the change the first password is refused.
  ExpectFault("ISLogin", {{"Username", name}, {"Password", firstPassword}, {"PasswordEncoded", false}}, cLoginRefused, "-1");
  session = LoginSession(name, secondPassword);
  // An empty new password is a fault with server code "0", which SOAP carries as well.
  ExpectFault("ISUpdatePassword", {{"SessionID", session}, {"Password", ""}},
              "Failed to change password: The new password must not be empty.", "0");

  json updated = Ok("ISUpdateUserAccount", {{"SessionID", session},
                                            {"UserAccount", {{"UserID", userId}, {"Username", name}, {"FirstName", "Caroline"}}}});
  EXPECT_EQ(updated["UpdateResult"]["Success"], 1) << updated.dump();
  EXPECT_EQ(Ok("ISGetUserAccount", {{"SessionID", session}})["UserAccount"]["FirstName"], "Caroline");
  json notHers = Ok("ISUpdateUserAccount", {{"SessionID", session}, {"UserAccount", {{"UserID", dev::cBob}, {"Username", "bob"}}}});
  // Updating another user's account answers Success 0 rather than a fault.
  EXPECT_EQ(notHers["UpdateResult"]["Success"], 0);

  // Added by an administrator: the new GUID comes back.
  json added = Ok("ISAddUserAccount", {{"SessionID", dev::cAnnSession}, {"UserAccount", {{"Username", "added-" + Tag()}}}});
  EXPECT_EQ(added["AddResult"]["Success"], 1) << added.dump();
  EXPECT_FALSE(added["AddResult"]["Id"].get<std::string>().empty());
  json notAdmin = Ok("ISAddUserAccount", {{"SessionID", dev::cBobSession}, {"UserAccount", {{"Username", "by-bob-" + Tag()}}}});
  // The whole AddResult is compared, so a refused add must return an empty Id.
  EXPECT_EQ(notAdmin["AddResult"], json({{"Success", 0}, {"Message", "Failed to create user account: Only a primary administrator may add users."}, {"Id", ""}}));

  json loggedOut = Ok("ISLogoutUserAccount", {{"SessionID", dev::cAnnSession}, {"UserID", userId}});
  EXPECT_EQ(loggedOut["LogoutResult"], json({{"Success", 1}, {"Message", ""}}));
  // After the administrator logged the account out, its session no longer passes the check.
  EXPECT_FALSE(Call("ISGetSessionInfo", {{"SessionID", session}, {"DontUseCache", true}}).Ok);

  // Deletes the identity service refuses answer normally, with Success 0 and its message.
  EXPECT_EQ(Ok("ISDeleteUserAccount", {{"SessionID", dev::cBobSession}, {"UserID", userId}})["DeleteResult"],
            json({{"Success", 0}, {"Message", "Failed to delete user account: Only a primary administrator may delete users."}}));
  // Even an administrator cannot delete their own account.
  EXPECT_EQ(Ok("ISDeleteUserAccount", {{"SessionID", dev::cAnnSession}, {"UserID", dev::cAnn}})["DeleteResult"],
            json({{"Success", 0}, {"Message", "Failed to delete user account: A user cannot delete their own account."}}));
  EXPECT_EQ(Ok("ISDeleteUserAccount", {{"SessionID", dev::cAnnSession}, {"UserID", userId}})["DeleteResult"],
            json({{"Success", 1}, {"Message", ""}}));
  // Once deleted, the name is unknown to login.
  ExpectFault("ISLogin", {{"Username", name}, {"Password", secondPassword}, {"PasswordEncoded", false}}, "Unknown user name.", "-1");

  json group = Ok("ISCreateGroup", {{"SessionID", dev::cAnnSession}, {"GroupName", "Group " + Tag()}});
  ASSERT_EQ(group["CreateResult"]["Success"], 1) << group.dump();
  const std::string groupId = group["CreateResult"]["Id"].get<std::string>();
  EXPECT_EQ(Ok("ISDeleteGroup", {{"SessionID", dev::cAnnSession}, {"GroupId", groupId}})["DeleteResult"],
            json({{"Success", 1}, {"Message", ""}}));
  // Deleting the same group a second time answers Success 0 and names the group.
  EXPECT_EQ(Ok("ISDeleteGroup", {{"SessionID", dev::cAnnSession}, {"GroupId", groupId}})["DeleteResult"],
            json({{"Success", 0}, {"Message", "Unknown group: " + groupId}}));

  const std::string site = "site-" + Tag() + ".example.org";
  EXPECT_EQ(Ok("ISUpdateOrgAccount", {{"SessionID", dev::cAnnSession},
                                      {"OrgAccount", {{"AccountID", dev::cOrg1}, {"AccountName", "Example Trading Ltd"}, {"Site", site}}}})
                ["UpdateResult"],
            json({{"Success", 1}, {"Message", ""}}));
  EXPECT_EQ(Ok("ISGetOrgAccount", {{"SessionID", dev::cAnnSession}})["OrgAccount"]["Site"], site);
  // A user who is not an administrator cannot update the organisation.
  EXPECT_EQ(Ok("ISUpdateOrgAccount", {{"SessionID", dev::cBobSession}, {"OrgAccount", {{"AccountID", dev::cOrg1}}}})
                ["UpdateResult"]["Success"],
            0);

  // Failures of the methods without a result record are faults.
  ExpectFault("ISResetPassword", {{"UserName", "nobody-" + Tag()}}, "Failed to reset password: Unknown user name.", "0");

  // No password given to the service reached its log or an error text.
  const std::string log = Service().TodaysLog();
  // Each password used in this test, plus the wrong one from the credentials test, must be absent
  // from the service's log.
  for (const std::string& secret : {firstPassword, secondPassword, std::string("ann-dev-password"), "wrong-" + Tag()})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " is in the log";
}

// Instantiates every test in the suite twice, once for JSON and once for SOAP.
INSTANTIATE_TEST_SUITE_P(Encodings, ISClientMethodsEndToEnd, ::testing::Values(TEncoding::enJson, TEncoding::enSoap),
                         ParamName);

}  // namespace
