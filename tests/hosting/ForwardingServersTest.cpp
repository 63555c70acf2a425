// The forwarding endpoints "spxy" and "jpxy" through HttpExtensionProc, posting to a small HTTP
// server on 127.0.0.1: refused unless the target is on the settings file's allow-list, the body
// passed on unchanged, the reply or the error answered in each endpoint's own form.
#include "hosting/ForwardingServers.h"

#include <gtest/gtest.h>

#include "catalog/SystemCatalog.h"
#include "hosting/Exports.h"
#include "hosting/FakeExtensionControlBlock.h"
#include "hosting/PipelineEnvironment.h"
#include "hosting/UrlCoding.h"
#include "support/TinyHttpServer.h"

TEST(ForwardingAllowListTest, TargetsMustMatchAnEntrysOriginAndPathPrefix) {
  const std::vector<std::string> allowList{"http://127.0.0.1:8002/", "https://Partner.example/soap/"};
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8002/", true},
      {"http://127.0.0.1:8002/?cls=soap", true},
      {"HTTP://127.0.0.1:8002/ids", true},
      {"https://partner.example/soap/Service.asmx", true},
      {"http://127.0.0.1:8003/", false},
      {"https://127.0.0.1:8002/", false},
      {"http://127.0.0.1:80020/", false},
      {"http://127.0.0.1:8002@evil.example/", false},
      {"http://127.0.0.1:8002.evil.example/", false},
      {"https://partner.example/other/", false},
      {"https://partner.example/SOAP/", false},
      {"ftp://127.0.0.1:8002/", false},
      {"127.0.0.1:8002/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsForwardingAllowed(c.url, allowList), c.allowed) << c.url;
  EXPECT_FALSE(IsForwardingAllowed("http://127.0.0.1:8002/", {}));
}

TEST(ForwardingAllowListTest, SSLVersionTextIsReadIgnoringCase) {
  struct Case {
    const char* text;
    TSoapSSLVersion version;
  };
  const Case cases[] = {{"lvSSLv2", lvSSLv2}, {"LVSSLV23", lvSSLv23}, {"lvTLSv1", lvTLSv1}, {"tlsv1", lvTLSv1},
                        {"lvSSLv3", lvSSLv3}, {"", lvSSLv3},          {"TLSv1.2", lvSSLv3}};
  for (const Case& c : cases) EXPECT_EQ(ParseSSLVersionText(c.text), c.version) << c.text;
}

namespace {

class ForwardingEndpointTest : public ::testing::Test {
 protected:
  ForwardingEndpointTest()
      : fTarget([this](const TTinyHttpRequest&) { return fReply; }),
        fSettingsFile(Catalog().GetSettingsFileName()),
        fOriginalSettings(ReadWholeFile(fSettingsFile)) {}
  ~ForwardingEndpointTest() override { WriteWholeFile(fSettingsFile, fOriginalSettings); }

  void AllowTarget() {
    WriteWholeFile(fSettingsFile, fOriginalSettings + "\n[ForwardingAllowList]\nTarget=" + fTarget.Url("/") + "\n");
  }
  void Post(const std::string& AKind, const std::string& AExtraQuery, const std::string& ABody) {
    fHost = std::make_unique<TFakeExtensionControlBlock>();
    fHost->SetMethod("POST");
    fHost->SetQueryString("cls=" + AKind + "&ServiceURL=" + encodeURIComponent(fTarget.Url("/ids?cls=soap")) + AExtraQuery);
    fHost->ServerVariables["URL"] = "/tessarin/acl";
    fHost->ServerVariables["CONTENT_LENGTH"] = std::to_string(ABody.size());
    fHost->SetBody(ABody, static_cast<uint32_t>(ABody.size()));
    ASSERT_EQ(HttpExtensionProc(&fHost->ECB()), cStatusSuccess);
    EXPECT_EQ(fHost->StatusLineText, "200 OK");
  }

  TTinyHttpReply fReply{200, "OK", {}, ""};
  TTinyHttpServer fTarget;
  std::string fSettingsFile, fOriginalSettings;
  std::unique_ptr<TFakeExtensionControlBlock> fHost;
};

const std::string cEnvelope =
    "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soap:Body><Ping xmlns=\"http://tempuri.org/\"/></soap:Body></soap:Envelope>";

}  // namespace

TEST_F(ForwardingEndpointTest, WithoutAnAllowListNothingIsForwarded) {
  Post("spxy", "&soapaction=Ping", cEnvelope);
  EXPECT_NE(fHost->Written.find("<SOAP-ENV:FaultString>Forwarding to \"" + fTarget.Url("/ids?cls=soap") +
                                "\" is not allowed.</SOAP-ENV:FaultString>"),
            std::string::npos)
      << fHost->Written;
  Post("jpxy", "", "{\"a\":1}");
  EXPECT_NE(fHost->Written.find("{\"__jsonerror__\":\"Forwarding to \\\"http:\\/\\/127.0.0.1:"), std::string::npos)
      << fHost->Written;
  EXPECT_NE(fHost->Written.find("is not allowed.\", \"__errorcode__\":\"101\"}\r"), std::string::npos);
  EXPECT_TRUE(fTarget.Requests().empty());
}

TEST_F(ForwardingEndpointTest, SoapForwarderPassesTheBodyAndActionAndAnswersTheReply) {
  AllowTarget();
  fReply.Body = "<?xml version=\"1.0\"?><soap:Envelope><soap:Body><PingResponse/></soap:Body></soap:Envelope>";
  Post("spxy", "&soapaction=Ping&SSLVersion=tlsv1", cEnvelope);
  const auto requests = fTarget.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Target, "/ids?cls=soap");
  EXPECT_EQ(requests[0].Header("SOAPAction"), "Ping");
  EXPECT_EQ(requests[0].Body, cEnvelope);
  EXPECT_NE(fHost->Written.find(fReply.Body + "\r"), std::string::npos);
  EXPECT_NE(fHost->HeaderText.find("Content-Type: text/xml"), std::string::npos) << fHost->HeaderText;
}

TEST_F(ForwardingEndpointTest, JsonForwarderPassesTheBodyWithoutActionAndAppendsTheReply) {
  AllowTarget();
  fReply.Body = "{\"answer\":42}";
  Post("jpxy", "", "{\"question\":\"?\"}");
  const auto requests = fTarget.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("SOAPAction"), "\"\"");
  EXPECT_EQ(requests[0].Body, "{\"question\":\"?\"}");
  EXPECT_NE(fHost->Written.find("{\"answer\":42}\r"), std::string::npos);
  EXPECT_NE(fHost->HeaderText.find("Content-Type: text/plain"), std::string::npos) << fHost->HeaderText;
}

TEST_F(ForwardingEndpointTest, TargetErrorStatusIsAnsweredInEachEndpointsErrorForm) {
  AllowTarget();
  fReply = {503, "Service Unavailable", {}, "busy"};
  Post("spxy", "&soapaction=Ping", cEnvelope);
  EXPECT_NE(fHost->Written.find("SOAP: Error (503 HTTP/1.1 503 Service Unavailable)."), std::string::npos)
      << fHost->Written;
  EXPECT_NE(fHost->Written.find("<SOAP-ENV:Fault>"), std::string::npos);
  Post("jpxy", "", "{}");
  EXPECT_NE(fHost->Written.find("JSON: Error (503 HTTP\\/1.1 503 Service Unavailable)."), std::string::npos)
      << fHost->Written;
  EXPECT_NE(fHost->Written.find("\"__errorcode__\":\"0\""), std::string::npos);
}
