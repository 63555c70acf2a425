// tessarind under pressure, end to end: floods of slow connections, a hung identity service,
// bodies larger than the preload that the library pulls (or refuses unread), and the memory
// budget of bodies in flight. The real program over loopback, as in TessarindTest.cpp.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hosts/RawHttpConnection.h"
#include "hosts/TessarindProcess.h"
#include "support/TinyHttpServer.h"

namespace {

using TClock = std::chrono::steady_clock;

const std::string cJsonTarget = "/tessarin?cls=json&jsonmethod=DummyWebMethod";
const std::string cAnnSession = "{5E55104A-0000-4000-8000-0000000000A1}";

TTessarindProcess::TSetup WithArguments(std::vector<std::string> AArguments) {
  TTessarindProcess::TSetup setup;
  setup.Arguments = std::move(AArguments);
  return setup;
}

double SecondsSince(TClock::time_point AStart) { return std::chrono::duration<double>(TClock::now() - AStart).count(); }

// A connection test on a new connection: its status and how long it took.
std::pair<int, double> TimedConnectionTest(uint16_t APort) {
  const auto start = TClock::now();
  std::optional<TRawResponse> reply = Get(APort, "/tessarin?cls=test");
  return {reply ? reply->Status : 0, SecondsSince(start)};
}

// A DummyWebMethod call of exactly ASize bytes; unless AValid, its last byte is cut off, so
// the library can parse it only when it has read the body to its end.
std::string DummyJsonCall(size_t ASize, bool AValid) {
  const std::string head = "{\"pad\":\"", tail = "\",\"DBObject\":{\"Status\":2}}";
  std::string body = head + std::string(ASize - head.size() - tail.size(), 'p') + tail;
  if (!AValid) body.back() = ' ';
  return body;
}

std::string DummySoapCall(size_t ASize) {
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"http://tempuri.org/\">\n"
      "  <soap:Body>";
  const std::string tail = "<ns1:DummyWebMethod/></soap:Body>\n</soap:Envelope>\n";
  return head + std::string(ASize - head.size() - tail.size(), ' ') + tail;
}

std::string PostHead(const std::string& ATarget, const std::string& AContentType, const std::string& AFraming) {
  return "POST " + ATarget + " HTTP/1.1\r\nHost: a\r\nContent-Type: " + AContentType + "\r\n" + AFraming + "\r\n";
}

std::string ContentLength(uint64_t ALength) { return "Content-Length: " + std::to_string(ALength) + "\r\n"; }

// Raises this process's soft descriptor limit to at least ANeeded; false when the hard limit
// is lower.
bool EnsureDescriptors(rlim_t ANeeded) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= ANeeded) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < ANeeded) return false;
  limit.rlim_cur = ANeeded;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

size_t CountLines(const std::string& AText, const std::string& AWord) {
  size_t count = 0;
  for (size_t at = AText.find(AWord); at != std::string::npos; at = AText.find(AWord, at + 1)) ++count;
  return count;
}


// A connection that holds ASent bytes of a declared body of ADeclared in the library while a
// post of AProbe bytes on another connection is refused with 503 for want of body memory: the
// holder and that reply. Budget goes to bytes in the order they arrive, so the holder sends
// first and gets a moment for its bytes to be read; should the probe's bytes still have come
// first (the holder was refused), the attempt starts again with a new holder.
struct THeldBody {
  std::unique_ptr<TRawHttpConnection> Holder;
  std::optional<TRawResponse> Refused;
};

THeldBody HoldBodyUntilAProbeIsRefused(uint16_t APort, const std::string& ABody, size_t ASent, size_t AProbe) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A lost attempt's connection is closed; on a busy machine the server may still count its
    // bytes for a moment, so each retry waits longer first.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
    THeldBody held;
    held.Holder = std::make_unique<TRawHttpConnection>(APort);
    if (!held.Holder->Send(PostHead(cJsonTarget, "application/json", ContentLength(ABody.size())) + ABody.substr(0, ASent)))
      continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // ordering only; a loss is retried
    held.Refused = Post(APort, cJsonTarget, "application/json", DummyJsonCall(AProbe, true));
    pollfd answered{held.Holder->Socket(), POLLIN, 0};
    if (held.Refused && held.Refused->Status == 503 && poll(&answered, 1, 200) == 0) return held;
  }
  return {};
}
}  // namespace

// ---- connections

// Two clients hold hundreds of connections each, more than tessarind has descriptors: each is
// held to its per-address cap, the connections beyond it are answered and closed at once, and a
// third client's connection test still answers.
TEST(TessarindLimits, AConnectionFloodFromTwoAddressesDoesNotShutOutAThird) {
  constexpr int cFloodPerAddress = 300, cCapPerAddress = 100;
  if (!EnsureDescriptors(2 * cFloodPerAddress + 256)) GTEST_SKIP() << "not enough descriptors for the flood";
  TTessarindProcess::TSetup setup =
      WithArguments({"--threads", "4", "--max-connections-per-address", std::to_string(cCapPerAddress)});
  setup.DescriptorLimit = 512;  // fewer than the flood's connections
  TTessarindProcess server(setup);

  std::vector<std::unique_ptr<TRawHttpConnection>> flood;
  for (const char* source : {"127.0.0.2", "127.0.0.3"})
    for (int i = 0; i < cFloodPerAddress; ++i) {
      flood.push_back(std::make_unique<TRawHttpConnection>(server.Port(), source));
      // A body that comes one byte at a time, as slowly as the server allows.
      flood.back()->Send(PostHead("/tessarin?cls=nosuch", "text/plain", ContentLength(1000)) + "x");
    }

  // Every connection beyond the caps is answered with 503 or closed, none left waiting.
  size_t turnedAway = 0, with503 = 0;
  const size_t expected = 2 * (cFloodPerAddress - cCapPerAddress);
  for (const auto until = TClock::now() + std::chrono::seconds(20); turnedAway < expected && TClock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<pollfd> descriptors;
    for (const auto& connection : flood) descriptors.push_back({connection->Socket(), POLLIN, 0});
    poll(descriptors.data(), descriptors.size(), 0);
    turnedAway = std::count_if(descriptors.begin(), descriptors.end(), [](const pollfd& ADescriptor) { return ADescriptor.revents != 0; });
  }
  EXPECT_EQ(turnedAway, expected);

  const auto [status, seconds] = TimedConnectionTest(server.Port());
  EXPECT_EQ(status, 200);
  EXPECT_LT(seconds, 5.0) << "a connection test waited behind the flood";

  for (const auto& connection : flood) {
    pollfd descriptor{connection->Socket(), POLLIN, 0};
    if (poll(&descriptor, 1, 0) != 1) continue;
    std::optional<TRawResponse> reply = connection->ReadResponse();
    if (reply && reply->Status == 503 && reply->Header("Retry-After") == "5") ++with503;
  }
  EXPECT_GT(with503, 0u);
  const std::string log = server.ErrorOutput();
  const size_t warnings = CountLines(log, "connection limit reached");
  EXPECT_GE(warnings, 1u) << log;
  EXPECT_LE(warnings, 5u) << "the warning is not throttled:\n" << log;
  EXPECT_NE(log.find("from this address of " + std::to_string(cCapPerAddress)), std::string::npos) << log;
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
}

// The body has one deadline as a whole, like the head: a client cannot keep a request open by
// sending a byte now and then, whether the server preloads the body or the library pulls it.
TEST(TessarindLimits, ABodyTrickledByteByByteIsCutAtTheBodyDeadline) {
  struct TCase {
    const char* Name;
    size_t Length, SentAtOnce;
  };
  for (const TCase& c : {TCase{"preloaded", 1000, 10}, TCase{"pulled by the library", 100000, 60000}}) {
    TTessarindProcess server(WithArguments({"--body-timeout", "2", "--read-timeout", "30"}));
    TRawHttpConnection connection(server.Port());
    const auto start = TClock::now();
    ASSERT_TRUE(connection.Send(PostHead(cJsonTarget, "application/json", ContentLength(c.Length)) +
                                std::string(c.SentAtOnce, ' ')));
    std::atomic<bool> closed{false};
    std::atomic<size_t> trickled{0};
    std::thread trickler([&] {
      // One byte every 200 ms: at most a minute for the rest of the body.
      for (size_t i = c.SentAtOnce; i < c.Length && !closed && trickled < 300; ++i, ++trickled) {
        if (!connection.Send(" ")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    EXPECT_TRUE(connection.WaitForClose()) << c.Name;
    closed = true;
    trickler.join();
    EXPECT_LT(SecondsSince(start), 20.0) << c.Name;
    EXPECT_LT(trickled.load(), 100u) << c.Name << ": the connection lived on while bytes came";
    const auto [status, seconds] = TimedConnectionTest(server.Port());
    EXPECT_EQ(status, 200) << c.Name;
  }
}

// ---- a hung dependency

namespace {

// An identity service that takes every call and answers none until released.
class THungIdentityService {
 public:
  THungIdentityService()
      : fReleased(fRelease.get_future().share()), fServer([this](const TTinyHttpRequest&) {
          fReleased.wait();
          TTinyHttpReply reply;
          reply.Status = 503;
          reply.Reason = "Service Unavailable";
          return reply;
        }) {}
  ~THungIdentityService() { Release(); }

  std::string Url() const { return fServer.Url("/?cls=soap"); }
  int Calls() const { return fServer.Connections(); }
  void Release() {
    if (!fDone.exchange(true)) fRelease.set_value();
  }

 private:
  std::promise<void> fRelease;
  std::shared_future<void> fReleased;
  std::atomic<bool> fDone{false};
  TTinyHttpServer fServer;  // last: its threads wait on the members above
};

// A session check on a new connection, sent now and read later.
class TPendingCall {
 public:
  explicit TPendingCall(uint16_t APort) : fConnection(std::make_unique<TRawHttpConnection>(APort)) {
    const std::string body = "{\"SessionID\":\"" + cAnnSession +
                             "\",\"ObjectGUID\":\"{00000000-0000-4000-8000-000000000001}\","
                             "\"TrusteeGUID\":\"" + cAnnSession + "\",\"AccessRights\":1}";
    fConnection->Send(PostHead("/tessarin?cls=json&jsonmethod=CheckAccessRights", "application/json",
                               ContentLength(body.size())) + body);
  }
  // Whether the reply is there (or the connection closed) within AMilliseconds.
  bool Answered(int AMilliseconds) const {
    pollfd descriptor{fConnection->Socket(), POLLIN, 0};
    return poll(&descriptor, 1, AMilliseconds) == 1;
  }
  std::optional<TRawResponse> Reply() { return fConnection->ReadResponse(); }

 private:
  std::unique_ptr<TRawHttpConnection> fConnection;
};

}  // namespace

// Every worker waits on an identity service that never answers, and the queue behind them is
// full: a connection test still answers, further calls are refused at once with 503, and once
// the identity service answers again every waiting call is served.
TEST(TessarindLimits, AHungIdentityServiceNeitherStarvesConnectionTestsNorQueuesWithoutBound) {
  constexpr int cThreads = 2, cQueue = 2, cCallers = 6;
  THungIdentityService identity;
  TTessarindProcess::TSetup setup =
      WithArguments({"--threads", std::to_string(cThreads), "--queue-length", std::to_string(cQueue)});
  setup.IdentityServiceURL = identity.Url();
  TTessarindProcess server(setup);

  std::vector<TPendingCall> calls;
  for (int i = 0; i < cThreads; ++i) calls.emplace_back(server.Port());
  for (int i = 0; i < 600 && identity.Calls() < cThreads; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(identity.Calls(), cThreads) << "the workers did not reach the identity service";
  for (int i = cThreads; i < cCallers; ++i) calls.emplace_back(server.Port());

  // Beyond the workers and the queue: refused at once.
  int refused = 0;
  for (TPendingCall& call : calls) {
    if (!call.Answered(3000 / cCallers)) continue;
    std::optional<TRawResponse> reply = call.Reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->Status, 503);
    EXPECT_EQ(reply->Header("Retry-After"), "5");
    EXPECT_EQ(reply->Body, "The server is busy: every worker is taken. Try again shortly.\n");
    ++refused;
  }
  EXPECT_EQ(refused, cCallers - cThreads - cQueue);

  const auto [status, seconds] = TimedConnectionTest(server.Port());
  EXPECT_EQ(status, 200);
  EXPECT_LT(seconds, 5.0) << "the connection test waited for a worker";
  EXPECT_EQ(identity.Calls(), cThreads);  // the queued calls are still waiting
  // The metrics answer too (beside the workers) and show the jam as it is.
  std::optional<TRawResponse> metrics = Get(server.Port(), "/tessarin?cls=metrics");
  ASSERT_TRUE(metrics.has_value());
  ASSERT_EQ(metrics->Status, 200) << metrics->Body;
  for (const auto& [sample, expected] : std::vector<std::pair<std::string, int>>{
           {"tessarind_worker_queue_length", cQueue},
           {"tessarind_requests_in_flight", cThreads + cQueue + 1},  // the scrape itself as well
           {"tessarind_refusals_total{kind=\"workers\"}", cCallers - cThreads - cQueue},
           {"tessarind_refusals_total{kind=\"connections\"}", 0},
           {"tessarind_worker_threads", cThreads}})
    EXPECT_NE(metrics->Body.find("\n" + sample + " " + std::to_string(expected) + "\n"), std::string::npos)
        << sample << "\n" << metrics->Body;

  identity.Release();
  int served = 0;
  for (TPendingCall& call : calls) {
    if (!call.Answered(30000)) continue;
    std::optional<TRawResponse> reply = call.Reply();
    if (reply && reply->Status == 200 && reply->Body.find("__jsonerror__") != std::string::npos) ++served;
  }
  EXPECT_EQ(served, cThreads + cQueue);
  std::optional<TRawResponse> after = Post(server.Port(), cJsonTarget, "application/json", "{}");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->Status, 200);
  EXPECT_EQ(after->Body, "{}");
  const std::string log = server.ErrorOutput();
  EXPECT_NE(log.find("every worker is busy and the queue is full"), std::string::npos) << log;
}

// ---- bodies

// The host hands the library the head and the first part of the body; the library refuses a
// post over its kind's limit before the client has sent more than that.
TEST(TessarindLimits, APostOverItsKindsLimitIsRefusedBeforeItsBodyIsSent) {
  TTessarindProcess server(WithArguments({"--max-body", "300000000", "--body-memory", "300000000"}));
  TRawHttpConnection connection(server.Port());
  constexpr uint64_t cDeclared = 200ull << 20;  // twice the service's post limit
  ASSERT_TRUE(connection.Send(PostHead(cJsonTarget, "application/json", ContentLength(cDeclared)) +
                              std::string(65536, ' ')));
  std::optional<TRawResponse> reply = connection.ReadResponse();
  ASSERT_TRUE(reply.has_value()) << "no reply while the body was still to come";
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Body.rfind("{\"__jsonerror__\":\"Http Error 413 - Request too large\", ", 0), 0u) << reply->Body;
  EXPECT_EQ(reply->Header("Connection"), "close");  // the rest of the body is not read
  EXPECT_TRUE(connection.WaitForClose());
}

// Bodies beyond the preload come to the library through read-client, declared or chunked; the
// library parses them only when it got every byte (the broken ones fail at their last byte).
TEST(TessarindLimits, BodiesBeyondThePreloadReachTheLibraryWhole) {
  TTessarindProcess server(TTessarindProcess::TSetup{});
  const std::string soapReplyStart = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
  struct TCase {
    const char* Name;
    std::string Target, ContentType, Body;
    bool Chunked;
    std::string Expected;  // the reply body starts so
  };
  const TCase cases[] = {
      {"json, declared", cJsonTarget, "application/json", DummyJsonCall(1000000, true), false, "{}"},
      {"json, chunked", cJsonTarget, "application/json", DummyJsonCall(1000000, true), true, "{}"},
      {"json, declared, last byte broken", cJsonTarget, "application/json", DummyJsonCall(1000000, false), false,
       "{\"__jsonerror__\":"},
      {"json, chunked, last byte broken", cJsonTarget, "application/json", DummyJsonCall(1000000, false), true,
       "{\"__jsonerror__\":"},
      {"json, chunked, short", cJsonTarget, "application/json", DummyJsonCall(1000, true), true, "{}"},
      {"soap, declared", "/tessarin?cls=soap", "text/xml", DummySoapCall(1000000), false, soapReplyStart},
      {"soap, chunked", "/tessarin?cls=soap", "text/xml", DummySoapCall(1000000), true, soapReplyStart},
  };
  for (const TCase& c : cases) {
    TRawHttpConnection connection(server.Port());
    const std::string framing = c.Chunked ? "Transfer-Encoding: chunked\r\n" : ContentLength(c.Body.size());
    ASSERT_TRUE(connection.Send(PostHead(c.Target, c.ContentType, framing) +
                                (c.Chunked ? ChunkedEncoding(c.Body, 100000) : c.Body)))
        << c.Name;
    std::optional<TRawResponse> reply = connection.ReadResponse();
    ASSERT_TRUE(reply.has_value()) << c.Name;
    EXPECT_EQ(reply->Status, 200) << c.Name;
    EXPECT_EQ(reply->Body.rfind(c.Expected, 0), 0u) << c.Name << ": " << reply->Body.substr(0, 300);
    if (c.Target.find("soap") != std::string::npos) {
      EXPECT_NE(reply->Body.find("<DummyWebMethodResponse />"), std::string::npos) << c.Name << ": " << reply->Body;
    }
    // The body was read to its end: the connection stays for the next request.
    EXPECT_EQ(reply->Header("Connection"), "") << c.Name;
    ASSERT_TRUE(connection.Send("GET /tessarin?cls=test HTTP/1.1\r\nHost: a\r\n\r\n")) << c.Name;
    std::optional<TRawResponse> next = connection.ReadResponse();
    ASSERT_TRUE(next.has_value()) << c.Name;
    EXPECT_EQ(next->Status, 200) << c.Name;
  }
}

// Large bodies in flight share one memory budget: while it is spent, a further large post is
// refused at once with 503; small posts and, once the budget is free again, large ones pass.
TEST(TessarindLimits, LargePostsBeyondTheBodyMemoryBudgetAreRefusedWhileItIsSpent) {
  constexpr size_t cLarge = 1000000;
  TTessarindProcess server(WithArguments({"--body-memory", "1500000"}));
  const std::string large = DummyJsonCall(cLarge, true);

  // The first large post is in the library, which waits for the rest of its body; what it sent
  // (900000 bytes) is its share, so a second one does not fit beside it.
  THeldBody first = HoldBodyUntilAProbeIsRefused(server.Port(), large, 900000, cLarge);
  ASSERT_TRUE(first.Holder) << server.ErrorOutput();
  const std::optional<TRawResponse>& refused = first.Refused;
  EXPECT_EQ(refused->Header("Retry-After"), "5");
  EXPECT_EQ(refused->Body, "The server is busy: too many large request bodies are in flight. Try again shortly.\n");

  std::optional<TRawResponse> small = Post(server.Port(), cJsonTarget, "application/json", DummyJsonCall(1000, true));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->Body, "{}");

  ASSERT_TRUE(first.Holder->Send(large.substr(900000)));
  std::optional<TRawResponse> firstReply = first.Holder->ReadResponse();
  ASSERT_TRUE(firstReply.has_value());
  EXPECT_EQ(firstReply->Body, "{}");
  std::optional<TRawResponse> again = Post(server.Port(), cJsonTarget, "application/json", large);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Body, "{}");
  EXPECT_NE(server.ErrorOutput().find("the body memory budget (--body-memory) is spent"), std::string::npos)
      << server.ErrorOutput();
}

// Large posts at once, far more than the budget holds together (each one alone fits): those that
// find it spent are refused part-way, and tessarind's peak memory stays within a small multiple
// of the budget. Formerly the library took each body's whole declared length before its bytes
// came and then parsed the part that came of a refused one: 8 posts of 104 MB with the default
// budget (256 MiB) peaked about 2 GiB above the start.
TEST(TessarindLimits, ConcurrentLargePostsKeepThePeakMemoryNearTheBudget) {
  constexpr uint64_t cBudget = 32000000;
  constexpr size_t cPosts = 8, cPostSize = 24000000;
  TTessarindProcess server(WithArguments({"--body-memory", std::to_string(cBudget)}));
  ASSERT_TRUE(Get(server.Port(), "/tessarin?cls=test").has_value());
  const long startKiB = ProcessKiB(server.Pid(), "VmRSS");
  ASSERT_GT(startKiB, 0);

  const std::string body = DummyJsonCall(cPostSize, true);
  std::vector<std::optional<TRawResponse>> replies(cPosts);
  std::vector<std::thread> posts;
  for (size_t i = 0; i < cPosts; ++i)
    posts.emplace_back([&, i] { replies[i] = Post(server.Port(), cJsonTarget, "application/json", body); });
  for (std::thread& post : posts) post.join();
  const long peakKiB = ProcessKiB(server.Pid(), "VmHWM");

  size_t refused = 0;
  for (size_t i = 0; i < cPosts; ++i) {
    if (!replies[i]) continue;  // refused while its body was still being sent: the send failed
    if (replies[i]->Status == 200) {
      EXPECT_EQ(replies[i]->Body, "{}") << "post " << i;
    } else {
      EXPECT_EQ(replies[i]->Status, 503) << "post " << i;
      ++refused;
    }
  }
  EXPECT_GT(refused, 0u);
  if (cMemoryFiguresHold) {
    EXPECT_LT((peakKiB - startKiB) * 1024, static_cast<long>(4 * cBudget))
        << "peak " << peakKiB << " KiB, start " << startKiB << " KiB";
  }

  std::optional<TRawResponse> alone = Post(server.Port(), cJsonTarget, "application/json", body);
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->Body, "{}");
}

// Heads that declare large bodies and then send nothing more hold nothing of the budget: three
// idle connections that together declare the whole of it do not keep another client's large
// posts out.
TEST(TessarindLimits, IdleConnectionsThatDeclareLargeBodiesHoldNoneOfTheBodyMemory) {
  TTessarindProcess server(WithArguments({"--body-memory", "300000000"}));
  constexpr uint64_t cDeclared = 100000000;
  std::vector<std::unique_ptr<TRawHttpConnection>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<TRawHttpConnection>(server.Port()));
    ASSERT_TRUE(idle.back()->Send(PostHead(cJsonTarget, "application/json", ContentLength(cDeclared)) + "{"));
  }
  for (int i = 0; i < 3; ++i) {  // a large post, more than once while the three wait
    std::optional<TRawResponse> reply = Post(server.Port(), cJsonTarget, "application/json", DummyJsonCall(1000000, true));
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->Status, 200) << i;
    EXPECT_EQ(reply->Body, "{}") << i;
  }
  EXPECT_EQ(server.ErrorOutput().find("the body memory budget (--body-memory) is spent"), std::string::npos)
      << server.ErrorOutput();
}
