// The outbound post over real HTTP on 127.0.0.1.
#include "hosting/SystemInternet.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/Compression.h"
#include "support/TinyHttpServer.h"

namespace {


class OutboundPostTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeInternet(); }
  void TearDown() override { FinalizeInternet(); }
};

}  // namespace

TEST_F(OutboundPostTest, SendsTheSoapHeadersAndReusesTheConnection) {
  TTinyHttpServer server([](const TTinyHttpRequest& ARequest) {
    return TTinyHttpReply{200, "OK", {"Content-Type: text/xml"}, "echo:" + ARequest.Body};
  });
  std::string status, reply;
  EXPECT_EQ(SendSoapHTTPRequest(server.Url("/ids"), "", lvSSLv3, status, reply, "<a/>"), 200);
  EXPECT_EQ(reply, "echo:<a/>");
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  EXPECT_EQ(SendSoapHTTPRequest(server.Url("/ids"), "GetSessionInfo", lvSSLv3, status, reply, "<b/>"), 200);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Target, "/ids");
  EXPECT_EQ(requests[0].Header("SOAPAction"), "\"\"");
  EXPECT_EQ(requests[1].Header("SOAPAction"), "GetSessionInfo");
  EXPECT_EQ(requests[0].Header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(server.Connections(), 1);
}

TEST_F(OutboundPostTest, DecodesCompressedRepliesAndReturnsErrorStatuses) {
  const std::string text = "<soap:Envelope>" + std::string(2000, 'r') + "</soap:Envelope>";
  struct Case {
    std::string encoding;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"gzip", Deflate(text, 31), 200},
      {"deflate", Deflate(text, -15), 200},
      {"deflate", Deflate(text, 15), 200},  // zlib format, the fallback
      {"", text, 500},                      // an error status is returned, not raised
  };
  for (const Case& c : cases) {
    TTinyHttpServer server([&c](const TTinyHttpRequest&) {
      TTinyHttpReply reply{c.status, c.status == 200 ? "OK" : "Internal Server Error", {}, c.body};
      if (!c.encoding.empty()) reply.Headers.push_back("Content-Encoding: " + c.encoding);
      return reply;
    });
    std::string status, reply;
    EXPECT_EQ(SendSoapHTTPRequest(server.Url(), "X", lvSSLv3, status, reply, "<q/>"), c.status) << c.encoding;
    EXPECT_EQ(reply, text) << c.encoding;
  }
}

TEST_F(OutboundPostTest, TransportFailureRaisesAndClearsTheReply) {
  int port;
  {
    TTinyHttpServer closed([](const TTinyHttpRequest&) { return TTinyHttpReply{}; });
    port = closed.Port();
  }
  std::string status = "old", reply = "old";
  EXPECT_THROW(SendSoapHTTPRequest("http://127.0.0.1:" + std::to_string(port) + "/", "X", lvSSLv3, status, reply, "<q/>"),
               EHttpTransportError);
  EXPECT_EQ(reply, "");
  EXPECT_NE(status, "");
}

TEST(OutboundPost, WithoutAnInstalledPostAnswersMinusOne) {
  FinalizeInternet();
  std::string status, reply;
  EXPECT_EQ(SendSoapHTTPRequest("http://127.0.0.1:1/", "", lvSSLv3, status, reply, ""), -1);
}
