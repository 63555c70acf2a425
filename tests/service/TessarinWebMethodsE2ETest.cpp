// The eighteen operations end to end on both hosts of the library, tessarind and Apache httpd with
// mod_tessarin: real HTTP, the development identity service checking every session, and a real
// database (embedded Firebird and the Firebird server in local mode, MariaDB in cloud mode). Every
// operation is called over JSON and over SOAP; the stored rows and the replies are checked, with
// the same expectations on both hosts. Then what every request meets on both hosts (connection
// test, error page, compression, post limits), and Apache under load and its graceful stop. One
// identity service and one running host per host and backend serve the whole program.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "hosts/ApacheProcess.h"
#include "service/ServiceEndToEnd.h"
#include "support/Compression.h"
#include "support/ErrorPage.h"

namespace {

// The shared processes, started on first use and stopped after the last test.
class TEndToEnd : public ::testing::Environment {
 public:
  static TEndToEnd& Get() { return *gInstance; }

  TIdentityFixture& Identity() {
    if (!fIdentity) fIdentity = std::make_unique<TIdentityFixture>();
    return *fIdentity;
  }

  TServiceUnderTest& Service(TServiceHost AHost, TTestBackend ABackend) {
    auto& service = fServices[{AHost, ABackend}];
    if (!service) {
      service = std::make_unique<TServiceUnderTest>(AHost, ABackend, Identity().Url());
      if (service->CloudMode()) {
        // The cloud deployment's first right on the service object comes from outside the
        // service: Ann holds right 1 herself; Bob holds rights only through his group.
        service->InsertRow("Tessarin", "Service", 1, dev::cAnn, 1);
        service->InsertRow("Tessarin", "Service", 2, dev::cReviewers, 15);
      }
    }
    return *service;
  }

  void TearDown() override {
    fServices.clear();
    fIdentity.reset();
  }

  static void Install() {
    gInstance = new TEndToEnd;  // owned by GoogleTest from here on
    ::testing::AddGlobalTestEnvironment(gInstance);
  }

 private:
  static inline TEndToEnd* gInstance = nullptr;
  std::unique_ptr<TIdentityFixture> fIdentity;
  std::map<std::pair<TServiceHost, TTestBackend>, std::unique_ptr<TServiceUnderTest>> fServices;
};

const bool gInstalled = (TEndToEnd::Install(), true);

const TServiceHost cHosts[] = {TServiceHost::shTessarind, TServiceHost::shApache};
const TTestBackend cBackends[] = {TTestBackend::tbEmbeddedFirebird, TTestBackend::tbFirebirdServer, TTestBackend::tbMariaDB};
const TEncoding cEncodings[] = {TEncoding::enJson, TEncoding::enSoap};

using TParam = std::tuple<TServiceHost, TTestBackend, TEncoding>;

class WebMethodsEndToEnd : public ::testing::TestWithParam<TParam> {
 protected:
  TServiceUnderTest& Service() { return TEndToEnd::Get().Service(std::get<0>(GetParam()), std::get<1>(GetParam())); }
  TIdentityFixture& Identity() { return TEndToEnd::Get().Identity(); }
  TEncoding Encoding() const { return std::get<2>(GetParam()); }

  // An object GUID unique to this test and encoding (hosts and backends have separate databases),
  // short enough for the GUID columns.
  std::string Object(const std::string& AName) const {
    char tag[24];
    std::snprintf(tag, sizeof tag, "%016zx", std::hash<std::string>()(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    return EncodingName(Encoding()) + "-" + tag + "-" + AName;
  }

  TCallResult Call(const std::string& AOperation, const json& AParameters,
                   const std::string& ASession = dev::cAnnSession) {
    return Service().Call(Encoding(), AOperation, AParameters, ASession);
  }
  // A call that must succeed; returns its results.
  json Ok(const std::string& AOperation, const json& AParameters, const std::string& ASession = dev::cAnnSession) {
    TCallResult result = Call(AOperation, AParameters, ASession);
    EXPECT_TRUE(result.Ok) << AOperation << ": " << result.Error << "\n" << result.RawBody;
    return result.Results;
  }
};

std::string ParamName(const ::testing::TestParamInfo<TParam>& AInfo) {
  return HostName(std::get<0>(AInfo.param)) + BackendName(std::get<1>(AInfo.param)) +
         EncodingName(std::get<2>(AInfo.param));
}

const std::string cUserX = "{11111111-0000-4000-8000-00000000000X}";
const std::string cOwner = "{22222222-0000-4000-8000-0000000000AA}";

TEST_P(WebMethodsEndToEnd, GrantsRevokesAndSetsChangeTheStoredRows) {
  const std::string o1 = Object("o1"), o2 = Object("o2");
  EXPECT_EQ(Ok("GrantAccessToUser", {{"Objects", {o1, o2}}, {"ObjectType", "Doc"}, {"UserGUID", cUserX},
                                     {"AccessRights", 3}}),
            json::object());
  Ok("GrantAccessToGroup", {{"Objects", {o1}}, {"ObjectType", "Doc"}, {"GroupGUID", dev::cEditors}, {"AccessRights", 4}});
  Ok("GrantAccessToOrganization",
     {{"Objects", {o1}}, {"ObjectType", "Doc"}, {"OrganisationGUID", dev::cOrg1}, {"AccessRights", 8}});
  Ok("GrantAccessToPublic", {{"Objects", {o1}}, {"ObjectType", "Doc"}, {"AccessRights", 1}});
  EXPECT_EQ(Service().Rows(o1), (TStoredRows{{cUserX, {"Doc", 1, 3}},
                                             {dev::cEditors, {"Doc", 2, 4}},
                                             {dev::cOrg1, {"Doc", 3, 8}},
                                             {dev::cPublic, {"Doc", 0, 1}}}));
  EXPECT_EQ(Service().Rows(o2), (TStoredRows{{cUserX, {"Doc", 1, 3}}}));

  // The listing holds the same four entries.
  json listed = Ok("GetAccessList", {{"ObjectGUID", o1}});
  std::set<std::string> trustees;
  for (const json& record : listed["QueryResult"]["Records"]) {
    EXPECT_EQ(record["ObjectGUID"], o1);
    trustees.insert(record["TrusteeGUID"].get<std::string>());
  }
  EXPECT_EQ(trustees, (std::set<std::string>{cUserX, dev::cEditors, dev::cOrg1, dev::cPublic}));

  Ok("RevokeAccessFromUser", {{"Objects", {o1}}, {"UserGUID", cUserX}, {"AccessRights", 1}});
  Ok("RevokeAccessFromGroup", {{"Objects", {o1}}, {"GroupGUID", dev::cEditors}, {"AccessRights", 4}});
  Ok("RevokeAccessFromOrganization", {{"Objects", {o1}}, {"OrganisationGUID", dev::cOrg1}, {"AccessRights", 8}});
  Ok("RevokeAccessFromPublic", {{"Objects", {o1}}, {"AccessRights", 1}});
  EXPECT_EQ(Service().Rows(o1), (TStoredRows{{cUserX, {"Doc", 1, 2}}}));

  EXPECT_EQ(Ok("RevokeAccess", {{"Objects", {o1, o2}}}), json::object());
  EXPECT_TRUE(Service().Rows(o1).empty());
  EXPECT_TRUE(Service().Rows(o2).empty());
}

TEST_P(WebMethodsEndToEnd, SetAndAssignReplaceTheRightsOfTheObjects) {
  const std::string o3 = Object("o3"), o4 = Object("o4"), o5 = Object("o5"), o6 = Object("o6");
  Ok("GrantAccessToPublic", {{"Objects", {o3}}, {"ObjectType", "Doc"}, {"AccessRights", 1}});
  Ok("SetAccessRights",
     {{"Rights", json::array({{{"TrusteeType", 1}, {"TrusteeGUID", cUserX}, {"AccessRights", 5}},
                              {{"TrusteeType", 4}, {"TrusteeGUID", cOwner}, {"AccessRights", 15}}})},
      {"Objects", json::array({{{"ObjectGUID", o3}, {"ObjectType", "Doc"}}, {{"ObjectGUID", o4}, {"ObjectType", "Img"}}})}});
  const TStoredRows o3Rows{{cUserX, {"Doc", 1, 5}}, {cOwner, {"Doc", 4, 15}}};
  EXPECT_EQ(Service().Rows(o3), o3Rows);  // the public right is gone
  EXPECT_EQ(Service().Rows(o4), (TStoredRows{{cUserX, {"Img", 1, 5}}, {cOwner, {"Img", 4, 15}}}));

  Ok("SetAccessRightsList",
     {{"ObjectRights",
       json::array({{{"ACLObject", {{"ObjectGUID", o5}, {"ObjectType", "Img"}}},
                     {"ACLRight", {{"TrusteeType", 2}, {"TrusteeGUID", dev::cEditors}, {"AccessRights", 6}}}}})}});
  EXPECT_EQ(Service().Rows(o5), (TStoredRows{{dev::cEditors, {"Img", 2, 6}}}));

  // Without "AssignMode" the parent's list is copied.
  Ok("AssignAccessRights", {{"ParentGUID", o3}, {"Objects", json::array({{{"ObjectGUID", o6}, {"ObjectType", "Doc"}}})}});
  EXPECT_EQ(Service().Rows(o6), o3Rows);
}

TEST_P(WebMethodsEndToEnd, ChecksAnswerForTheGivenTrustees) {
  const std::string o1 = Object("o1"), o2 = Object("o2"), missing = Object("missing");
  Ok("GrantAccessToPublic", {{"Objects", {o1}}, {"ObjectType", "Doc"}, {"AccessRights", 1}});
  Ok("GrantAccessToUser", {{"Objects", {o2}}, {"ObjectType", "Doc"}, {"UserGUID", cUserX}, {"AccessRights", 2}});

  EXPECT_EQ(Ok("CheckAccessRights", {{"ObjectGUID", o1}, {"TrusteeGUID", dev::cPublic}, {"AccessRights", 1}}),
            json({{"CheckResult", 1}}));
  EXPECT_EQ(Ok("CheckAccessRights", {{"ObjectGUID", o1}, {"TrusteeGUID", dev::cPublic}, {"AccessRights", 2}}),
            json({{"CheckResult", 0}}));

  // Results in request order, one per object; the list result only when all are granted.
  json list = Ok("CheckAccessRightsList",
                 {{"ObjectGUIDs", {o2, missing, o1}}, {"TrusteeGUIDs", {cUserX, dev::cPublic}}, {"AccessRights", 3}});
  EXPECT_EQ(list, json({{"ChecksResult", json::array({{{"ObjectGUID", o2}, {"AccessGranted", 1}},
                                                      {{"ObjectGUID", missing}, {"AccessGranted", 0}},
                                                      {{"ObjectGUID", o1}, {"AccessGranted", 1}}})},
                        {"ListCheckResult", 0}}));
  EXPECT_EQ(Ok("CheckAccessRightsList",
               {{"ObjectGUIDs", {o1, o2}}, {"TrusteeGUIDs", {cUserX, dev::cPublic}}, {"AccessRights", 3}})["ListCheckResult"],
            1);

  // A GUID longer than its column (64 characters) is in no row: not granted, like any other.
  const std::string tooLong(65, 'L');
  EXPECT_EQ(Ok("CheckAccessRights", {{"ObjectGUID", tooLong}, {"TrusteeGUID", dev::cPublic}, {"AccessRights", 1}}),
            json({{"CheckResult", 0}}));
  EXPECT_EQ(Ok("CheckAccessRightsList",
               {{"ObjectGUIDs", {o1, tooLong}}, {"TrusteeGUIDs", {tooLong, dev::cPublic}}, {"AccessRights", 1}}),
            json({{"ChecksResult", json::array({{{"ObjectGUID", o1}, {"AccessGranted", 1}},
                                                {{"ObjectGUID", tooLong}, {"AccessGranted", 0}}})},
                  {"ListCheckResult", 0}}));
}

TEST_P(WebMethodsEndToEnd, SessionChecksCountTheSessionsUserOrganisationGroupsAndThePublic) {
  // One object per trustee of Ann's session, and one that none of them holds.
  const std::map<std::string, std::pair<std::string, std::string>> grants = {
      {"pub", {"GrantAccessToPublic", ""}},
      {"user", {"GrantAccessToUser", dev::cAnn}},
      {"org", {"GrantAccessToOrganization", dev::cOrg1}},
      {"editors", {"GrantAccessToGroup", dev::cEditors}},
      {"reviewers", {"GrantAccessToGroup", dev::cReviewers}}};
  const std::map<std::string, std::string> trusteeMember = {{"GrantAccessToUser", "UserGUID"},
                                                            {"GrantAccessToOrganization", "OrganisationGUID"},
                                                            {"GrantAccessToGroup", "GroupGUID"}};
  json objects = json::array();
  for (const auto& [name, grant] : grants) {
    json parameters = {{"Objects", {Object(name)}}, {"ObjectType", "Doc"}, {"AccessRights", 2}};
    if (!grant.second.empty()) parameters[trusteeMember.at(grant.first)] = grant.second;
    Ok(grant.first, parameters);
    objects.push_back(Object(name));
  }
  objects.push_back(Object("none"));

  // Bob's session checks Ann's trustees: both sessions go to the identity service.
  const int before = Identity().SessionChecks();
  json list = Ok("CheckSessionRightsList", {{"ObjectGUIDs", objects}, {"SessionGUID", dev::cAnnSession}, {"AccessRights", 3}},
                 dev::cBobSession);
  ASSERT_EQ(list["ChecksResult"].size(), 6u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(list["ChecksResult"][i]["AccessGranted"], 1) << objects[i];
  EXPECT_EQ(list["ChecksResult"][5]["AccessGranted"], 0);
  EXPECT_EQ(list["ListCheckResult"], 0);
  const std::vector<std::string> checked = Identity().SessionsChecked();
  ASSERT_EQ(Identity().SessionChecks(), before + 2);
  EXPECT_EQ(checked[before], dev::cBobSession);
  EXPECT_EQ(checked[before + 1], dev::cAnnSession);

  // Granted through the group Editors, of which Ann is a member and Bob is not.
  const json editors = {{"ObjectGUID", Object("editors")}, {"AccessRights", 2}};
  json annCheck = editors, bobCheck = editors;
  annCheck["SessionGUID"] = dev::cAnnSession;
  bobCheck["SessionGUID"] = dev::cBobSession;
  EXPECT_EQ(Ok("CheckSessionRights", annCheck), json({{"CheckResult", 1}}));
  EXPECT_EQ(Ok("CheckSessionRights", bobCheck), json({{"CheckResult", 0}}));

  // An unknown session to check is refused by the identity service although the caller's is valid.
  json unknown = editors;
  unknown["SessionGUID"] = "{5E55104A-0000-4000-8000-00000000DEAD}";
  TCallResult refused = Call("CheckSessionRights", unknown);
  EXPECT_FALSE(refused.Ok);
  EXPECT_NE(refused.Error.find("DEAD"), std::string::npos) << refused.Error;
}

TEST_P(WebMethodsEndToEnd, QueryAccessListPagesByBatchSize) {
  const std::string type = Object("type");
  json objects = json::array();
  for (int i = 0; i < 501; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%03d", i);
    objects.push_back(Object(name));
  }
  Ok("GrantAccessToUser", {{"Objects", objects}, {"ObjectType", type}, {"UserGUID", cUserX}, {"AccessRights", 1}});
  const json filter = {{"ObjectGUIDs", json::array()}, {"ObjectTypes", {type}}};
  const json noEvent = {{"ChangedObjects", json::array()}};

  // Absent and 0: pages of 500.
  for (const json& parameters : {json{{"Filter", filter}}, json{{"Filter", filter}, {"BatchSize", 0}}}) {
    json page = Ok("QueryAccessList", parameters);
    EXPECT_EQ(page["QueryResult"]["Records"].size(), 500u) << parameters;
    EXPECT_EQ(page["QueryResult"]["Done"], 0);
    EXPECT_EQ(page["edTS_ACLChangeEvent"], noEvent);
    json rest = Ok("QueryAccessList", {{"Filter", filter}, {"RecordLocator", page["QueryResult"]["RecordLocator"]}});
    ASSERT_EQ(rest["QueryResult"]["Records"].size(), 1u);
    EXPECT_EQ(rest["QueryResult"]["Records"][0]["ObjectGUID"], objects[500]);
    EXPECT_EQ(rest["QueryResult"]["Done"], 1);
  }

  json ten = Ok("QueryAccessList", {{"Filter", filter}, {"BatchSize", 10}});
  ASSERT_EQ(ten["QueryResult"]["Records"].size(), 10u);
  EXPECT_EQ(ten["QueryResult"]["Records"][0],
            json({{"ObjectGUID", objects[0]}, {"ObjectType", type}, {"TrusteeType", 1}, {"TrusteeGUID", cUserX},
                  {"AccessRights", 1}}));
  EXPECT_EQ(ten["QueryResult"]["Done"], 0);
  EXPECT_EQ(ten["edTS_ACLChangeEvent"], noEvent);
  json next = Ok("QueryAccessList",
                 {{"Filter", filter}, {"BatchSize", 10}, {"RecordLocator", ten["QueryResult"]["RecordLocator"]}});
  EXPECT_EQ(next["QueryResult"]["Records"][0]["ObjectGUID"], objects[10]);

  TCallResult negative = Call("QueryAccessList", {{"Filter", filter}, {"BatchSize", -1}});
  EXPECT_FALSE(negative.Ok);
  EXPECT_EQ(negative.Error, "Error query access list. Wrong batchsize");
  if (Encoding() == TEncoding::enJson) {
    EXPECT_EQ(negative.Code, "103");
  }
}

TEST_P(WebMethodsEndToEnd, ArgumentErrorsOfTheStoreReachTheCaller) {
  struct TCase {
    std::string Operation;
    json Parameters;
    std::string Error;
  };
  const TCase cases[] = {
      {"GrantAccessToUser", {{"ObjectType", "Doc"}, {"UserGUID", cUserX}, {"AccessRights", 1}}, "Empty input parameters"},
      {"GrantAccessToUser", {{"Objects", {"x"}}, {"ObjectType", ""}, {"UserGUID", cUserX}, {"AccessRights", 1}},
       "ObjectType can not be empty"},
      {"CheckAccessRights", {{"ObjectGUID", "x"}, {"TrusteeGUID", ""}, {"AccessRights", 1}},
       "Set access rights failed: Objects in the list can not be empty"},
      {"QueryAccessList", {{"Filter", {{"ObjectGUIDs", json::array()}, {"ObjectTypes", json::array()}}}},
       "Query access list failed: Wrong filter parameters"},
  };
  for (const TCase& c : cases) {
    TCallResult result = Call(c.Operation, c.Parameters);
    EXPECT_FALSE(result.Ok) << c.Operation;
    EXPECT_EQ(result.Error, c.Error) << c.Operation;
  }
}

// Masks the caller did not give (absent, null or "" in JSON; absent or empty in SOAP) and values
// outside their enumeration are refused alike on both endpoints, and nothing is stored.
TEST_P(WebMethodsEndToEnd, AbsentMasksAndValuesOutsideTheirEnumerationAreRefusedAndChangeNothing) {
  const std::string o = Object("o"), child = Object("child");
  Ok("GrantAccessToUser", {{"Objects", {o}}, {"ObjectType", "Doc"}, {"UserGUID", cUserX}, {"AccessRights", 3}});
  const TStoredRows before = Service().Rows(o);
  const std::string noMask = "Grant access failed: Access rights can not be empty";
  const std::string badType = "Invalid value for \"TrusteeType\"", badMode = "Invalid value for \"AssignMode\"";
  auto rights = [&](const json& ATrusteeType) {
    return json::array({{{"TrusteeType", ATrusteeType}, {"TrusteeGUID", cUserX}, {"AccessRights", 1}}});
  };
  const json objects = json::array({{{"ObjectGUID", o}, {"ObjectType", "Doc"}}});
  auto assign = [&](int AAssignMode) {
    return json{{"ParentGUID", o},
                {"Objects", json::array({{{"ObjectGUID", child}, {"ObjectType", "Doc"}}})},
                {"AssignMode", AAssignMode}};
  };
  const json grant = {{"Objects", {o}}, {"ObjectType", "Doc"}, {"UserGUID", cUserX}};
  json grantNull = grant, grantEmpty = grant, grantNoUser = grant;
  grantNull["AccessRights"] = nullptr;
  grantEmpty["AccessRights"] = "";
  grantNoUser.erase("UserGUID");
  grantNoUser["AccessRights"] = 1;
  struct TCase {
    std::string Operation;
    json Parameters;
    std::string Error;
  };
  const TCase cases[] = {
      {"GrantAccessToUser", grant, noMask},
      {"GrantAccessToUser", grantNull, noMask},
      {"GrantAccessToUser", grantEmpty, noMask},
      {"GrantAccessToUser", grantNoUser, "TrusteeGUID can not be empty"},
      {"RevokeAccessFromUser", {{"Objects", {o}}, {"UserGUID", cUserX}}, noMask},
      {"CheckAccessRights", {{"ObjectGUID", o}, {"TrusteeGUID", cUserX}}, noMask},
      {"SetAccessRights", {{"Rights", rights(256)}, {"Objects", objects}}, badType},
      {"SetAccessRights", {{"Rights", rights(-1)}, {"Objects", objects}}, badType},
      {"SetAccessRights", {{"Rights", rights(1000)}, {"Objects", objects}}, badType},
      {"SetAccessRightsList", {{"ObjectRights", json::array({{{"ACLObject", objects[0]}, {"ACLRight", rights(6)[0]}}})}},
       badType},
      {"AssignAccessRights", assign(2), badMode},
      {"AssignAccessRights", assign(-1), badMode},
  };
  for (const TCase& c : cases) {
    TCallResult result = Call(c.Operation, c.Parameters);
    EXPECT_FALSE(result.Ok) << c.Operation << " " << c.Parameters;
    EXPECT_EQ(result.Error, c.Error) << c.Operation << " " << c.Parameters;
    // Client errors: the code in the JSON error object; a SOAP fault carries their text only.
    EXPECT_EQ(result.Code, Encoding() == TEncoding::enJson ? "101" : "") << c.Operation << " " << c.Parameters;
  }
  EXPECT_EQ(Service().Rows(o), before);
  EXPECT_TRUE(Service().Rows(child).empty());
}

// A session check without "SessionGUID" reads it as empty on both endpoints (an absent member is
// an empty text), which the identity client refuses itself before asking the identity service.
TEST_P(WebMethodsEndToEnd, ASessionCheckWithoutTheSessionToCheckIsRefused) {
  TCallResult result = Call("CheckSessionRights", {{"ObjectGUID", Object("o")}, {"AccessRights", 1}});
  EXPECT_FALSE(result.Ok);
  EXPECT_EQ(result.Error, "Access denied! Session ID cannot be blank.");
}

TEST_P(WebMethodsEndToEnd, ACallWithoutASessionInTheRightPlaceFailsBeforeTheIdentityServiceIsAsked) {
  const int before = Identity().SessionChecks();
  TCallResult result = Call("CheckAccessRights", {{"ObjectGUID", "x"}, {"TrusteeGUID", "y"}, {"AccessRights", 1}}, "");
  EXPECT_FALSE(result.Ok);
  EXPECT_EQ(result.Error, "Failed to validate session");
  if (Encoding() == TEncoding::enJson) {
    EXPECT_EQ(result.RawBody, "{\"__jsonerror__\":\"Failed to validate session\", \"__errorcode__\":\"101\"}\r");
  } else {
    // The session only as a body parameter is not read as the header value.
    TRawResponse reply = Service().PostSoap(
        SoapEnvelope("GrantAccessToUser",
                     {{"SessionID", dev::cAnnSession}, {"Objects", {"x"}}, {"ObjectType", "Doc"}, {"UserGUID", cUserX},
                      {"AccessRights", 1}},
                     ""));
    EXPECT_NE(reply.Body.find("<SOAP-ENV:FaultString>Failed to validate session</SOAP-ENV:FaultString>"),
              std::string::npos)
        << reply.Body;
  }
  EXPECT_EQ(Identity().SessionChecks(), before);
}

TEST_P(WebMethodsEndToEnd, EveryCallChecksTheCallersSessionOnce) {
  const int before = Identity().SessionChecks();
  Ok("CheckAccessRights", {{"ObjectGUID", Object("x")}, {"TrusteeGUID", cUserX}, {"AccessRights", 1}});
  EXPECT_EQ(Identity().SessionChecks(), before + 1);
  TCallResult unknown = Call("CheckAccessRights", {{"ObjectGUID", "x"}, {"TrusteeGUID", "y"}, {"AccessRights", 1}},
                             "{5E55104A-0000-4000-8000-00000000BEEF}");
  EXPECT_FALSE(unknown.Ok);
}

// The gate by server mode: in cloud mode the fourteen operations that change or list entries
// need the caller's own right on "Tessarin"; the four checks need a valid session only. In the
// local modes a valid session is enough for all eighteen.
TEST_P(WebMethodsEndToEnd, TheServiceRightIsRequiredInCloudModeOnlyForSystemOperations) {
  const std::string o = Object("o");
  const std::vector<std::pair<std::string, json>> systemOperations = {
      {"GrantAccessToUser", {{"Objects", {o}}, {"ObjectType", "Doc"}, {"UserGUID", cUserX}, {"AccessRights", 1}}},
      {"GrantAccessToGroup", {{"Objects", {o}}, {"ObjectType", "Doc"}, {"GroupGUID", dev::cEditors}, {"AccessRights", 1}}},
      {"GrantAccessToOrganization",
       {{"Objects", {o}}, {"ObjectType", "Doc"}, {"OrganisationGUID", dev::cOrg1}, {"AccessRights", 1}}},
      {"GrantAccessToPublic", {{"Objects", {o}}, {"ObjectType", "Doc"}, {"AccessRights", 1}}},
      {"RevokeAccessFromUser", {{"Objects", {o}}, {"UserGUID", cUserX}, {"AccessRights", 1}}},
      {"RevokeAccessFromGroup", {{"Objects", {o}}, {"GroupGUID", dev::cEditors}, {"AccessRights", 1}}},
      {"RevokeAccessFromOrganization", {{"Objects", {o}}, {"OrganisationGUID", dev::cOrg1}, {"AccessRights", 1}}},
      {"RevokeAccessFromPublic", {{"Objects", {o}}, {"AccessRights", 1}}},
      {"RevokeAccess", {{"Objects", {o}}}},
      {"SetAccessRights",
       {{"Rights", json::array({{{"TrusteeType", 1}, {"TrusteeGUID", cUserX}, {"AccessRights", 1}}})},
        {"Objects", json::array({{{"ObjectGUID", o}, {"ObjectType", "Doc"}}})}}},
      {"SetAccessRightsList",
       {{"ObjectRights", json::array({{{"ACLObject", {{"ObjectGUID", o}, {"ObjectType", "Doc"}}},
                                       {"ACLRight", {{"TrusteeType", 1}, {"TrusteeGUID", cUserX}, {"AccessRights", 1}}}}})}}},
      {"AssignAccessRights",
       {{"ParentGUID", o}, {"Objects", json::array({{{"ObjectGUID", Object("child")}, {"ObjectType", "Doc"}}})},
        {"AssignMode", Encoding() == TEncoding::enJson ? json(0) : json("amCopy")}}},
      {"GetAccessList", {{"ObjectGUID", o}}},
      {"QueryAccessList", {{"Filter", {{"ObjectGUIDs", {o}}, {"ObjectTypes", json::array()}}}, {"BatchSize", 10}}},
  };
  const std::vector<std::pair<std::string, json>> checks = {
      {"CheckAccessRights", {{"ObjectGUID", o}, {"TrusteeGUID", cUserX}, {"AccessRights", 1}}},
      {"CheckAccessRightsList", {{"ObjectGUIDs", {o}}, {"TrusteeGUIDs", {cUserX}}, {"AccessRights", 1}}},
      {"CheckSessionRights", {{"ObjectGUID", o}, {"SessionGUID", dev::cBobSession}, {"AccessRights", 1}}},
      {"CheckSessionRightsList", {{"ObjectGUIDs", {o}}, {"SessionGUID", dev::cBobSession}, {"AccessRights", 1}}},
  };

  // Bob holds rights on "Tessarin" through his group only (cloud mode) or none at all (local).
  for (const auto& [operation, parameters] : systemOperations) {
    TCallResult bob = Call(operation, parameters, dev::cBobSession);
    if (Service().CloudMode()) {
      EXPECT_FALSE(bob.Ok) << operation;
      EXPECT_EQ(bob.Error, "Current user is not allowed to call " + operation);
      EXPECT_EQ(bob.Code, "0") << operation;
    } else {
      EXPECT_TRUE(bob.Ok) << operation << ": " << bob.Error;
    }
    // Ann holds right 1 on "Tessarin" herself: admitted in every mode.
    TCallResult ann = Call(operation, parameters, dev::cAnnSession);
    EXPECT_TRUE(ann.Ok) << operation << ": " << ann.Error;
  }
  for (const auto& [operation, parameters] : checks) {
    TCallResult bob = Call(operation, parameters, dev::cBobSession);
    EXPECT_TRUE(bob.Ok) << operation << ": " << bob.Error;
  }
}

INSTANTIATE_TEST_SUITE_P(HostsAndBackends, WebMethodsEndToEnd,
                         ::testing::Combine(::testing::ValuesIn(cHosts), ::testing::ValuesIn(cBackends),
                                            ::testing::ValuesIn(cEncodings)),
                         ParamName);

// The tests below run once per host.
class OnEachHost : public ::testing::TestWithParam<TServiceHost> {
 protected:
  TServiceUnderTest& Service(TTestBackend ABackend) { return TEndToEnd::Get().Service(GetParam(), ABackend); }
};

std::string HostParamName(const ::testing::TestParamInfo<TServiceHost>& AInfo) { return HostName(AInfo.param); }

// A session check whose reply names another session is refused. Both identifiers are valid
// sessions, the callers' credentials: the error line and the context logged with it show them
// masked, and neither appears in full anywhere in the log.
class WebMethodsLog : public OnEachHost {};

TEST_P(WebMethodsLog, AReplyForAnotherSessionIsRefusedAndNoSessionIdentifierIsLogged) {
  TServiceUnderTest& service = Service(TTestBackend::tbEmbeddedFirebird);
  TEndToEnd::Get().Identity().AnswerForAnotherSession(dev::cAnnSession, dev::cBobSession);
  const json check = {{"ObjectGUID", "x"}, {"TrusteeGUID", "y"}, {"AccessRights", 1}};
  TCallResult result = service.Call(TEncoding::enJson, "CheckAccessRights", check);
  TEndToEnd::Get().Identity().AnswerForAnotherSession("", "");
  EXPECT_FALSE(result.Ok);
  EXPECT_EQ(result.Error, "Bad Session ID! Expected ****0A1}, Got ****0B2}");
  EXPECT_EQ(result.Code, "0");
  const std::string log = service.TodaysLog();
  EXPECT_NE(log.find("Bad Session ID! Expected ****0A1}, Got ****0B2}"), std::string::npos) << log;
  EXPECT_EQ(log.find(dev::cAnnSession), std::string::npos);
  EXPECT_EQ(log.find(dev::cBobSession), std::string::npos);
}

// Wire texts of the two endpoints, byte for byte.
class WebMethodsWire : public OnEachHost {};

TEST_P(WebMethodsWire, RepliesOfTheChecksAndOfAnOperationWithoutResults) {
  TServiceUnderTest& service = Service(TTestBackend::tbMariaDB);
  EXPECT_EQ(service
                .PostJson("checkaccessrights", "{\"SessionID\":\"" + dev::cAnnSession +
                                                   "\",\"ObjectGUID\":\"Tessarin\",\"TrusteeGUID\":\"" + dev::cAnn +
                                                   "\",\"AccessRights\":15}")
                .Body,
            "{\"CheckResult\":1}");
  EXPECT_EQ(service.PostJson("RevokeAccess", "{\"SessionID\":\"" + dev::cAnnSession + "\",\"Objects\":[\"nothing\"]}").Body,
            "{}");
  TRawResponse soap = service.PostSoap(SoapEnvelope(
      "CheckAccessRights", {{"ObjectGUID", "Tessarin"}, {"TrusteeGUID", dev::cBob}, {"AccessRights", 15}}, dev::cAnnSession));
  EXPECT_EQ(soap.Header("Content-Type"), "text/xml");
  EXPECT_EQ(soap.Body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<SOAP-ENV:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
            "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
            "    xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
            "    <SOAP-ENV:Body xmlns=\"http://tempuri.org/\">\r\n"
            "        <CheckAccessRightsResponse>\r\n"
            "            <CheckResult>false</CheckResult>\r\n"
            "        </CheckAccessRightsResponse>\r\n"
            "    </SOAP-ENV:Body>\r\n"
            "</SOAP-ENV:Envelope>\r\n"
            "\r");
}

// One rule for an absent member on both endpoints: every parameter of every operation, and every
// member of the records they take, is left out of a valid request in turn, over JSON and over SOAP.
// Both endpoints give the same outcome (the same refusal text, or success with the same reply and
// the same stored rows); a refused call changes nothing; and a member is refused exactly where the
// served OpenAPI document marks it required.
class AbsentMembers : public OnEachHost {
 protected:
  // The request schema of the operation, or of the record a "$ref" (plain, in "items" or in
  // "allOf") of the property names.
  static const json& Referenced(const json& ADocument, const json& AProperty) {
    const json* schema = &AProperty;
    if (schema->contains("items")) schema = &(*schema)["items"];
    if (schema->contains("allOf")) schema = &(*schema)["allOf"][0];
    const std::string ref = (*schema)["$ref"].get<std::string>();
    return ADocument["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
  }
  static bool Required(const json& ASchema, const std::string& AName) {
    return ASchema.contains("required") &&
           std::find(ASchema["required"].begin(), ASchema["required"].end(), AName) != ASchema["required"].end();
  }
};

TEST_P(AbsentMembers, MeanTheSameOnBothEndpointsAndAreRefusedWhereTheDocumentRequiresThem) {
  TServiceUnderTest& service = Service(TTestBackend::tbEmbeddedFirebird);
  TRawHttpConnection connection(service.Port());
  connection.Send("GET /tessarin?cls=openapi HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  const std::optional<TRawResponse> served = connection.ReadResponse();
  ASSERT_TRUE(served && served->Status == 200);
  const json document = json::parse(served->Body);

  // A valid request per operation; "@o", "@p" and "@t" stand for an object, a parent object and
  // an object type of the case and endpoint.
  const json right = {{"TrusteeType", 1}, {"TrusteeGUID", cUserX}, {"AccessRights", 3}};
  const json object = {{"ObjectGUID", "@o"}, {"ObjectType", "@t"}};
  const std::vector<std::pair<std::string, json>> requests = {
      {"GrantAccessToUser", {{"Objects", {"@o"}}, {"ObjectType", "@t"}, {"UserGUID", cUserX}, {"AccessRights", 3}}},
      {"GrantAccessToGroup", {{"Objects", {"@o"}}, {"ObjectType", "@t"}, {"GroupGUID", cUserX}, {"AccessRights", 3}}},
      {"GrantAccessToOrganization",
       {{"Objects", {"@o"}}, {"ObjectType", "@t"}, {"OrganisationGUID", cUserX}, {"AccessRights", 3}}},
      {"GrantAccessToPublic", {{"Objects", {"@o"}}, {"ObjectType", "@t"}, {"AccessRights", 3}}},
      {"RevokeAccessFromUser", {{"Objects", {"@o"}}, {"UserGUID", cOwner}, {"AccessRights", 1}}},
      {"RevokeAccessFromGroup", {{"Objects", {"@o"}}, {"GroupGUID", cOwner}, {"AccessRights", 1}}},
      {"RevokeAccessFromOrganization", {{"Objects", {"@o"}}, {"OrganisationGUID", cOwner}, {"AccessRights", 1}}},
      {"RevokeAccessFromPublic", {{"Objects", {"@o"}}, {"AccessRights", 1}}},
      {"RevokeAccess", {{"Objects", {"@o"}}}},
      {"SetAccessRights", {{"Rights", {right}}, {"Objects", {object}}}},
      {"SetAccessRightsList", {{"ObjectRights", {{{"ACLObject", object}, {"ACLRight", right}}}}}},
      {"AssignAccessRights", {{"ParentGUID", "@p"}, {"Objects", {object}}, {"AssignMode", 0}}},
      {"CheckAccessRights", {{"ObjectGUID", "@o"}, {"TrusteeGUID", cOwner}, {"AccessRights", 1}}},
      {"CheckAccessRightsList", {{"ObjectGUIDs", {"@o"}}, {"TrusteeGUIDs", {cOwner}}, {"AccessRights", 1}}},
      {"CheckSessionRights", {{"ObjectGUID", "@o"}, {"SessionGUID", dev::cBobSession}, {"AccessRights", 1}}},
      {"CheckSessionRightsList", {{"ObjectGUIDs", {"@o"}}, {"SessionGUID", dev::cBobSession}, {"AccessRights", 1}}},
      {"GetAccessList", {{"ObjectGUID", "@o"}}},
      {"QueryAccessList",
       {{"Filter", {{"ObjectGUIDs", {"@o"}}, {"ObjectTypes", {"@t"}}}}, {"BatchSize", 10}, {"RecordLocator", ""}}},
  };
  // Each case leaves out one member: (path to the object holding it, its name, whether the
  // document requires it).
  struct TCase {
    std::string Operation;
    std::vector<json::json_pointer> Holder;  // the holder in the request (empty: the request)
    std::string Member;
    bool Required = false;
  };
  std::vector<TCase> cases;
  for (const auto& [operation, request] : requests) {
    const json& schema = document["components"]["schemas"][operation + "Request"];
    for (const auto& [name, value] : request.items()) {
      cases.push_back({operation, {}, name, Required(schema, name)});
      // The members of a record, or of the records of a list, and of the records in those.
      const json* record = value.is_array() && !value.empty() ? &value[0] : &value;
      if (!record->is_object()) continue;
      const json& recordSchema = Referenced(document, schema["properties"][name]);
      const std::string holder = value.is_array() ? "/" + name + "/0" : "/" + name;
      for (const auto& [member, inner] : record->items()) {
        cases.push_back({operation, {json::json_pointer(holder)}, member, Required(recordSchema, member)});
        if (!inner.is_object()) continue;
        const json& innerSchema = Referenced(document, recordSchema["properties"][member]);
        for (const auto& [leaf, ignored] : inner.items())
          cases.push_back({operation, {json::json_pointer(holder + "/" + member)}, leaf, Required(innerSchema, leaf)});
      }
    }
  }
  ASSERT_GT(cases.size(), 60u);

  int index = 0;
  for (const TCase& c : cases) {
    ++index;
    const std::string where = c.Operation + " without " + (c.Holder.empty() ? "" : c.Holder[0].to_string() + "/") + c.Member;
    std::map<TEncoding, TCallResult> outcomes;
    std::map<TEncoding, std::pair<TStoredRows, TStoredRows>> rows;  // (object, parent) after the call
    for (const TEncoding encoding : cEncodings) {
      const std::string tag = EncodingName(encoding) + "-absent-" + std::to_string(index);
      const std::map<std::string, std::string> values = {{"@o", tag + "-o"}, {"@p", tag + "-p"}, {"@t", tag + "-t"}};
      std::string text = requests[0].second.dump();
      for (const auto& [operation, request] : requests)
        if (operation == c.Operation) text = request.dump();
      for (const auto& [mark, value] : values)
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
          text.replace(at, mark.size(), value);
      json parameters = json::parse(text);
      (c.Holder.empty() ? parameters : parameters[c.Holder[0]]).erase(c.Member);
      // Each object starts with an entry of its own, which a refused call must leave as it is.
      for (const std::string& target : {values.at("@o"), values.at("@p")})
        service.Call(TEncoding::enJson, "GrantAccessToUser",
                     {{"Objects", {target}}, {"ObjectType", "Before"}, {"UserGUID", cOwner}, {"AccessRights", 5}});
      const TStoredRows before = service.Rows(values.at("@o"));
      TCallResult result = service.Call(encoding, c.Operation, parameters);
      rows[encoding] = {service.Rows(values.at("@o")), service.Rows(values.at("@p"))};
      if (!result.Ok) {
        EXPECT_EQ(rows[encoding].first, before) << where << " over " << EncodingName(encoding);
      }
      // The reply, with the case's names put back as their marks.
      std::string reply = result.Results.dump();
      for (const auto& [mark, value] : values)
        for (size_t at = reply.find(value); at != std::string::npos; at = reply.find(value, at + mark.size()))
          reply.replace(at, value.size(), mark);
      result.Results = json::parse(reply);
      // A page's locator spells out its last row's object (and SOAP gives "0" as a number).
      if (result.Results.contains("QueryResult")) result.Results["QueryResult"].erase("RecordLocator");
      for (auto& [trustee, row] : rows[encoding].first)
        if (row.ObjectType == values.at("@t")) row.ObjectType = "@t";
      outcomes[encoding] = result;
    }
    const TCallResult& viaJson = outcomes[TEncoding::enJson];
    const TCallResult& viaSoap = outcomes[TEncoding::enSoap];
    EXPECT_EQ(viaJson.Ok, viaSoap.Ok) << where << ": " << viaJson.Error << " / " << viaSoap.Error;
    EXPECT_EQ(viaJson.Error, viaSoap.Error) << where;
    EXPECT_EQ(viaJson.Results, viaSoap.Results) << where;
    EXPECT_EQ(rows[TEncoding::enJson], rows[TEncoding::enSoap]) << where;
    EXPECT_EQ(!viaJson.Ok, c.Required) << where << ": " << (viaJson.Ok ? "accepted" : viaJson.Error);
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, WebMethodsLog, ::testing::ValuesIn(cHosts), HostParamName);
INSTANTIATE_TEST_SUITE_P(Hosts, AbsentMembers, ::testing::ValuesIn(cHosts), HostParamName);
INSTANTIATE_TEST_SUITE_P(Hosts, WebMethodsWire, ::testing::ValuesIn(cHosts), HostParamName);

// ---- what every request meets on both hosts: the connection test, the error page, compression
// and the post limits (on each host's service over the embedded database)

const std::string cRequestTooLarge =
    "{\"__jsonerror__\":\"Http Error 413 - Request too large\", \"__errorcode__\":\"-1\"}\r";

std::string JsonCheck(const std::string& AObject) {
  return "{\"SessionID\":\"" + dev::cAnnSession + "\",\"ObjectGUID\":\"" + AObject + "\",\"TrusteeGUID\":\"" +
         dev::cPublic + "\",\"AccessRights\":1}";
}

std::string PostHead(const std::string& AFraming) {
  return "POST /tessarin?cls=json&jsonmethod=CheckAccessRights HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/json\r\n" + AFraming + "\r\n";
}

class HostEndToEnd : public OnEachHost {
 protected:
  uint16_t Port() { return Service(TTestBackend::tbEmbeddedFirebird).Process().Port(); }
};

TEST_P(HostEndToEnd, TheConnectionTestAnswersStatusAndHeadersOnly) {
  std::optional<TRawResponse> reply = Get(Port(), "/tessarin?cls=test");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Reason, "OK");
  EXPECT_EQ(reply->Header("Content-Length"), "0");
  EXPECT_EQ(reply->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply->Header("Allow"), "Post");
  EXPECT_EQ(reply->Body, "");
}

TEST_P(HostEndToEnd, AnUnknownRequestKindAnswersTheHtmlErrorPage) {
  std::optional<TRawResponse> reply = Get(Port(), "/tessarin/x?cls=nosuch");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "text/html");
  ExpectResourceNotFoundPage(reply->Body, "/tessarin/x");
}

// The library compresses; the host passes the bytes on as they are.
TEST_P(HostEndToEnd, ACompressingClientGetsACompressedReplyThatDecodes) {
  std::optional<TRawResponse> plain = Get(Port(), "/tessarin?cls=nosuch");
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->Header("Content-Encoding"), "");
  struct TCase {
    const char* Accepted;
    const char* Encoding;
    int WindowBits;
  };
  // "deflate" is a raw deflate stream and wins when both are accepted.
  for (const TCase& c : {TCase{"gzip", "gzip", MAX_WBITS + 16}, TCase{"deflate", "deflate", -MAX_WBITS},
                         TCase{"gzip, deflate", "deflate", -MAX_WBITS}}) {
    std::optional<TRawResponse> reply =
        Get(Port(), "/tessarin?cls=nosuch", "Accept-Encoding: " + std::string(c.Accepted) + "\r\n");
    ASSERT_TRUE(reply.has_value()) << c.Accepted;
    EXPECT_EQ(reply->Header("Content-Encoding"), c.Encoding) << c.Accepted;
    EXPECT_LT(reply->Body.size(), plain->Body.size()) << c.Accepted;
    EXPECT_EQ(Inflate(reply->Body, c.WindowBits), plain->Body) << c.Accepted;
  }
}

// A post declared over its kind's limit is refused in the endpoint's own form before its body
// is sent, and the host closes the connection instead of reading the rest.
TEST_P(HostEndToEnd, APostDeclaredOverItsKindsLimitIsRefusedBeforeItsBodyIsSent) {
  TRawHttpConnection connection(Port());
  // The JSON endpoint's limit is 100 MiB; tessarind hands the library the first 48 KiB.
  ASSERT_TRUE(connection.Send(PostHead("Content-Length: 104857600\r\n") + std::string(65536, ' ')));
  std::optional<TRawResponse> reply = connection.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Body, cRequestTooLarge);
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(connection.WaitForClose());
}

// A chunked body is read whole (the connection stays for the next request) and its length is
// measured against the post limit like a declared one.
TEST_P(HostEndToEnd, AChunkedBodyIsReadWholeWithinItsKindsLimit) {
  TRawHttpConnection connection(Port());
  ASSERT_TRUE(connection.Send(PostHead("Transfer-Encoding: chunked\r\n") + ChunkedEncoding(JsonCheck("nothing"), 7)));
  std::optional<TRawResponse> reply = connection.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Body, "{\"CheckResult\":0}");
  if (GetParam() == TServiceHost::shApache) {
    EXPECT_EQ(reply->Header("Connection"), "close");  // Apache as shipped keeps no connection alive
  } else {
    ASSERT_TRUE(connection.Send("GET /tessarin?cls=test HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    std::optional<TRawResponse> next = connection.ReadResponse();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->Status, 200);
  }

  // A kind without a limit of its own (the JSON forwarder) takes the default, 1 MiB: a chunked
  // body of that size is refused in the JSON error form.
  TRawHttpConnection large(Port());
  std::thread sender([&] {
    large.Send("POST /tessarin?cls=jpxy HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
               ChunkedEncoding(std::string(1 << 20, 'a'), 50000));
  });
  std::optional<TRawResponse> refused = large.ReadResponse();
  sender.join();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Status, 200);
  EXPECT_EQ(refused->Body, cRequestTooLarge);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostEndToEnd, ::testing::ValuesIn(cHosts), HostParamName);

// ---- Apache under load

// Runs a program found on the path with its standard output into AOutput; its exit status, or
// -1 when it did not exit normally.
int RunProgram(const std::vector<std::string>& AArguments, const std::string& AOutput) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(AOutput.c_str(), "w", stdout)) std::_Exit(126);
    std::vector<char*> argv;
    for (const std::string& argument : AArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// wrk posting one JSON check, counting the replies that are not the granted check result. What is
// checked is what the replies say, never how fast they came (a busy machine only makes wrk slower).
std::string CheckLoadScript(const std::string& AObject) {
  return "wrk.method = \"POST\"\n"
         "wrk.path = \"/tessarin?cls=json&jsonmethod=CheckAccessRights\"\n"
         "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
         "wrk.body = [==[" + JsonCheck(AObject) + "]==]\n" +
         R"(local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) wrong = 0 end
function response(status, headers, body)
  if status ~= 200 or body ~= '{"CheckResult":1}' then wrong = wrong + 1 end
end
function done(summary, latency, requests)
  local wrongReplies = 0
  for _, thread in ipairs(threads) do wrongReplies = wrongReplies + thread:get("wrong") end
  local e = summary.errors
  -- wrk's time-outs say only that the machine was busy, not that a reply was wrong: not counted.
  io.write(string.format("RESULT %d %d %d\n", summary.requests, e.connect + e.read + e.write + e.status,
                         wrongReplies))
end
)";
}

// A few seconds of JSON checks through Apache (an Apache of its own, on an embedded database)
// without an error or a wrong reply; then a graceful stop ends the children, whose pool cleanup
// stops the service, and Apache's error log holds no error (nor a child that crashed).
TEST(ApacheUnderLoad, ChecksForAFewSecondsThenAGracefulStopLeaveNoErrorInApachesLog) {
  TServiceUnderTest service(TServiceHost::shApache, TTestBackend::tbEmbeddedFirebird, TEndToEnd::Get().Identity().Url());
  const std::string object = "load-check";
  TCallResult granted = service.Call(TEncoding::enJson, "GrantAccessToPublic",
                                     {{"Objects", {object}}, {"ObjectType", "Doc"}, {"AccessRights", 1}});
  ASSERT_TRUE(granted.Ok) << granted.Error;
  const std::string script = service.Process().Root().Top("load.lua"), output = service.Process().Root().Top("wrk.txt");
  WriteWholeFile(script, CheckLoadScript(object));
  ASSERT_EQ(RunProgram({"wrk", "-t2", "-c8", "-d3s", "--timeout", "60s", "-s", script,
                        "http://127.0.0.1:" + std::to_string(service.Process().Port()) + "/tessarin"},
                       output),
            0)
      << ReadWholeFile(output);
  const std::string report = ReadWholeFile(output);
  long requests = 0, errors = -1, wrong = -1;
  ASSERT_EQ(std::sscanf(report.c_str() + std::min(report.find("RESULT"), report.size()), "RESULT %ld %ld %ld", &requests,
                        &errors, &wrong),
            3)
      << report;
  EXPECT_GT(requests, 0) << report;
  EXPECT_EQ(errors, 0) << report;
  EXPECT_EQ(wrong, 0) << report;

  auto& apache = dynamic_cast<TApacheProcess&>(service.Process());
  ASSERT_TRUE(apache.GracefulStop()) << apache.ErrorOutput();
  const std::string errorLog = apache.ErrorLog();
  for (const char* trouble : {"[tessarin:", ":error]", ":crit]", ":alert]", ":emerg]", "exit signal"})
    EXPECT_EQ(errorLog.find(trouble), std::string::npos) << trouble << " in:\n" << errorLog;
  EXPECT_NE(errorLog.find("caught SIGWINCH, shutting down gracefully"), std::string::npos) << errorLog;
  EXPECT_NE(service.TodaysLog().find("INFO  Quapp Shutdown Completed."), std::string::npos) << service.TodaysLog();
}

// Slow clients, more of them than the shipped configuration has threads, each sending a request
// head and one body byte: another client is still answered (once the read time-out has freed the
// threads), and each slow client gets an error and its connection closed, none left holding a thread.
TEST(ApacheUnderLoad, SlowClientsAreCutByTheShippedReadTimeoutAndOthersAreAnswered) {
  TServiceUnderTest service(TServiceHost::shApache, TTestBackend::tbEmbeddedFirebird, TEndToEnd::Get().Identity().Url());
  const uint16_t port = service.Process().Port();
  std::vector<std::unique_ptr<TRawHttpConnection>> slow;
  for (int i = 0; i < 160; ++i) {
    slow.push_back(std::make_unique<TRawHttpConnection>(port));
    ASSERT_TRUE(slow.back()->Send("POST /tessarin?cls=json&jsonmethod=CheckAccessRights HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                  "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n{"));
  }
  std::optional<TRawResponse> probe = Get(port, "/tessarin?cls=test");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->Status, 200);
  for (auto& connection : slow) {
    std::optional<TRawResponse> refused = connection->ReadResponse();
    // Apache's 408, or the service's error for the body that ended short: never a result.
    if (refused) {
      EXPECT_TRUE(refused->Status >= 400 || refused->Body.find("__jsonerror__") != std::string::npos) << refused->Body;
    }
    EXPECT_TRUE(connection->WaitForClose());
  }
  auto& apache = dynamic_cast<TApacheProcess&>(service.Process());
  EXPECT_EQ(apache.ErrorLog().find("exit signal"), std::string::npos) << apache.ErrorLog();
}

// ---- the Apache host keeps tessarind's promises: its body budget, restarts that lose nothing

const std::string cDummyTarget = "/tessarin?cls=json&jsonmethod=DummyWebMethod";
const std::string cBusyMemoryText =
    "The server is busy: too many large request bodies are in flight. Try again shortly.\n";

// A DummyWebMethod call of ASize bytes: the service answers it "{}" once it has read all of it.
std::string DummyCall(size_t ASize) {
  const std::string head = "{\"pad\":\"", tail = "\",\"DBObject\":{\"Status\":2}}";
  return head + std::string(ASize - head.size() - tail.size(), 'p') + tail;
}

std::string DummyPostHead(uint64_t ALength) {
  return "POST " + cDummyTarget + " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(ALength) + "\r\n\r\n";
}

TApacheProcess::TSetup WithBodyMemory(uint64_t ABytes) {
  TApacheProcess::TSetup setup;
  setup.Directives = "TessarinBodyMemory " + std::to_string(ABytes);
  return setup;
}

void ExpectRefusedForBodyMemory(const TRawResponse& AReply, const std::string& AContext) {
  EXPECT_EQ(AReply.Status, 503) << AContext;
  EXPECT_EQ(AReply.Body, cBusyMemoryText) << AContext;
  EXPECT_EQ(AReply.Header("Retry-After"), "5") << AContext;
  EXPECT_EQ(AReply.Header("Content-Type"), "text/plain") << AContext;
  EXPECT_EQ(AReply.Header("Connection"), "close") << AContext;
}

// Large posts at once, more than the budget holds (each one alone fits): those that find it spent
// get tessarind's 503, the others their answer, and the child's peak memory stays within a small
// multiple of the budget (without one it grew by about three times every body in flight).
// Afterwards the budget is whole again.
TEST(ApacheBodyBudget, ConcurrentLargePostsBeyondTheBudgetAreRefusedAndTheChildStaysNearIt) {
  constexpr uint64_t cBudget = 32000000;
  constexpr size_t cPosts = 8, cPostSize = 24000000;
  TApacheProcess apache(WithBodyMemory(cBudget));
  const std::vector<pid_t> children = apache.Children();
  ASSERT_EQ(children.size(), 1u);
  const pid_t child = children[0];
  const long startKiB = ProcessKiB(child, "VmRSS");
  ASSERT_GT(startKiB, 0);

  const std::string body = DummyCall(cPostSize);
  std::vector<std::optional<TRawResponse>> replies(cPosts);
  std::vector<std::thread> posts;
  for (size_t i = 0; i < cPosts; ++i)
    posts.emplace_back([&, i] { replies[i] = Post(apache.Port(), cDummyTarget, "application/json", body); });
  for (std::thread& post : posts) post.join();
  const long peakKiB = ProcessKiB(child, "VmHWM");

  size_t refused = 0;
  for (size_t i = 0; i < cPosts; ++i) {
    const std::string context = "post " + std::to_string(i);
    ASSERT_TRUE(replies[i].has_value()) << context;
    if (replies[i]->Status == 200) {
      EXPECT_EQ(replies[i]->Body, "{}") << context;
    } else {
      ExpectRefusedForBodyMemory(*replies[i], context);
      ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
  if (cMemoryFiguresHold) {
    EXPECT_LT((peakKiB - startKiB) * 1024, static_cast<long>(4 * cBudget))
        << "peak " << peakKiB << " KiB, start " << startKiB << " KiB";
  }

  std::optional<TRawResponse> alone = Post(apache.Port(), cDummyTarget, "application/json", body);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->Status, 200);
  EXPECT_EQ(alone->Body, "{}");
  EXPECT_NE(apache.ErrorLog().find("the body memory budget (TessarinBodyMemory) is spent; answering 503"),
            std::string::npos)
      << apache.ErrorLog();
  EXPECT_EQ(apache.ErrorLog().find("exit signal"), std::string::npos) << apache.ErrorLog();
}

// While one body that the service is reading holds most of the budget, another large post is
// refused with 503 and a small one (not charged) is answered; once the first is done both pass
// again. A declared length larger than the whole budget is refused with 413 before its body is
// read.
TEST(ApacheBodyBudget, AHeldBodyKeepsLargePostsOutButNotSmallOnesAndAnOversizedOneGets413) {
  constexpr size_t cLarge = 1000000, cHeld = 900000;
  TApacheProcess apache(WithBodyMemory(1500000));
  const std::string large = DummyCall(cLarge);

  // Budget goes to bytes in the order the service reads them, so the holder sends first and gets a
  // moment for its bytes to be read; should the probe's bytes still have come first, again.
  std::unique_ptr<TRawHttpConnection> holder;
  std::optional<TRawResponse> refused;
  for (int attempt = 0; attempt < 5 && !holder; ++attempt) {
    auto candidate = std::make_unique<TRawHttpConnection>(apache.Port());
    ASSERT_TRUE(candidate->Send(DummyPostHead(large.size()) + large.substr(0, cHeld)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // ordering only; a loss is tried again
    refused = Post(apache.Port(), cDummyTarget, "application/json", large);
    pollfd answered{candidate->Socket(), POLLIN, 0};
    if (refused && refused->Status == 503 && poll(&answered, 1, 200) == 0) holder = std::move(candidate);
  }
  ASSERT_TRUE(holder) << apache.ErrorLog();
  ExpectRefusedForBodyMemory(*refused, "the second large post");
  {  // a chunked one likewise: its bytes are charged as they are read
    TRawHttpConnection chunked(apache.Port());
    ASSERT_TRUE(chunked.Send("POST " + cDummyTarget + " HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n" + ChunkedEncoding(large, 100000)));
    std::optional<TRawResponse> reply = chunked.ReadResponse();
    ASSERT_TRUE(reply.has_value());
    ExpectRefusedForBodyMemory(*reply, "a chunked large post");
  }

  std::optional<TRawResponse> small = Post(apache.Port(), cDummyTarget, "application/json", DummyCall(1000));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->Body, "{}");

  ASSERT_TRUE(holder->Send(large.substr(cHeld)));
  std::optional<TRawResponse> held = holder->ReadResponse();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->Status, 200);
  EXPECT_EQ(held->Body, "{}");
  std::optional<TRawResponse> again = Post(apache.Port(), cDummyTarget, "application/json", large);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Body, "{}");

  TRawHttpConnection oversized(apache.Port());
  ASSERT_TRUE(oversized.Send(DummyPostHead(2000000) + "{"));
  std::optional<TRawResponse> tooLarge = oversized.ReadResponse();
  ASSERT_TRUE(tooLarge.has_value()) << "no answer while the body was still to come";
  EXPECT_EQ(tooLarge->Status, 413);
  EXPECT_EQ(tooLarge->Reason, "Payload Too Large");
  EXPECT_EQ(tooLarge->Body, "413 Payload Too Large\n");
  EXPECT_EQ(tooLarge->Header("Connection"), "close");
  EXPECT_TRUE(oversized.WaitForClose());
  EXPECT_NE(apache.ErrorLog().find("refused a request with 413: body larger than TessarinBodyMemory"),
            std::string::npos)
      << apache.ErrorLog();
}

// Clients send calls without pause, on connections they keep as long as Apache lets them and on
// a new connection each, while Apache restarts gracefully three times: every call is answered,
// none meets a closed or reset connection (the shipped configuration used to keep connections
// alive, which a graceful restart closes at once under a request on its way).
TEST(ApacheRestarts, GracefulRestartsLoseNoRequest) {
  TApacheProcess apache(TApacheProcess::TSetup{});
  const std::string call = DummyPostHead(DummyCall(100).size()) + DummyCall(100);
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::mutex failuresLock;
  std::vector<std::string> failures;
  auto client = [&](bool AKeepConnection) {
    std::unique_ptr<TRawHttpConnection> connection;
    while (!stop) {
      std::string failure;
      try {
        if (!connection) connection = std::make_unique<TRawHttpConnection>(apache.Port());
        std::optional<TRawResponse> reply = connection->Send(call) ? connection->ReadResponse() : std::nullopt;
        if (!reply)
          failure = "no answer (the connection ended)";
        else if (reply->Status != 200 || reply->Body != "{}")
          failure = std::to_string(reply->Status) + " " + reply->Body.substr(0, 200);
        else
          ++answered;
        if (!reply || !AKeepConnection || reply->Header("Connection") == "close") connection.reset();
      } catch (const std::exception& E) {
        failure = E.what();
        connection.reset();
      }
      if (!failure.empty()) {
        std::lock_guard lock(failuresLock);
        failures.push_back(std::string(AKeepConnection ? "kept connection: " : "new connection: ") + failure);
      }
    }
  };
  std::vector<std::thread> clients;
  for (int i = 0; i < 6; ++i) clients.emplace_back(client, i % 2 == 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::vector<pid_t> first = apache.Children();
  for (int round = 0; round < 3; ++round) {
    apache.GracefulRestart();
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  stop = true;
  for (std::thread& thread : clients) thread.join();

  EXPECT_GT(answered.load(), 0);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
  EXPECT_NE(apache.Children(), first) << "the child was not replaced";
  const std::string errorLog = apache.ErrorLog();
  size_t restarts = 0;
  for (size_t at = errorLog.find("Doing graceful restart"); at != std::string::npos;
       at = errorLog.find("Doing graceful restart", at + 1))
    ++restarts;
  EXPECT_EQ(restarts, 3u) << errorLog;
  for (const char* trouble : {"[tessarin:", ":error]", ":crit]", "exit signal"})
    EXPECT_EQ(errorLog.find(trouble), std::string::npos) << trouble << " in:\n" << errorLog;
}

// apachectl -k graceful-stop while a request's body is still coming: the request is answered,
// then Apache ends.
TEST(ApacheRestarts, AGracefulStopAnswersTheRequestInFlightThenEnds) {
  TApacheProcess apache(TApacheProcess::TSetup{});
  const std::string body = DummyCall(200000);
  TRawHttpConnection inFlight(apache.Port());
  ASSERT_TRUE(inFlight.Send(DummyPostHead(body.size()) + body.substr(0, 100000)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the child has taken it up
  std::future<bool> stopped = std::async(std::launch::async, [&apache] { return apache.GracefulStop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(inFlight.Send(body.substr(100000)));
  std::optional<TRawResponse> reply = inFlight.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Body, "{}");
  EXPECT_TRUE(stopped.get()) << apache.ErrorOutput();
  EXPECT_EQ(apache.ErrorLog().find("exit signal"), std::string::npos) << apache.ErrorLog();
}

// A library the module cannot load: the error log names it, and every request is answered 500
// by Apache.
TEST(ApacheModule, ALibraryThatCannotBeLoadedIsLoggedAndItsRequestsAnswered500) {
  TApacheProcess::TSetup setup;
  setup.Library = "/nonexistent/libtessarin.so";
  TApacheProcess apache(setup);
  std::optional<TRawResponse> reply = Get(apache.Port(), "/tessarin?cls=test");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 500);
  const std::string errorLog = apache.ErrorLog();
  EXPECT_NE(errorLog.find("[tessarin:error]"), std::string::npos) << errorLog;
  EXPECT_NE(errorLog.find("cannot load /nonexistent/libtessarin.so"), std::string::npos) << errorLog;
  EXPECT_NE(errorLog.find("the service is not loaded in this process"), std::string::npos) << errorLog;
}

// A library whose start failed (no resource file; tessarind's resource file, written for another
// host kind): every request is answered 503 with a plain text, the reason is in Apache's error
// log once per child, and no child crashes (they used to: the request record was read as an
// extension control block).
TEST(ApacheModule, ALibraryThatDidNotStartAnswers503AndLogsWhyOnce) {
  struct TCase {
    const char* name;
    TApacheProcess::TSetup setup;
    std::string reason;
  };
  TCase cases[] = {{"no resource file", {}, "not found! The Quapp will now terminate"},
                   {"tessarind's resource file", {}, "is written for host kind 1, not for Apache (3)"}};
  cases[0].setup.WithResourceFile = false;
  cases[1].setup.ResourceFile = BuildDir() + "/Tessarin.Vqr";
  for (const TCase& c : cases) {
    TApacheProcess apache(c.setup);
    for (const char* url : {"/tessarin?cls=test", "/tessarin?cls=json", "/tessarin/anything"}) {
      std::optional<TRawResponse> reply = Get(apache.Port(), url);
      ASSERT_TRUE(reply.has_value()) << c.name << " " << url;
      EXPECT_EQ(reply->Status, 503) << c.name << " " << url;
      EXPECT_NE(reply->Body.find("Tessarin did not start in this server process"), std::string::npos)
          << c.name << ": " << reply->Body;
    }
    const std::string errorLog = apache.ErrorOutput();
    EXPECT_EQ(errorLog.find("exit signal"), std::string::npos) << c.name << ":\n" << errorLog;
    EXPECT_NE(errorLog.find("tessarin: Start-up failed: "), std::string::npos) << c.name << ":\n" << errorLog;
    EXPECT_NE(errorLog.find(c.reason), std::string::npos) << c.name << ":\n" << errorLog;
    const std::string notStarted = "the service did not start in this process";
    const size_t first = errorLog.find(notStarted);
    EXPECT_NE(first, std::string::npos) << c.name << ":\n" << errorLog;
    EXPECT_EQ(errorLog.find(notStarted, first + 1), std::string::npos) << c.name << ": logged more than once";
  }
}

// ---- the first administrator

// A cloud deployment's first administrator comes from tessarin_dbtool grant-service: Bob, whose
// changes are refused while he holds rights on the service object only through his group, has
// them accepted once the tool granted him the service rights on the service's own database.
TEST(FirstAdministrator, AfterGrantServiceTheUsersChangesAreAccepted) {
  TServiceUnderTest& service = TEndToEnd::Get().Service(TServiceHost::shTessarind, TTestBackend::tbMariaDB);
  ASSERT_TRUE(service.CloudMode());
  struct TRemoveBobsServiceRow {
    const TServiceUnderTest& Service;
    ~TRemoveBobsServiceRow() {
      Service.Execute("DELETE FROM ACLData WHERE ObjectGUID = 'Tessarin' AND TrusteeGUID = '" + dev::cBob + "'");
    }
  } removeAfterwards{service};
  const std::string object = "first-administrator-" + std::to_string(getpid());
  const json grant = {{"Objects", {object}}, {"ObjectType", "Doc"}, {"UserGUID", cUserX}, {"AccessRights", 1}};
  const TCallResult before = service.Call(TEncoding::enJson, "GrantAccessToUser", grant, dev::cBobSession);
  ASSERT_FALSE(before.Ok);
  EXPECT_EQ(before.Error, "Current user is not allowed to call GrantAccessToUser");

  const TDatabaseServiceConnector& database = service.Connector();
  setenv("TESSARIN_DB_PASSWORD", database.DBPassword.c_str(), 1);
  const std::string output = service.Process().Root().Top("dbtool.txt");
  EXPECT_EQ(RunProgram({BuildDir() + "/tools/acl_database/tessarin_dbtool", "grant-service", dev::cBob, "--mysql",
                        "--host", database.DBLocation, "--database", database.DBName, "--user", database.DBUserID},
                       output),
            0)
      << ReadWholeFile(output);
  unsetenv("TESSARIN_DB_PASSWORD");

  const TCallResult after = service.Call(TEncoding::enJson, "GrantAccessToUser", grant, dev::cBobSession);
  EXPECT_TRUE(after.Ok) << after.Error;
  EXPECT_EQ(service.Rows(object).at(cUserX).AccessRights, 1);
}

}  // namespace

