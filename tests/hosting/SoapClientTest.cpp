// The SOAP client: address rewriting by SSL mode, the exchange over real HTTP on 127.0.0.1, how
// statuses, faults and reply texts decide success, and the records a client keeps for its caller.
#include "hosting/SoapClient.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <zlib.h>

#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLog.h"
#include "support/Compression.h"
#include "support/TinyHttpServer.h"

namespace {

// The helper is given 31 as zlib window bits, which is 15 plus 16 and selects the gzip wrapper
// that "Content-Encoding: gzip" announces.
std::string Gzip(const std::string& AText) { return Deflate(AText, 31); }

// Uses the lower-case "soap" prefix, which the client parses. Echo reads the "Value" element from
// it, so a correct parse gives "42".
const std::string cReplyWithValue =
    "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
    "<EchoResponse xmlns=\"http://tempuri.org/\"><Value>42</Value></EchoResponse></soap:Body></soap:Envelope>";

// The detail holds ErrorCode 402 and ErrorMessage "gone" under "faultdetail". Only the fault
// string varies, so a test can pass an empty one to hit the failing case.
std::string FaultReply(const std::string& AFaultString) {
  return "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><soap:Fault>"
         "<faultcode>soap:Server</faultcode><faultstring>" +
         AFaultString +
         "</faultstring><faultactor>ids</faultactor><faultdetail><ErrorCode>402</ErrorCode>"
         "<ErrorMessage>gone</ErrorMessage></faultdetail></soap:Fault></soap:Body></soap:Envelope>";
}

// A client that remembers what ReportSoapError was told.
class TRecordingClient : public TSoapHttpClient {
 public:
  // Keeps every code instead of handling it, so tests can check that a failure reports exactly one
  // code and a success reports none.
  void ReportSoapError(int AReplyCode) override { Reported.push_back(AReplyCode); }
  std::vector<int> Reported;

  // One "Echo" call; returns the reply's "Value".
  std::string Echo(const std::string& AUrl, const std::string& AAction = "Echo") {
    BeginInvoke(AUrl, "Echo xmlns=\"http://tempuri.org/\"", ssDocumentWrapped, AAction,
                "EchoResponse xmlns=\"http://tempuri.org/\"");
    // Created after BeginInvoke so the call already exists. The failure tests check that Method is
    // null after a throw, so the call is ended even when Invoke raises.
    TSoapInvocation invocation(*this);
    GetProperty_RequestBody()->WriteString("Text", "hello");
    Invoke();
    // A missing element reads as empty, which the cases below rely on for replies that are
    // unparsed or not XML.
    return GetProperty_ReplyBody()->ReadString("Value");
  }
};

// Brackets each test with InitializeInternet and FinalizeInternet so a real post is possible.
// Tests that only begin and end calls use plain TEST.
class SoapClientTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeInternet(); }
  void TearDown() override { FinalizeInternet(); }
};

}  // namespace

TEST(SoapClientSSLModeTest, RewritesTheSchemeByMode) {
  struct Case {
    TSoapClientSSLMode mode;
    std::string url, expected;
  };
  const Case cases[] = {
      {smSSLRequired, "http://ids.example/?cls=soap", "https://ids.example/?cls=soap"},
      {smSSLRequired, "HTTP://ids.example/", "https://ids.example/"},
      {smSSLRequired, "https://ids.example/", "https://ids.example/"},
      {smSSLDisabled, "https://ids.example/?cls=soap", "http://ids.example/?cls=soap"},
      {smSSLDisabled, "HTTPS://ids.example/", "http://ids.example/"},
      {smSSLDisabled, "http://ids.example/", "http://ids.example/"},
      {smSSLDefault, "http://ids.example/", "http://ids.example/"},
      {smSSLDefault, "https://ids.example/", "https://ids.example/"},
  };
  for (const Case& c : cases) {
    TSoapHttpClient client;
    client.SSLMode = c.mode;
    client.BeginInvoke(c.url, "Op", ssDocumentWrapped, "Op", "OpResponse");
    EXPECT_EQ(client.Method->ServiceURL, c.expected) << c.url;
    // Ends each call before the next loop pass makes a new client.
    client.EndInvoke();
  }
}

TEST(SoapClientSSLModeTest, ClientAddressOverridesTheGivenOneAndEndInvokeClearsTheCall) {
  TSoapHttpClient client;
  client.FUrl = "http://override.example/ids";
  client.SSLMode = smSSLRequired;
  client.SSLVersion = lvTLSv1;
  client.BeginInvoke("http://builtin.example/", "Op", ssRPC, "OpAction", "OpResponse");
  EXPECT_EQ(client.Method->ServiceURL, "https://override.example/ids");
  EXPECT_EQ(client.Method->SoapAction, "OpAction");
  EXPECT_EQ(client.Method->SSLVersion, lvTLSv1);
  // Request and Reply point at the method's own objects, and EndInvoke clears all three together.
  EXPECT_EQ(client.Request, client.Method->Request.get());
  EXPECT_EQ(client.Reply, client.Method->Reply.get());
  client.EndInvoke();
  EXPECT_EQ(client.Method, nullptr);
  EXPECT_EQ(client.Request, nullptr);
  EXPECT_EQ(client.Reply, nullptr);
}

TEST_F(SoapClientTest, PostsTheEnvelopeWithTheActionAndAnEmptyActionAsTwoQuotes) {
  TTinyHttpServer server([](const TTinyHttpRequest&) { return TTinyHttpReply{200, "OK", {}, cReplyWithValue}; });
  TRecordingClient client;
  EXPECT_EQ(client.Echo(server.Url("/?cls=soap")), "42");
  EXPECT_EQ(client.Echo(server.Url("/?cls=soap"), ""), "42");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Target, "/?cls=soap");
  EXPECT_EQ(requests[0].Header("SOAPAction"), "Echo");
  // The action goes out unquoted. An empty action goes out as two double quotes.
  EXPECT_EQ(requests[1].Header("SOAPAction"), "\"\"");
  EXPECT_NE(requests[0].Body.find("<Echo xmlns=\"http://tempuri.org/\">"), std::string::npos);
  EXPECT_NE(requests[0].Body.find("<Text>hello</Text>"), std::string::npos);
  // One connection for two calls shows the connection was kept alive and reused.
  EXPECT_EQ(server.Connections(), 1);  // the second call reused the connection
  EXPECT_TRUE(client.Reported.empty());
}

// How the status and the reply text decide the outcome of Invoke.
TEST_F(SoapClientTest, StatusAndReplyTextDecideTheOutcome) {
  struct Case {
    const char* name;
    TTinyHttpReply reply;
    // When not -1, the code is expected both in the exception text and in Reported.
    int failureCode;  // -1: success
    std::string value, faultString;
  };
  // A 500 counts as a success if its fault string is not empty; with an empty one it fails with
  // 500. An upper-case "SOAP-ENV" prefix, or text that is not XML, does not fail but reads as
  // empty.
  const Case cases[] = {
      {"plain 200", {200, "OK", {}, cReplyWithValue}, -1, "42", ""},
      {"gzip reply is decoded first", {200, "OK", {"Content-Encoding: gzip"}, Gzip(cReplyWithValue)}, -1, "42", ""},
      {"500 with a fault is a success", {500, "Internal Server Error", {}, FaultReply("Session expired")}, -1, "",
       "Session expired"},
      {"500 with an empty fault string fails", {500, "Internal Server Error", {}, FaultReply("")}, 500, "", ""},
      {"upper-case <SOAP prefix is not parsed",
       {200, "OK", {}, "<SOAP-ENV:Envelope><SOAP-ENV:Body><EchoResponse><Value>42</Value></EchoResponse>"
                       "</SOAP-ENV:Body></SOAP-ENV:Envelope>"},
       -1, "", ""},
      {"text that is not XML reads as empty", {200, "OK", {}, "not xml at all"}, -1, "", ""},
      {"404 fails with its code", {404, "Not Found", {}, "<html>missing</html>"}, 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case answers every request with that case's reply.
    TTinyHttpServer server([&c](const TTinyHttpRequest&) { return c.reply; });
    TRecordingClient client;
    const std::string url = server.Url("/ids");
    if (c.failureCode < 0) {
      EXPECT_EQ(client.Echo(url), c.value);
      EXPECT_EQ(client.FFaultString, c.faultString);
      EXPECT_TRUE(client.Reported.empty());
    } else {
      try {
        client.Echo(url);
        ADD_FAILURE() << "no exception";
      } catch (const EVLDException& E) {
        // The address is for the log only (it reaches callers in the service's errors).
        EXPECT_EQ(E.Message, "SOAP error in Echo : unable to connect to server with code " +
                                 std::to_string(c.failureCode));
        EXPECT_EQ(E.ErrorCode, 0);
        EXPECT_EQ(E.LogLevel, llError);
      }
      EXPECT_EQ(client.Reported, std::vector<int>{c.failureCode});
      EXPECT_EQ(client.Method, nullptr);  // the call was ended all the same
    }
  }
}

// FFaultDetail stays empty even though faultdetail has children. ErrorCode "402" and ErrorMessage
// "gone" are read from its elements.
TEST_F(SoapClientTest, FaultFieldsComeFromTheFaultElementsAndItsDetail) {
  TTinyHttpServer server([](const TTinyHttpRequest&) {
    return TTinyHttpReply{500, "Internal Server Error", {}, FaultReply("Session expired")};
  });
  TRecordingClient client;
  client.Echo(server.Url());
  EXPECT_EQ(client.FFaultCode, "soap:Server");
  EXPECT_EQ(client.FFaultActor, "ids");
  EXPECT_EQ(client.FFaultString, "Session expired");
  EXPECT_EQ(client.FFaultDetail, "");
  EXPECT_EQ(client.FErrorCode, "402");
  EXPECT_EQ(client.FErrorMessage, "gone");
}

TEST_F(SoapClientTest, RefusedConnectionFailsWithCodeZero) {
  std::string url;
  {
    // Once this server is destroyed at the end of the block, nothing listens on its port. A
    // refused connection has no HTTP status, so the reported code is 0.
    TTinyHttpServer closed([](const TTinyHttpRequest&) { return TTinyHttpReply{}; });
    url = closed.Url("/ids");
  }  // nothing listens there any more
  TRecordingClient client;
  EXPECT_THROW(
      {
        try {
          client.Echo(url);
        } catch (const EVLDException& E) {
          EXPECT_EQ(E.Message, "SOAP error in Echo : unable to connect to server with code 0");
          // Rethrown after checking the text so EXPECT_THROW still sees an EVLDException.
          throw;
        }
      },
      EVLDException);
  EXPECT_EQ(client.Reported, std::vector<int>{0});
}

TEST_F(SoapClientTest, MalformedXmlReplyRaisesTheParseError) {
  TTinyHttpServer server([](const TTinyHttpRequest&) {
    // The body closes before its Body element is closed. The parse error comes through as
    // EXMLParseError rather than as a SOAP error, and the call is still ended.
    return TTinyHttpReply{200, "OK", {}, "<?xml version=\"1.0\"?><soap:Envelope><soap:Body></soap:Envelope>"};
  });
  TRecordingClient client;
  EXPECT_THROW(client.Echo(server.Url()), EXMLParseError);
  EXPECT_EQ(client.Method, nullptr);
}

// RegisterObject takes ownership and returns the raw pointer. UnRegisterObject hands ownership
// back, or returns null for a pointer it does not hold. FreeObject destroys at once, and the
// client destroys whatever is left when it goes.
TEST(SoapClientRecordsTest, RegisteredRecordsLiveUntilTakenBackOrTheClientGoes) {
  int destroyed = 0;
  auto counting = [&destroyed] {
    auto record = std::make_unique<TSerializable>();
    record->FOnDestroy = [&destroyed](TSerializable&) { ++destroyed; };
    return record;
  };
  std::unique_ptr<TSerializable> taken;
  {
    TSoapHttpClient client;
    TSerializable* kept = client.RegisterObject(counting());
    TSerializable* handedBack = client.RegisterObject(counting());
    TSerializable* freedEarly = client.RegisterObject(counting());
    EXPECT_EQ(client.GarbageCollector().size(), 3u);
    taken = client.UnRegisterObject(handedBack);
    EXPECT_EQ(taken.get(), handedBack);
    client.FreeObject(freedEarly);
    EXPECT_EQ(destroyed, 1);
    // Unregistering the same pointer a second time gives null.
    EXPECT_EQ(client.UnRegisterObject(handedBack), nullptr);  // no longer registered
    EXPECT_EQ(client.GarbageCollector().size(), 1u);
    EXPECT_EQ(client.GarbageCollector()[0].get(), kept);
  }
  // Two destroyed: the freed one and the one the client still held. The handed-back one lives in
  // taken until reset.
  EXPECT_EQ(destroyed, 2);  // the client freed the one still registered
  taken.reset();
  EXPECT_EQ(destroyed, 3);
}

// Replies outside the plain form of XML (a comment, a CDATA section, a character reference) are
// read through the element tree and give what the plain form gives: the value and the fault.
TEST_F(SoapClientTest, RepliesOutsideThePlainFormReadTheSame) {
  struct Case {
    const char* name;
    TTinyHttpReply reply;
    std::string value, faultString;
  };
  const std::string head = "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                           "<soap:Body><EchoResponse xmlns=\"http://tempuri.org/\">";
  const std::string tail = "</EchoResponse></soap:Body></soap:Envelope>";
  // In the CDATA case the value reads as empty, while a character reference reads as 42. A fault
  // string with a reference is decoded to "Session expired".
  const Case cases[] = {
      {"plain", {200, "OK", {}, head + "<Value>42</Value>" + tail}, "42", ""},
      {"comment", {200, "OK", {}, head + "<!-- note --><Value>42</Value>" + tail}, "42", ""},
      // The tree keeps a CDATA section as a child of its element, not as the element's text.
      {"CDATA", {200, "OK", {}, head + "<Value><![CDATA[4<2]]></Value>" + tail}, "", ""},
      {"character reference", {200, "OK", {}, head + "<Value>&#52;&#x32;</Value>" + tail}, "42", ""},
      {"fault with a reference",
       {500, "Internal Server Error", {}, "<soap:Envelope><soap:Body><soap:Fault><faultstring>Session &#101;xpired"
                                          "</faultstring></soap:Fault></soap:Body></soap:Envelope>"},
       "", "Session expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTinyHttpServer server([&c](const TTinyHttpRequest&) { return c.reply; });
    TRecordingClient client;
    EXPECT_EQ(client.Echo(server.Url("/ids")), c.value);
    EXPECT_EQ(client.FFaultString, c.faultString);
  }
}

// The "SOAP:" progress lines of a good exchange go to the debug output channel only, never to
// the log; a failed exchange is logged with the address and its cause (which the caller's error
// no longer carries).
TEST_F(SoapClientTest, ProgressLinesStayOutOfTheLogAndFailuresAreLogged) {
  // An appender at level llAll that copies every event's message into the test's vector.
  class TCapture : public TLogAppender {
   public:
    explicit TCapture(std::vector<std::string>& AMessages) : TLogAppender("SoapClientTestCapture", llAll), fMessages(AMessages) {}
    void AppendEvent(const TLogEvent& AEvent) override { fMessages.push_back(AEvent.Message); }

   private:
    std::vector<std::string>& fMessages;
  };
  std::vector<std::string> messages;
  // Added to the global logger and removed by name before any assertion, so a failing ASSERT never
  // leaves it writing to the vector after the test returns.
  Logger().Appenders().RegisterAppender(std::make_unique<TCapture>(messages));
  TTinyHttpServer good([](const TTinyHttpRequest&) { return TTinyHttpReply{200, "OK", {}, cReplyWithValue}; });
  TTinyHttpServer missing([](const TTinyHttpRequest&) { return TTinyHttpReply{404, "Not Found", {}, "<html/>"}; });
  TRecordingClient client;
  EXPECT_EQ(client.Echo(good.Url("/ids")), "42");
  // Snapshot taken right after the good exchange. It must be empty, because progress lines never
  // reach the log.
  const std::vector<std::string> afterGood = messages;
  EXPECT_THROW(client.Echo(missing.Url("/ids")), EVLDException);
  const std::vector<std::string> afterMissing = messages;
  std::string refusedUrl;
  {
    TTinyHttpServer gone([](const TTinyHttpRequest&) { return TTinyHttpReply{}; });
    refusedUrl = gone.Url("/ids");
  }
  EXPECT_THROW(client.Echo(refusedUrl), EVLDException);
  Logger().Appenders().UnRegisterAppender("SoapClientTestCapture");
  EXPECT_TRUE(afterGood.empty());
  ASSERT_GE(afterMissing.size(), 2u);
  // A 404 logs its status line first, then the address with the answered status.
  EXPECT_EQ(afterMissing[0], "SOAP: Error (404 HTTP/1.1 404 Not Found).");
  EXPECT_EQ(afterMissing[1], "The call of " + missing.Url("/ids") + " failed: it answered \"HTTP/1.1 404 Not Found\"");
  // The refused call's line is searched only among messages logged after the 404's. rfind with
  // position 0 is a starts-with test, since the cause text that follows varies.
  const auto refused = std::find_if(messages.begin() + static_cast<std::ptrdiff_t>(afterMissing.size()), messages.end(),
                                    [&refusedUrl](const std::string& AMessage) {
                                      return AMessage.rfind("The call of " + refusedUrl + " failed: ", 0) == 0;
                                    });
  ASSERT_NE(refused, messages.end());
  // The cause names curl's error for a refused connection.
  EXPECT_NE(refused->find("(CURLE_COULDNT_CONNECT)"), std::string::npos) << *refused;
}
