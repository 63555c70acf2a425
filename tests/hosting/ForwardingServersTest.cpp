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

// Targets are compared after curl's normalisation, on path segment boundaries; what is posted is
// the normalised URL. "" means refused.
TEST(ForwardingAllowListTest, NormalisedTargetsAreMatchedOnSegmentBoundaries) {
  const std::vector<std::string> allowList{"http://127.0.0.1:8002/allowed/", "http://127.0.0.1:8002/tessarin",
                                           "https://Partner.example/soap/", "http://127.0.0.1:8002/q/?cls=soap",
                                           "http://127.0.0.1:8002/x/../moved/"};
  struct Case {
    const char* url;
    const char* posted;
  };
  const Case cases[] = {
      // allowed, and posted in normal form
      {"http://127.0.0.1:8002/allowed/x?cls=soap", "http://127.0.0.1:8002/allowed/x?cls=soap"},
      {"http://127.0.0.1:8002/allowed/a/../b", "http://127.0.0.1:8002/allowed/b"},
      {"http://127.0.0.1:8002/allowed/./%7Ea%41%2d", "http://127.0.0.1:8002/allowed/~aA-"},
      {"http://127.0.0.1:8002/allowed/a%20b%c3%a9", "http://127.0.0.1:8002/allowed/a%20b%C3%A9"},
      {"HTTP://127.0.0.1:8002/allowed/", "http://127.0.0.1:8002/allowed/"},
      {"http://0x7f.0.0.1:8002/allowed/x", "http://127.0.0.1:8002/allowed/x"},
      {"https://PARTNER.example:443/soap/Service.asmx", "https://partner.example/soap/Service.asmx"},
      {"http://127.0.0.1:8002/tessarin", "http://127.0.0.1:8002/tessarin"},
      {"http://127.0.0.1:8002/tessarin?cls=soap", "http://127.0.0.1:8002/tessarin?cls=soap"},
      {"http://127.0.0.1:8002/tessarin/", "http://127.0.0.1:8002/tessarin/"},
      {"http://127.0.0.1:8002/tessarin/x", "http://127.0.0.1:8002/tessarin/x"},
      {"http://127.0.0.1:8002/moved/x", "http://127.0.0.1:8002/moved/x"},  // the entry is normalised too
      // dot segments, plain and escaped, leave the folder
      {"http://127.0.0.1:8002/allowed/../secret", ""},
      {"http://127.0.0.1:8002/allowed/%2e%2e/secret", ""},
      {"http://127.0.0.1:8002/allowed/%2E%2E/secret", ""},
      {"http://127.0.0.1:8002/allowed/.%2e/secret", ""},
      {"http://127.0.0.1:8002/allowed/%2e./secret", ""},
      {"http://127.0.0.1:8002/allowed/x/../../secret", ""},
      {"http://127.0.0.1:8002/allowed/..", ""},
      // spellings some servers read as other segments than curl does
      {"http://127.0.0.1:8002/allowed/..%2fsecret", ""},
      {"http://127.0.0.1:8002/allowed/..%2Fsecret", ""},
      {"http://127.0.0.1:8002/allowed/..%5csecret", ""},
      {"http://127.0.0.1:8002/allowed\\..\\secret", ""},
      {"http://127.0.0.1:8002/allowed/..;/secret", ""},
      {"http://127.0.0.1:8002/allowed/%zz", ""},
      {"http://127.0.0.1:8002/allowed/%2", ""},
      // prefixes end on a segment boundary
      {"http://127.0.0.1:8002/allowed", ""},
      {"http://127.0.0.1:8002/allowedX/", ""},
      {"http://127.0.0.1:8002/tessarinX", ""},
      {"http://127.0.0.1:8002/tessarin.old", ""},
      {"http://127.0.0.1:8002/Allowed/", ""},
      // another origin, user information, a fragment, bytes that are not URL text
      {"http://127.0.0.1:8003/allowed/", ""},
      {"https://127.0.0.1:8002/allowed/", ""},
      {"https://partner.example:8443/soap/", ""},
      {"http://allowed@127.0.0.1:8002/allowed/", ""},
      {"http://127.0.0.1:8002@evil.example/allowed/", ""},
      {"http://127.0.0.1:8002\\@evil.example/allowed/", ""},
      {"http://127.0.0.1:8002/allowed/x#/../../secret", ""},
      {"http://127.0.0.1:8002/allowed/a b", ""},
      {"http://127.0.0.1:8002/allowed/a\r\nX-Injected: 1", ""},
      {"http://127.0.0.1:8002/allowed/\x80", ""},
      // an entry with a query never matches
      {"http://127.0.0.1:8002/q/?cls=soap", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AllowedForwardingTarget(c.url, allowList), c.posted) << c.url;
    EXPECT_EQ(IsForwardingAllowed(c.url, allowList), *c.posted != 0) << c.url;
  }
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

  void AllowTarget(const std::string& APath = "/") {
    WriteWholeFile(fSettingsFile, fOriginalSettings + "\n[ForwardingAllowList]\nTarget=" + fTarget.Url(APath) + "\n");
  }
  void Post(const std::string& AKind, const std::string& AServiceURL, const std::string& AExtraQuery,
            const std::string& ABody) {
    fHost = std::make_unique<TFakeExtensionControlBlock>();
    fHost->SetMethod("POST");
    fHost->SetQueryString("cls=" + AKind + "&ServiceURL=" + encodeURIComponent(AServiceURL) + AExtraQuery);
    fHost->ServerVariables["URL"] = "/tessarin/acl";
    fHost->ServerVariables["CONTENT_LENGTH"] = std::to_string(ABody.size());
    fHost->SetBody(ABody, static_cast<uint32_t>(ABody.size()));
    ASSERT_EQ(HttpExtensionProc(&fHost->ECB()), cStatusSuccess);
    EXPECT_EQ(fHost->StatusLineText, "200 OK");
  }
  void Post(const std::string& AKind, const std::string& AExtraQuery, const std::string& ABody) {
    Post(AKind, fTarget.Url("/ids?cls=soap"), AExtraQuery, ABody);
  }
  bool HasHeader(const std::string& ALine) const {
    return ("\r\n" + fHost->HeaderText + "\r\n").find("\r\n" + ALine + "\r\n") != std::string::npos;
  }

  TTinyHttpReply fReply{200, "OK", {}, ""};
  TTinyHttpServer fTarget;
  std::string fSettingsFile, fOriginalSettings;
  std::unique_ptr<TFakeExtensionControlBlock> fHost;
};

const std::string cEnvelope =
    "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soap:Body><Ping xmlns=\"http://tempuri.org/\"/></soap:Body></soap:Envelope>";

// The SOAP forwarder's fault for a plain exception or a client error: the text in the detail.
std::string FaultReply(const std::string& AText) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
         "<SOAP-ENV:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
         "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
         "    xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
         "    <SOAP-ENV:Body xmlns=\"http://tempuri.org/\">\r\n"
         "        <SOAP-ENV:Fault>\r\n"
         "            <SOAP-ENV:FaultCode>soap:Server</SOAP-ENV:FaultCode>\r\n"
         "            <SOAP-ENV:FaultString>" + AText + "</SOAP-ENV:FaultString>\r\n"
         "            <SOAP-ENV:FaultActor />\r\n"
         "            <SOAP-ENV:FaultDetail>" + AText + "</SOAP-ENV:FaultDetail>\r\n"
         "        </SOAP-ENV:Fault>\r\n"
         "    </SOAP-ENV:Body>\r\n"
         "</SOAP-ENV:Envelope>\r\n"
         "\r";
}

std::string JsonError(const std::string& AEscapedText, const std::string& ACode) {
  return "{\"__jsonerror__\":\"" + AEscapedText + "\", \"__errorcode__\":\"" + ACode + "\"}\r";
}

// The text as the JSON error object escapes it ('"' and '/').
std::string JsonEscaped(const std::string& AText) {
  std::string escaped;
  for (char c : AText) {
    if (c == '"' || c == '/' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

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

// With only a folder allowed, no spelling of a path outside it reaches the target: each is
// answered with the forwarder's refusal and the target sees nothing.
TEST_F(ForwardingEndpointTest, TargetsOutsideTheAllowedFolderAreRefused) {
  AllowTarget("/allowed/");
  const std::string escapes[] = {"/allowed/../secret",    "/allowed/%2e%2e/secret", "/allowed/%2E%2E/secret",
                                 "/allowed/.%2e/secret",  "/allowed/..%2fsecret",   "/allowed/..;/secret",
                                 "/allowed\\..\\secret", "/allowedX/secret",       "/allowed"};
  for (const std::string& path : escapes) {
    SCOPED_TRACE(path);
    const std::string url = fTarget.Url(path);
    const std::string refusal = "Forwarding to \"" + url + "\" is not allowed.";
    Post("spxy", url, "&soapaction=Ping", cEnvelope);
    EXPECT_EQ(fHost->Written, FaultReply(refusal));
    Post("jpxy", url, "", "{}");
    EXPECT_EQ(fHost->Written, JsonError(JsonEscaped(refusal), "101"));
    EXPECT_TRUE(HasHeader("ErrorCode: 101"));
  }
  EXPECT_TRUE(fTarget.Requests().empty());

  // Inside the folder the post goes to the normalised path.
  Post("spxy", fTarget.Url("/allowed/a/%2e%2e/b?cls=soap"), "&soapaction=Ping", cEnvelope);
  Post("jpxy", fTarget.Url("/allowed/./c"), "", "{}");
  const auto requests = fTarget.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Target, "/allowed/b?cls=soap");
  EXPECT_EQ(requests[1].Target, "/allowed/c");
}

// A line break in "soapaction" would end the SOAPAction header; what followed it would reach
// the target as headers of its own or, on a kept-alive connection, as a second request.
TEST_F(ForwardingEndpointTest, SoapActionWithALineBreakIsRefusedAndNothingIsSent) {
  AllowTarget();
  const std::string smuggling =
      "urn:x\r\nContent-Length: 0\r\n\r\nPOST /admin/smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  Post("spxy", "&soapaction=" + encodeURIComponent(smuggling), cEnvelope);
  EXPECT_EQ(fHost->Written,
            FaultReply("Refused to send the header \"SOAPAction\": its value holds a control character."));
  EXPECT_TRUE(fTarget.Requests().empty());
  EXPECT_EQ(fTarget.Connections(), 0);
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

// A failing target is a plain exception: no code of its own, so -1 in the error object and the
// text in the fault's detail.
TEST_F(ForwardingEndpointTest, TargetErrorStatusIsAnsweredInEachEndpointsErrorForm) {
  AllowTarget();
  fReply = {503, "Service Unavailable", {}, "busy"};
  Post("spxy", "&soapaction=Ping", cEnvelope);
  EXPECT_EQ(fHost->Written, FaultReply("SOAP: Error (503 HTTP/1.1 503 Service Unavailable)."));
  EXPECT_EQ(fHost->HeaderText.find("ErrorCode"), std::string::npos);
  Post("jpxy", "", "{}");
  EXPECT_EQ(fHost->Written, JsonError("JSON: Error (503 HTTP\\/1.1 503 Service Unavailable).", "-1"));
  EXPECT_TRUE(HasHeader("ErrorCode: -1"));
}
