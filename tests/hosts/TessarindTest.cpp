// tessarind end to end: the real program, started with port 0 on 127.0.0.1, the built library
// and resource file behind it, spoken to over raw HTTP sockets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hosts/RawHttpConnection.h"
#include "hosts/TessarindProcess.h"
#include "support/Compression.h"
#include "support/ErrorPage.h"
#include "support/LogFiles.h"

namespace {

TTessarindProcess::TSetup WithArguments(std::vector<std::string> AArguments) {
  TTessarindProcess::TSetup setup;
  setup.Arguments = std::move(AArguments);
  return setup;
}

std::string TodaysLibraryLog(const TServiceRoot& ARoot) { return ReadWholeFile(ARoot.File("Log/" + TodaysLogFileName())); }

// The server still answers on a fresh connection.
void ExpectServing(uint16_t APort) {
  std::optional<TRawResponse> probe = Get(APort, "/tessarin?cls=test");
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->Status, 200);
}

}  // namespace

// ---- requests the library answers

TEST(Tessarind, ConnectionTestAnswersHeadersOnlyOnAKeptAliveConnection) {
  TTessarindProcess server(TTessarindProcess::TSetup{});
  TRawHttpConnection connection(server.Port());
  // Two requests in one write (pipelined), then a third after the answers.
  ASSERT_TRUE(connection.Send("GET /tessarin?cls=test HTTP/1.1\r\nHost: a\r\n\r\n"
                              "GET /tessarin?cls=test&x=1 HTTP/1.1\r\nHost: a\r\n\r\n"));
  for (int i = 0; i < 3; ++i) {
    if (i == 2) {
      ASSERT_TRUE(connection.Send("GET /tessarin?cls=test HTTP/1.1\r\nHost: a\r\n\r\n"));
    }
    std::optional<TRawResponse> reply = connection.ReadResponse();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(reply->Reason, "OK");
    EXPECT_EQ(reply->Header("Content-Length"), "0");
    EXPECT_EQ(reply->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(reply->Body, "");
  }
}

TEST(Tessarind, AnUnknownRequestKindAnswersTheHtmlErrorPage) {
  TTessarindProcess server(TTessarindProcess::TSetup{});
  std::optional<TRawResponse> reply = Get(server.Port(), "/tessarin/x?cls=nosuch");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Header("Content-Type"), "text/html");
  ExpectResourceNotFoundPage(reply->Body, "/tessarin/x");
}

// ---- DummyWebMethod over JSON and SOAP: the framework's own web method on both endpoints ----

TEST(Tessarind, DummyWebMethodAnswersOverJsonAndSoap) {
  TTessarindProcess server(TTessarindProcess::TSetup{});
  std::optional<TRawResponse> json =
      Post(server.Port(), "/tessarin?cls=json&jsonmethod=dummywebmethod", "application/json",
           "{\"DBObject\":{\"Status\":2}}");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->Status, 200);
  EXPECT_EQ(json->Body, "{}");

  std::optional<TRawResponse> soap = Post(
      server.Port(), "/tessarin?cls=soap", "text/xml",
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"http://tempuri.org/\">\n"
      "  <soap:Body><ns1:DummyWebMethod/></soap:Body>\n</soap:Envelope>\n");
  ASSERT_TRUE(soap.has_value());
  EXPECT_EQ(soap->Status, 200);
  EXPECT_EQ(soap->Body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<SOAP-ENV:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
            "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
            "    xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
            "    <SOAP-ENV:Body xmlns=\"http://tempuri.org/\">\r\n"
            "        <DummyWebMethodResponse />\r\n"
            "    </SOAP-ENV:Body>\r\n"
            "</SOAP-ENV:Envelope>\r\n"
            "\r");
}

// The host lets a post at the service's limit through (its own limit lies 64 KiB above); the
// library refuses it in the endpoint's own form, with status 200. It does so after the head,
// so the reply is read while the body is still being sent (and the server stops reading it).
TEST(Tessarind, APostAtTheServicesLimitIsRefusedByTheLibrary) {
  TTessarindProcess server(TTessarindProcess::TSetup{});
  const std::string body = "{\"x\":\"" + std::string(104857600 - 8, 'a') + "\"}";
  ASSERT_EQ(body.size(), 104857600u);
  TRawHttpConnection connection(server.Port());
  std::thread sender([&] {
    connection.Send("POST /tessarin?cls=json&jsonmethod=DummyWebMethod HTTP/1.1\r\nHost: a\r\n"
                    "Content-Type: application/json\r\nContent-Length: 104857600\r\n\r\n" + body);
  });
  std::optional<TRawResponse> reply = connection.ReadResponse();
  sender.join();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Body.rfind("{\"__jsonerror__\":\"Http Error 413 - Request too large\", ", 0), 0u) << reply->Body;
}

TEST(Tessarind, ACompressingClientGetsACompressedReplyThatDecodes) {
  TTessarindProcess server(TTessarindProcess::TSetup{});
  std::optional<TRawResponse> plain = Get(server.Port(), "/tessarin?cls=nosuch");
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
        Get(server.Port(), "/tessarin?cls=nosuch", "Accept-Encoding: " + std::string(c.Accepted) + "\r\n");
    ASSERT_TRUE(reply.has_value()) << c.Accepted;
    EXPECT_EQ(reply->Header("Content-Encoding"), c.Encoding) << c.Accepted;
    EXPECT_LT(reply->Body.size(), plain->Body.size()) << c.Accepted;
    EXPECT_EQ(Inflate(reply->Body, c.WindowBits), plain->Body) << c.Accepted;
  }
}

// A SOAP call in UTF-16 either way round, with its byte order mark: the last code unit of a
// little-endian text ends in a zero byte, which is text, not a terminator.
TEST(Tessarind, SoapCallsInUtf16AreAnswered) {
  TTessarindProcess server(TTessarindProcess::TSetup{});
  const std::string call =
      "<?xml version=\"1.0\" encoding=\"utf-16\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"http://tempuri.org/\">\n"
      "  <soap:Body><ns1:DummyWebMethod/></soap:Body>\n</soap:Envelope>";
  auto utf16 = [&call](bool ABigEndian) {
    std::string text = ABigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : call) {
      text += ABigEndian ? '\0' : c;
      text += ABigEndian ? c : '\0';
    }
    return text;
  };
  for (const bool bigEndian : {false, true}) {
    std::optional<TRawResponse> reply =
        Post(server.Port(), "/tessarin?cls=soap", "text/xml; charset=utf-16", utf16(bigEndian));
    ASSERT_TRUE(reply.has_value()) << bigEndian;
    EXPECT_EQ(reply->Status, 200) << bigEndian;
    EXPECT_NE(reply->Body.find("<DummyWebMethodResponse />"), std::string::npos) << bigEndian << ": " << reply->Body;
  }
}

// ---- limits

TEST(Tessarind, APostLargerThanTheBodyLimitIsRefusedBeforeItsBodyIsRead) {
  struct TCase {
    std::vector<std::string> Arguments;
    std::string ContentLength;
  };
  // The default limit is the service's largest post limit (100 MiB) plus 64 KiB.
  for (const TCase& c : {TCase{{}, "104923137"}, TCase{{"--max-body", "1000"}, "1001"}}) {
    TTessarindProcess server(WithArguments(c.Arguments));
    TRawHttpConnection connection(server.Port());
    ASSERT_TRUE(connection.Send("POST /tessarin?cls=json HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n"
                                "Content-Length: " + c.ContentLength + "\r\n\r\n{\"partial\":"));
    std::optional<TRawResponse> reply = connection.ReadResponse();
    ASSERT_TRUE(reply.has_value()) << c.ContentLength;
    EXPECT_EQ(reply->Status, 413) << c.ContentLength;
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(connection.WaitForClose());
    ExpectServing(server.Port());
  }
}

TEST(Tessarind, ABodyAtTheLimitReachesTheLibrary) {
  TTessarindProcess server(WithArguments({"--max-body", "1000"}));
  TRawHttpConnection connection(server.Port());
  ASSERT_TRUE(connection.Send("POST /tessarin?cls=nosuch HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" +
                              std::string(1000, 'x')));
  std::optional<TRawResponse> reply = connection.ReadResponse();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->Status, 200);
  EXPECT_NE(reply->Body.find("<title>The resource cannot be found</title>"), std::string::npos);
}

TEST(Tessarind, MalformedRequestsAreAnsweredAndClosedWithoutHarmingOtherConnections) {
  TTessarindProcess server(WithArguments({"--max-header", "1024"}));
  TRawHttpConnection bystander(server.Port());  // open throughout, used before and after
  ASSERT_TRUE(bystander.Send("GET /tessarin?cls=test HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(bystander.ReadResponse().has_value());
  struct TCase {
    const char* Name;
    std::string Bytes;
    int Status;
  };
  const TCase cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"request line without target", "GET\r\nHost: a\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
      {"unsupported version", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505},
      {"binary", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
      {"oversized header", "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(4000, 'p') + "\r\n\r\n", 431},
  };
  for (const TCase& c : cases) {
    TRawHttpConnection connection(server.Port());
    connection.Send(c.Bytes);
    std::optional<TRawResponse> reply = connection.ReadResponse();
    ASSERT_TRUE(reply.has_value()) << c.Name;
    EXPECT_EQ(reply->Status, c.Status) << c.Name;
    EXPECT_TRUE(connection.WaitForClose()) << c.Name;
  }
  ASSERT_TRUE(bystander.Send("GET /tessarin?cls=test HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::optional<TRawResponse> after = bystander.ReadResponse();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Status, 200);
}

// Framing the server cannot read safely is refused and the connection closed: what follows the
// head is never read as a request of its own (each case carries one that must go unanswered).
// Heads that follow the rules, chunked ones included, are served and keep their connection.
TEST(Tessarind, RequestFramingFollowsHttp11) {
  TTessarindProcess server(WithArguments({"--max-header", "16384"}));
  const std::string smuggled = "GET /tessarin?cls=test HTTP/1.1\r\nHost: a\r\n\r\n";
  auto post = [](const std::string& AVersion, const std::string& AFields) {
    return "POST /tessarin?cls=test " + AVersion + "\r\n" + AFields + "\r\n";
  };
  auto shortLines = [](int ACount) {
    std::string lines;
    for (int i = 0; i < ACount; ++i) lines += "a:b\r\n";  // 5 bytes each
    return lines;
  };
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  struct TCase {
    const char* Name;
    std::string Bytes;
    int Status;  // 200: served, the connection stays
  };
  const TCase cases[] = {
      {"chunked, then another coding", post("HTTP/1.1", "Host: a\r\nTransfer-Encoding: chunked, gzip\r\n") + chunkedBody, 400},
      {"a coding that only ends in chunked", post("HTTP/1.1", "Host: a\r\nTransfer-Encoding: xchunked\r\n"), 400},
      {"chunked in a second field, then gzip",
       post("HTTP/1.1", "Host: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), 400},
      {"chunked twice", post("HTTP/1.1", "Host: a\r\nTransfer-Encoding: chunked, chunked\r\n") + chunkedBody, 400},
      {"an unsupported coding before chunked", post("HTTP/1.1", "Host: a\r\nTransfer-Encoding: gzip, chunked\r\n") + chunkedBody, 501},
      {"chunked in HTTP/1.0", post("HTTP/1.0", "Transfer-Encoding: chunked\r\n") + chunkedBody, 400},
      {"chunked and a length", post("HTTP/1.1", "Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n") + chunkedBody, 400},
      {"no Host in HTTP/1.1", "GET /tessarin?cls=test HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /tessarin?cls=test HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"a Host that is no host", "GET /tessarin?cls=test HTTP/1.1\r\nHost: a/b@c\r\n\r\n", 400},
      {"a target that is no path", "GET tessarin?cls=test HTTP/1.1\r\nHost: a\r\n\r\n", 400},
      {"a head of many short lines beyond --max-header",
       "GET /tessarin?cls=test HTTP/1.1\r\nHost: a\r\n" + shortLines(4000) + "\r\n", 431},
      {"a head of many short lines within --max-header",
       "GET /tessarin?cls=test HTTP/1.1\r\nHost: a\r\n" + shortLines(3000) + "\r\n", 200},
      {"chunked", post("HTTP/1.1", "Host: a\r\nTransfer-Encoding: chunked\r\n") + chunkedBody, 200},
      {"chunked in letter case", post("HTTP/1.1", "Host: a\r\nTransfer-Encoding: Chunked\r\n") + chunkedBody, 200},
      {"HTTP/1.0 without Host", "GET /tessarin?cls=test HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 200},
      {"an absolute target", "GET http://a/tessarin?cls=test HTTP/1.1\r\nHost: a\r\n\r\n", 200},
  };
  for (const TCase& c : cases) {
    TRawHttpConnection connection(server.Port());
    ASSERT_TRUE(connection.Send(c.Bytes + smuggled)) << c.Name;
    std::optional<TRawResponse> reply = connection.ReadResponse();
    ASSERT_TRUE(reply.has_value()) << c.Name;
    EXPECT_EQ(reply->Status, c.Status) << c.Name;
    std::optional<TRawResponse> next = connection.ReadResponse();
    if (c.Status == 200) {
      ASSERT_TRUE(next.has_value()) << c.Name;
      EXPECT_EQ(next->Status, 200) << c.Name;
    } else {
      if (c.Bytes.find("HTTP/1.0") == std::string::npos) {
        EXPECT_EQ(reply->Header("Connection"), "close") << c.Name;
      }
      EXPECT_FALSE(next.has_value()) << c.Name << ": the rest was read as a request";
    }
  }
  ExpectServing(server.Port());
}

// A target in absolute form names a host the caller chose: the interface documents still
// advertise only the path, as for any other request.
TEST(Tessarind, DocumentsForAnAbsoluteTargetAdvertiseOnlyThePath) {
  TTessarindProcess server(TTessarindProcess::TSetup{});
  std::optional<TRawResponse> openapi = Get(server.Port(), "http://evil.example:666/x/tessarin?cls=openapi");
  ASSERT_TRUE(openapi.has_value());
  EXPECT_EQ(openapi->Status, 200);
  EXPECT_NE(openapi->Body.find("\"url\": \"/x/tessarin\""), std::string::npos) << openapi->Body.substr(0, 400);
  EXPECT_EQ(openapi->Body.find("evil.example"), std::string::npos);
  std::optional<TRawResponse> wsdl = Get(server.Port(), "HTTP://evil.example:666/x/tessarin/?cls=wsdl");
  ASSERT_TRUE(wsdl.has_value());
  EXPECT_EQ(wsdl->Status, 200);
  EXPECT_NE(wsdl->Body.find("location=\"/x/tessarin?cls=soap\""), std::string::npos);
  EXPECT_EQ(wsdl->Body.find("evil.example"), std::string::npos);
  // The same document as for the path itself.
  std::optional<TRawResponse> plain = Get(server.Port(), "/x/tessarin?cls=openapi");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Body, openapi->Body);
}

TEST(Tessarind, AClientThatStopsMidBodyIsClosedWhileOthersAreServed) {
  TTessarindProcess server(WithArguments({"--read-timeout", "1"}));
  TRawHttpConnection stalled(server.Port());
  ASSERT_TRUE(stalled.Send("POST /tessarin?cls=nosuch HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n0123456789"));
  ExpectServing(server.Port());
  EXPECT_TRUE(stalled.WaitForClose());
  ExpectServing(server.Port());
}

// ---- start and stop

TEST(Tessarind, SigtermDuringLoadFinishesCleanly) {
  TTessarindProcess server(TTessarindProcess::TSetup{});
  std::atomic<int> answered{0}, broken{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&] {
      // Each client keeps one connection and sends until the server closes it (bounded).
      try {
        TRawHttpConnection connection(server.Port());
        for (int i = 0; i < 20000 && !stop; ++i) {
          if (!connection.Send("GET /tessarin?cls=nosuch HTTP/1.1\r\nHost: a\r\n\r\n")) return;
          std::optional<TRawResponse> reply = connection.ReadResponse();
          if (!reply) return;  // closed by the stopping server: allowed between requests
          if (reply->Status == 503 && reply->Header("Connection") == "close" &&
              reply->Body.find("shutting down") != std::string::npos)
            return;  // came after the stop: refused, not served
          if (reply->Status != 200 || reply->Body.find("</html>") == std::string::npos) ++broken;
          ++answered;
          if (reply->Header("Connection") == "close") return;
        }
      } catch (const std::exception&) {
        // connection refused once the server stopped accepting
      }
    });
  for (int i = 0; i < 600 && answered < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Signal(SIGTERM);
  int status = server.Wait();
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(status, 0) << server.ErrorOutput();
  EXPECT_GE(answered.load(), 200);
  EXPECT_EQ(broken.load(), 0);
  std::string log = server.ErrorOutput();
  EXPECT_NE(log.find("tessarind info: received SIGTERM: stopping"), std::string::npos) << log;
  EXPECT_NE(log.find("tessarind info: stopped"), std::string::npos) << log;
  EXPECT_NE(TodaysLibraryLog(server.Root()).find("INFO  Quapp Shutdown Completed."), std::string::npos);
}

TEST(Tessarind, SigintOnAnIdleServerEndsWithStatusZero) {
  TTessarindProcess server(TTessarindProcess::TSetup{});
  TRawHttpConnection idle(server.Port());  // a kept-alive connection waiting for its next request
  ASSERT_TRUE(idle.Send("GET /tessarin?cls=test HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(idle.ReadResponse().has_value());
  server.Signal(SIGINT);
  EXPECT_EQ(server.Wait(), 0) << server.ErrorOutput();
  EXPECT_TRUE(idle.WaitForClose());
  EXPECT_NE(server.ErrorOutput().find("received SIGINT: stopping"), std::string::npos);
}

// Requests that meet a stop: on kept-alive connections sent just before and just after SIGTERM
// (the offsets shift from round to round; one connection pipelines two), and on a connection
// opened around it. Each gets its normal answer or a 503 with "Connection: close" (a refused
// connect is allowed too: nothing was sent); none meets a bare close, and each connection then
// ends cleanly.
TEST(Tessarind, RequestsAroundSigtermAreAnsweredOrRefusedNeverDropped) {
  constexpr int cRounds = 8;
  constexpr int cConnections = 6;
  int answered = 0, refused = 0;
  for (int round = 0; round < cRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TTessarindProcess server(TTessarindProcess::TSetup{});
    auto request = [](int AIndex) {
      return std::string(AIndex % 2 == 0 ? "GET /tessarin?cls=test" : "GET /tessarin?cls=nosuch") +
             " HTTP/1.1\r\nHost: a\r\n\r\n";
    };
    std::vector<std::unique_ptr<TRawHttpConnection>> connections;
    for (int i = 0; i < cConnections; ++i) {
      connections.push_back(std::make_unique<TRawHttpConnection>(server.Port()));
      ASSERT_TRUE(connections.back()->Send(request(i)));
      std::optional<TRawResponse> first = connections.back()->ReadResponse();
      ASSERT_TRUE(first.has_value());
      ASSERT_EQ(first->Status, 200);  // kept alive, now idle
    }
    std::vector<std::string> faults(cConnections + 1);
    std::vector<int> statuses(cConnections + 1, 0);
    // An answer to each of ARequests requests, up to one that says "Connection: close" (a
    // request after it was not taken up, as HTTP tells the client); then the connection ends.
    auto check = [&](int AIndex, TRawHttpConnection& AConnection, int ARequests) {
      for (int answer = 0; answer < ARequests; ++answer) {
        std::optional<TRawResponse> reply = AConnection.ReadResponse();
        if (!reply) return void(faults[AIndex] = "closed without an answer");
        statuses[AIndex] = reply->Status;
        if (reply->Status == 503) {
          if (reply->Header("Connection") != "close") faults[AIndex] = "503 without Connection: close";
          if (reply->Body.find("shutting down") == std::string::npos) faults[AIndex] = "503 body: " + reply->Body;
          if (reply->Header("Retry-After").empty()) faults[AIndex] = "503 without Retry-After";
        } else if (reply->Status != 200) {
          faults[AIndex] = "status " + std::to_string(reply->Status);
        }
        if (reply->Header("Connection") == "close") break;
      }
      if (!AConnection.WaitForClose()) faults[AIndex] += " (not closed after the answer)";
    };
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < cConnections; ++i)
      clients.emplace_back([&, i] {
        std::this_thread::sleep_until(start + std::chrono::microseconds(700 * i));
        // The last connection sends two requests at once (pipelined).
        const bool pipelined = i == cConnections - 1;
        if (!connections[i]->Send(pipelined ? request(i) + request(i) : request(i)))
          return void(faults[i] = "send failed");
        check(i, *connections[i], pipelined ? 2 : 1);
      });
    // A new connection. Its connect may be refused (the listener is closed), and one that the
    // kernel completed in the instant between the last accept and the listener's close is reset
    // unaccepted: both tell the client at once that nothing was taken up. A clean close without
    // an answer never does.
    clients.emplace_back([&] {
      std::this_thread::sleep_until(start + std::chrono::microseconds(500 * round));
      try {
        TRawHttpConnection late(server.Port());
        if (!late.Send(request(0))) return;  // reset unaccepted
        check(cConnections, late, 1);
        if (faults[cConnections] == "closed without an answer" && errno == ECONNRESET) faults[cConnections].clear();
      } catch (const std::exception&) {
        // connection refused
      }
    });
    std::this_thread::sleep_until(start + std::chrono::microseconds(500 * round));
    server.Signal(SIGTERM);
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(server.Wait(), 0) << server.ErrorOutput();
    for (int i = 0; i <= cConnections; ++i) {
      EXPECT_EQ(faults[i], "") << "connection " << i;
      answered += statuses[i] == 200;
      refused += statuses[i] == 503;
    }
    const std::string log = server.ErrorOutput();
    EXPECT_NE(log.find("received SIGTERM: stopping"), std::string::npos) << log;
    EXPECT_NE(log.find("tessarind info: stopped"), std::string::npos) << log;
  }
  std::cout << "around SIGTERM: " << answered << " answered, " << refused << " refused with 503\n";
}

TEST(Tessarind, AFailedStartEndsWithAClearMessage) {
  struct TCase {
    const char* Name;
    TTessarindProcess::TSetup Setup;
    const char* Message;
  };
  TTessarindProcess::TSetup noResourceFile;
  noResourceFile.WithResourceFile = false;
  noResourceFile.Listen = false;
  TTessarindProcess::TSetup noLibrary;
  noLibrary.Arguments = {"--library", "/nonexistent/libtessarin.so"};
  noLibrary.Listen = false;
  TTessarindProcess::TSetup badOption;
  badOption.Arguments = {"--threads", "zero"};
  badOption.Listen = false;
  // The library's reason reaches tessarind's standard error (the journal under systemd).
  TTessarindProcess::TSetup badSetting;
  badSetting.Configuration = "[General]\nServerMode=smPersonal ; local\n[DataSource]\nCausalReads=maybe\n";
  badSetting.Listen = false;
  TTessarindProcess::TSetup apacheResourceFile;
  apacheResourceFile.ResourceFile = BuildDir() + "/apache/Tessarin.Vqr";
  apacheResourceFile.Listen = false;
  const TCase cases[] = {
      {"no resource file", noResourceFile, "the library failed to start (StartupProc returned 0)"},
      {"no library", noLibrary, "cannot load /nonexistent/libtessarin.so"},
      {"bad option", badOption, "--threads: expected a number from 1 to 1024, got \"zero\""},
      {"a setting that does not parse", badSetting,
       "tessarin: Start-up failed: [ESettingError] Invalid setting in "},
      {"a setting that does not parse, named", badSetting, "LocalDorrin.ini: [DataSource] CausalReads=maybe (expected"},
      {"Apache's resource file", apacheResourceFile, "is written for Apache (host kind 3), but this program is not Apache httpd"},
  };
  for (const TCase& c : cases) {
    TTessarindProcess server(c.Setup);
    EXPECT_NE(server.Wait(), 0) << c.Name;
    EXPECT_NE(server.ErrorOutput().find(c.Message), std::string::npos) << c.Name << ":\n" << server.ErrorOutput();
  }
}

TEST(Tessarind, PrintConfWritesThePluginConfigurationBlock) {
  TTessarindProcess::TSetup setup;
  setup.Arguments = {"--print-conf"};
  setup.Listen = false;
  TTessarindProcess server(setup);
  ASSERT_EQ(server.Wait(), 0) << server.ErrorOutput();
  EXPECT_EQ(server.StandardOutput(), "<Directory \"" + server.Root().Path() +
                                         "\">\n"
                                         "    Options MultiViews\n"
                                         "    AllowOverride None\n"
                                         "    Order allow,deny\n"
                                         "    Allow from all\n"
                                         "    DirectoryIndex \"_TessarinCache/Index.htm\"\n"
                                         "    SetHandler isapi-isa\n"
                                         "</Directory>\n");
}
