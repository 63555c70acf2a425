// The identity pass-through web methods in-process, through HttpExtensionProc, with the session
// cache on (the running service keeps it off, so the end-to-end tests cannot show this): the
// methods that must ask the identity service do so even when the session is cached, the others
// are answered from the cache.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "DevIdentityService.h"
#include "hosting/Exports.h"
#include "hosting/FakeExtensionControlBlock.h"
#include "hosting/PipelineEnvironment.h"
#include "identity/vld_ISCache.h"
#include "identity/vld_ISClientMethods.h"
#include "identity/vld_ISRemoteClient.h"
#include "support/TinyHttpServer.h"

namespace {

const std::string cAnnSession = "{5E55104A-0000-4000-8000-0000000000A1}";
const std::string cAnn = "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C01}";

class ISClientMethodsWithSessionCache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The registries outlive the suite, so the methods are registered only on the first call.
    static bool registered = false;  // the registries belong to the process's context
    if (registered) return;
    registered = true;
    RegisterISClientMethods(TPipelineRoot::Context());
  }

  void SetUp() override {
    InitializeIdentityUnits();
    // The session cache is switched on here, because that is the point of these tests; TearDown
    // switches it on again as well.
    cSessionCacheEnabled = true;
    fData = std::make_unique<TDevIdentityData>(TDevIdentityData::LoadFromFile(TESSARIN_DEV_IDENTITY_EXAMPLE));
    fService = std::make_unique<TDevIdentityService>(*fData);
    // The lock guards the counter, which the test thread reads through SessionLookups.
    fServer = std::make_unique<TTinyHttpServer>([this](const TTinyHttpRequest& ARequest) {
      {
        std::lock_guard<std::mutex> lock(fLock);
        if (ARequest.Body.find("<GetSessionInfo") != std::string::npos) ++fSessionLookups;
      }
      TDevSoapReply answer = fService->Handle(ARequest.Body);
      TTinyHttpReply reply;
      reply.Status = answer.Status;
      reply.Reason = answer.Status == 200 ? "OK" : "Internal Server Error";
      reply.Headers.push_back("Content-Type: text/xml; charset=utf-8");
      reply.Body = std::move(answer.Text);
      return reply;
    });
    SetIdentityServiceURL(fServer->Url("/?cls=soap"));
  }
  void TearDown() override {
    fServer.reset();
    FinalizeIdentityUnits();
    cSessionCacheEnabled = true;
    // The default URL is restored so later tests do not post to the server that was just
    // destroyed.
    SetIdentityServiceURL(cDefaultISUrl);
  }

  // Sends a POST to the json class with the operation named in the query string, runs it through
  // HttpExtensionProc, and parses whatever the call wrote.
  nlohmann::json CallJson(const std::string& AOperation, const nlohmann::json& ABody) {
    TFakeExtensionControlBlock host;
    const std::string body = ABody.dump();
    host.SetMethod("POST");
    host.SetQueryString("cls=json&jsonmethod=" + AOperation);
    host.ServerVariables["URL"] = "/tessarin/acl";
    host.ServerVariables["CONTENT_LENGTH"] = std::to_string(body.size());
    host.SetBody(body, static_cast<uint32_t>(body.size()));
    EXPECT_EQ(HttpExtensionProc(&host.ECB()), cStatusSuccess);
    return nlohmann::json::parse(host.Written);
  }
  int SessionLookups() {
    std::lock_guard<std::mutex> lock(fLock);
    return fSessionLookups;
  }

  std::unique_ptr<TDevIdentityData> fData;
  std::unique_ptr<TDevIdentityService> fService;
  std::mutex fLock;
  int fSessionLookups = 0;
  std::unique_ptr<TTinyHttpServer> fServer;
};

TEST_F(ISClientMethodsWithSessionCache, DontUseCacheAndLoginBySessionAskTheIdentityServiceForACachedSession) {
  struct TCase {
    std::string Operation;
    nlohmann::json Body;
    int Lookups;  // session lookups at the identity service after the call
  };
  // The expected counts add up over the cases: the first call fills the cache (1), then the repeat
  // and ISGetUserSpaces are served from it (1). DontUseCache goes to the service again (2), and so
  // does ISLogin with a session (3), even though the session is cached.
  const TCase cases[] = {
      {"ISGetSessionInfo", {{"SessionID", cAnnSession}, {"DontUseCache", false}}, 1},  // now cached
      {"ISGetSessionInfo", {{"SessionID", cAnnSession}, {"DontUseCache", false}}, 1},  // from the cache
      {"ISGetUserSpaces", {{"SessionID", cAnnSession}}, 1},                            // a secure method: cache
      {"ISGetSessionInfo", {{"SessionID", cAnnSession}, {"DontUseCache", true}}, 2},
      {"ISLogin", {{"Username", ""}, {"Password", ""}, {"PasswordEncoded", false}, {"SessionID", cAnnSession}}, 3},
  };
  for (const TCase& c : cases) {
    const nlohmann::json reply = CallJson(c.Operation, c.Body);
    EXPECT_FALSE(reply.contains("__jsonerror__")) << c.Operation << ": " << reply.dump();
    // Not every reply carries a UserAccount, so it is checked only where one is present.
    if (reply.contains("UserAccount")) {
      EXPECT_EQ(reply["UserAccount"]["UserID"], cAnn) << c.Operation;
    }
    EXPECT_EQ(SessionLookups(), c.Lookups) << c.Operation << " " << c.Body.dump();
  }
}

}  // namespace
