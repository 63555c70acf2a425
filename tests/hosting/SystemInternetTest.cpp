// The outbound post over real HTTP on 127.0.0.1: headers, connection reuse, decoding, refusals,
// and the bounds on time and size with services that hang, trickle or answer too much.
#include "hosting/SystemInternet.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "catalog/SystemCatalog.h"
#include "support/Compression.h"
#include "support/TinyHttpServer.h"

namespace {

class OutboundPostTest : public ::testing::Test {
 protected:
  void SetUp() override { InitializeInternet(); }
  void TearDown() override {
    Catalog().OutboundHttp = fSavedSettings;
    FinalizeInternet();
  }

  // Short bounds, so that a test of them takes seconds.
  void UseShortBounds() { Catalog().OutboundHttp = TOutboundHttpSettings{1000, 1000, 104857600}; }

  TOutboundHttpSettings fSavedSettings = Catalog().OutboundHttp;
};

// A port that takes connections but never answers. Quiet: the kernel completes each connection
// and the request is sent, but no reply ever comes. Full: its one-place accept queue is taken, so
// a new connection is never completed.
class TUnansweredPort {
 public:
  enum TKind { ukQuiet, ukFull };

  explicit TUnansweredPort(TKind AKind) {
    fListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fListener, AKind == ukFull ? 0 : 16);
    socklen_t length = sizeof address;
    getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length);
    fPort = ntohs(address.sin_port);
    if (AKind == ukFull) {
      fFiller = socket(AF_INET, SOCK_STREAM, 0);
      connect(fFiller, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
  }
  ~TUnansweredPort() {
    if (fFiller >= 0) close(fFiller);
    close(fListener);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(fPort) + "/ids"; }

 private:
  int fListener = -1, fFiller = -1, fPort = 0;
};

std::string ClosedPortUrl() {
  TTinyHttpServer closed([](const TTinyHttpRequest&) { return TTinyHttpReply{}; });
  return closed.Url("/ids");  // nothing listens there once the server is gone
}

double SecondsSince(std::chrono::steady_clock::time_point AStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - AStart).count();
}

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
  std::string status = "old", reply = "old";
  EXPECT_THROW(SendSoapHTTPRequest(ClosedPortUrl(), "X", lvSSLv3, status, reply, "<q/>"), EHttpTransportError);
  EXPECT_EQ(reply, "");
  EXPECT_NE(status, "");
}

// A CR or LF in the action would end the header and let the rest become headers or a second
// request on a kept-alive connection; nothing is sent at all.
TEST_F(OutboundPostTest, SoapActionWithAControlCharacterIsRefusedUnsent) {
  TTinyHttpServer server([](const TTinyHttpRequest&) { return TTinyHttpReply{200, "OK", {}, "ok"}; });
  const std::string smuggling =
      "urn:x\r\nContent-Length: 0\r\n\r\nPOST /admin/smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  const std::string actions[] = {smuggling, "a\nb", "a\rb", std::string("a\0b", 3), "a\tb", "a\x1f", "a\x7f"};
  for (const std::string& action : actions) {
    SCOPED_TRACE(action);
    std::string status = "old", reply = "old";
    try {
      SendSoapHTTPRequest(server.Url("/ids"), action, lvSSLv3, status, reply, "<q/>");
      ADD_FAILURE() << "sent";
    } catch (const EHttpRequestRefused& E) {
      EXPECT_STREQ(E.what(), "Refused to send the header \"SOAPAction\": its value holds a control character.");
    }
    EXPECT_EQ(status, "Refused to send the header \"SOAPAction\": its value holds a control character.");
    EXPECT_EQ(reply, "");
  }
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(server.Connections(), 0);
  // Printable text, bytes above 0x7F included, still goes out as it is.
  std::string status, reply;
  EXPECT_EQ(SendSoapHTTPRequest(server.Url("/ids"), "urn:a b\xc3\xa9", lvSSLv3, status, reply, "<q/>"), 200);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("SOAPAction"), "urn:a b\xc3\xa9");
}

// A service that never answers, or cannot be reached, costs a caller the connect or read bound,
// not the read time-out of a whole exchange or more.
TEST_F(OutboundPostTest, UnansweringServiceFailsWithinTheBounds) {
  UseShortBounds();
  TUnansweredPort quiet(TUnansweredPort::ukQuiet), full(TUnansweredPort::ukFull);
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {{"accepts, never answers", quiet.Url()},
                        {"never completes the connection", full.Url()},
                        {"refuses the connection", ClosedPortUrl()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string status, reply;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(SendSoapHTTPRequest(c.url, "X", lvSSLv3, status, reply, "<q/>"), EHttpTransportError);
    EXPECT_LT(SecondsSince(started), 10.0);
    EXPECT_NE(status, "");
  }
}

// The read time-out bounds a stall, not the exchange: a reply that keeps moving arrives whole
// even when it takes several read time-outs.
TEST_F(OutboundPostTest, SlowButSteadyReplyArrivesWhole) {
  UseShortBounds();
  const std::string body(25, 's');  // 25 bytes 120 ms apart: three seconds
  TTinyHttpServer server([&body](const TTinyHttpRequest&) { return TTinyHttpReply{200, "OK", {}, body, 120}; });
  std::string status, reply;
  EXPECT_EQ(SendSoapHTTPRequest(server.Url("/ids"), "X", lvSSLv3, status, reply, "<q/>"), 200);
  EXPECT_EQ(reply, body);
}

// After a post that stalled, the thread's next post gets its own answer on a fresh connection,
// never the late answer to the abandoned one.
TEST_F(OutboundPostTest, NextPostAfterAStalledOneGetsItsOwnAnswer) {
  UseShortBounds();
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  TTinyHttpServer server([released](const TTinyHttpRequest& ARequest) {
    if (ARequest.Body == "<first/>") {
      released.wait_for(std::chrono::seconds(10));
      return TTinyHttpReply{200, "OK", {}, "late answer to the first"};
    }
    return TTinyHttpReply{200, "OK", {}, "answer to " + ARequest.Body};
  });
  std::string status, reply;
  EXPECT_THROW(SendSoapHTTPRequest(server.Url("/ids"), "X", lvSSLv3, status, reply, "<first/>"), EHttpTransportError);
  EXPECT_EQ(SendSoapHTTPRequest(server.Url("/ids"), "X", lvSSLv3, status, reply, "<second/>"), 200);
  EXPECT_EQ(reply, "answer to <second/>");
  release.set_value();
  EXPECT_EQ(SendSoapHTTPRequest(server.Url("/ids"), "X", lvSSLv3, status, reply, "<third/>"), 200);
  EXPECT_EQ(reply, "answer to <third/>");
  EXPECT_EQ(server.Connections(), 2);  // the stalled connection was dropped, the new one kept
}

// A reply over the size bound, as sent or once inflated, is refused rather than held.
TEST_F(OutboundPostTest, ReplyOverTheSizeBoundRaises) {
  Catalog().OutboundHttp.MaxReplySize = 1000;
  const std::string big(5000, 'b');
  struct Case {
    const char* name;
    TTinyHttpReply reply;
  };
  const Case cases[] = {{"plain", {200, "OK", {}, big}},
                        {"gzip", {200, "OK", {"Content-Encoding: gzip"}, Deflate(big, 31)}},
                        {"deflate", {200, "OK", {"Content-Encoding: deflate"}, Deflate(big, -15)}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTinyHttpServer server([&c](const TTinyHttpRequest&) { return c.reply; });
    std::string status, reply;
    EXPECT_THROW(SendSoapHTTPRequest(server.Url("/ids"), "X", lvSSLv3, status, reply, "<q/>"), EHttpTransportError);
    EXPECT_EQ(status, "The reply is larger than 1000 bytes.");
    EXPECT_EQ(reply, "");
  }
  const std::string fits(1000, 'f');
  TTinyHttpServer server([&fits](const TTinyHttpRequest&) { return TTinyHttpReply{200, "OK", {}, fits}; });
  std::string status, reply;
  EXPECT_EQ(SendSoapHTTPRequest(server.Url("/ids"), "X", lvSSLv3, status, reply, "<q/>"), 200);
  EXPECT_EQ(reply, fits);
}

// The thread's connection keeps its settings between posts: a post to another address, with
// another action or under changed bounds gets exactly its own, on the same thread.
TEST_F(OutboundPostTest, EachPostGetsItsOwnAddressActionAndBounds) {
  const std::string big(5000, 'b');
  TTinyHttpServer first([&big](const TTinyHttpRequest& ARequest) {
    return TTinyHttpReply{200, "OK", {}, ARequest.Body == "<big/>" ? big : "first:" + ARequest.Body};
  });
  TTinyHttpServer second([](const TTinyHttpRequest& ARequest) { return TTinyHttpReply{200, "OK", {}, "second:" + ARequest.Body}; });
  std::string status, reply;
  EXPECT_EQ(SendSoapHTTPRequest(first.Url("/a"), "One", lvSSLv3, status, reply, "<1/>"), 200);
  EXPECT_EQ(reply, "first:<1/>");
  EXPECT_EQ(SendSoapHTTPRequest(second.Url("/b"), "Two", lvSSLv3, status, reply, "<2/>"), 200);
  EXPECT_EQ(reply, "second:<2/>");
  EXPECT_EQ(SendSoapHTTPRequest(first.Url("/c"), "", lvSSLv3, status, reply, "<big/>"), 200);
  EXPECT_EQ(reply, big);
  Catalog().OutboundHttp.MaxReplySize = 1000;  // a bound lowered between two posts holds for the next
  EXPECT_THROW(SendSoapHTTPRequest(first.Url("/c"), "", lvSSLv3, status, reply, "<big/>"), EHttpTransportError);
  EXPECT_EQ(status, "The reply is larger than 1000 bytes.");
  Catalog().OutboundHttp.MaxReplySize = 104857600;
  EXPECT_EQ(SendSoapHTTPRequest(first.Url("/c"), "Three", lvSSLv3, status, reply, "<3/>"), 200);
  EXPECT_EQ(reply, "first:<3/>");
  const auto requests = first.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Target, "/a");
  EXPECT_EQ(requests[0].Header("SOAPAction"), "One");
  EXPECT_EQ(requests[1].Target, "/c");
  EXPECT_EQ(requests[1].Header("SOAPAction"), "\"\"");
  EXPECT_EQ(requests[3].Header("SOAPAction"), "Three");
  ASSERT_EQ(second.Requests().size(), 1u);
  EXPECT_EQ(second.Requests()[0].Target, "/b");
  EXPECT_EQ(second.Requests()[0].Header("SOAPAction"), "Two");
}

// The failure text names its cause for the log: a time-out and a refused connection differ.
TEST_F(OutboundPostTest, FailureTextsNameTheirCause) {
  UseShortBounds();
  TUnansweredPort quiet(TUnansweredPort::ukQuiet);
  struct Case {
    const char* name;
    std::string url;
    std::string prefix, cause;
  };
  const Case cases[] = {{"accepts, never answers", quiet.Url(), "Time-out: ", "(CURLE_OPERATION_TIMEDOUT)"},
                        {"refuses the connection", ClosedPortUrl(), "", "(CURLE_COULDNT_CONNECT)"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string status, reply;
    EXPECT_THROW(SendSoapHTTPRequest(c.url, "X", lvSSLv3, status, reply, "<q/>"), EHttpTransportError);
    EXPECT_EQ(status.rfind(c.prefix, 0), 0u) << status;
    EXPECT_NE(status.find(c.cause), std::string::npos) << status;
  }
}

// ---- calls that end with their caller

namespace {

// A service that takes every request and answers none until released (or gone).
class THeldService {
 public:
  THeldService()
      : fReleased(fRelease.get_future().share()), fServer([this](const TTinyHttpRequest&) {
          fReleased.wait_for(std::chrono::seconds(60));
          return TTinyHttpReply{200, "OK", {}, "late"};
        }) {}
  ~THeldService() { Release(); }
  void Release() {
    if (!fDone.exchange(true)) fRelease.set_value();
  }
  std::string Url() const { return fServer.Url("/ids"); }
  size_t Requests() { return fServer.Requests().size(); }
  bool WaitForRequests(size_t ACount) {
    for (int i = 0; i < 200 && Requests() < ACount; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return Requests() >= ACount;
  }

 private:
  std::promise<void> fRelease;
  std::shared_future<void> fReleased;
  std::atomic<bool> fDone{false};
  TTinyHttpServer fServer;  // last: its threads wait on the members above
};

// A post on a thread of its own: its status text once it has ended.
std::future<std::string> PostInBackground(const std::string& AUrl, std::function<bool()> ACallerGone = {}) {
  return std::async(std::launch::async, [AUrl, ACallerGone] {
    std::optional<TOutboundCallGuard> guard;
    if (ACallerGone) guard.emplace(ACallerGone, "the test's caller is gone");
    std::string status, reply;
    try {
      SendSoapHTTPRequest(AUrl, "X", lvSSLv3, status, reply, "<q/>");
      return "answered: " + reply;
    } catch (const EHttpTransportError&) {
      return status;
    }
  });
}

}  // namespace

// Stopping the outbound calls (the library's stop) ends a post that waits for its answer, with
// the read time-out far away, and refuses later ones unsent until they are resumed.
TEST_F(OutboundPostTest, StoppingOutboundCallsEndsThoseInFlightAndRefusesNewOnes) {
  THeldService service;
  std::future<std::string> waiting = PostInBackground(service.Url());
  ASSERT_TRUE(service.WaitForRequests(1));
  StopOutboundCalls();
  // A liveness bound: the default read time-out (two minutes) would end it otherwise.
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), "Abandoned: the service is stopping");
  EXPECT_EQ(PostInBackground(service.Url()).get(), "Abandoned: the service is stopping");
  EXPECT_EQ(service.Requests(), 1u);  // the later post was not sent
  ResumeOutboundCalls();
  TTinyHttpServer answering([](const TTinyHttpRequest&) { return TTinyHttpReply{200, "OK", {}, "fine"}; });
  EXPECT_EQ(PostInBackground(answering.Url("/ids")).get(), "answered: fine");
}

// A thread's guard ends its calls once its check says the caller is gone, and only its own;
// a call whose caller stays is answered as ever.
TEST_F(OutboundPostTest, AGuardEndsTheCallsOfItsThreadOnceTheCallerIsGone) {
  THeldService service;
  std::atomic<bool> firstGone{false};
  std::future<std::string> first = PostInBackground(service.Url(), [&firstGone] { return firstGone.load(); });
  std::future<std::string> second = PostInBackground(service.Url(), [] { return false; });
  ASSERT_TRUE(service.WaitForRequests(2));
  firstGone = true;
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(first.get(), "Abandoned: the test's caller is gone");
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  // A caller gone before its call starts: nothing is sent.
  EXPECT_EQ(PostInBackground(service.Url(), [] { return true; }).get(), "Abandoned: the test's caller is gone");
  EXPECT_EQ(service.Requests(), 2u);
  // Guards nest: an outer guard's caller counts as well.
  std::future<std::string> nested = std::async(std::launch::async, [&service] {
    TOutboundCallGuard outer([] { return true; }, "the outer caller is gone");
    TOutboundCallGuard inner([] { return false; }, "the inner caller is gone");
    std::string status, reply;
    EXPECT_THROW(SendSoapHTTPRequest(service.Url(), "X", lvSSLv3, status, reply, "<q/>"), EHttpTransportError);
    return status;
  });
  EXPECT_EQ(nested.get(), "Abandoned: the outer caller is gone");
  service.Release();
  EXPECT_EQ(second.get(), "answered: late");
}

TEST(OutboundPost, WithoutAnInstalledPostAnswersMinusOne) {
  FinalizeInternet();
  std::string status, reply;
  EXPECT_EQ(SendSoapHTTPRequest("http://127.0.0.1:1/", "", lvSSLv3, status, reply, ""), -1);
}
