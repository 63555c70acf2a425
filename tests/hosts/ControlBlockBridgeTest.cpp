// The control block tessarind builds for each request, seen from the library's side: server
// variables, the body through the block and read-client, and the reply the library sends back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ControlBlockBridge.h"
#include "hosting/ExtensionControlBlock.h"

namespace {

// The library under test: the body of EntryProc, set by each case.
std::function<uint32_t(TExtensionControlBlock&)> gLibrary;

// Treats the context handed to the entry procedure as the request's control block and passes it to
// whatever body the current case last put in gLibrary.
uint32_t FakeEntryProc(void* AContext) { return gLibrary(*static_cast<TExtensionControlBlock*>(AContext)); }

std::string Variable(TExtensionControlBlock& AECB, const char* AName) {
  char buffer[256];
  uint32_t size = sizeof buffer;
  if (AECB.GetServerVariable(AECB.ConnectionID, AName, buffer, &size) == 0) return "<none>";
  return std::string(buffer, size - 1);
}

// The status goes in the buffer argument and the header lines in the data-type argument. The
// const_casts only meet the block's non-const signature. The result is nonzero when the header was
// taken.
int SendHeader(TExtensionControlBlock& AECB, const char* AStatus, const char* AHeaders) {
  return AECB.ServerSupportFunction(AECB.ConnectionID, cSupportSendResponseHeader, const_cast<char*>(AStatus),
                                    nullptr, const_cast<char*>(AHeaders));
}

// The count goes by pointer as the block's interface asks. Its result and the count it leaves are
// ignored here; the cases check the finished reply instead.
void Write(TExtensionControlBlock& AECB, std::string_view ABytes) {
  uint32_t count = static_cast<uint32_t>(ABytes.size());
  AECB.WriteClient(AECB.ConnectionID, ABytes.data(), &count, 0);
}

THostRequest SampleRequest() {
  THostRequest request;
  request.Method = "POST";
  // The escape stays as it is: URL gets only the path before "?" and QUERY_STRING the rest, "%20y"
  // included.
  request.Target = "/tessarin?cls=json&x=%20y";
  request.Headers = {{"Host", "127.0.0.1:8080"},
                     {"Content-Type", "application/json"},
                     {"Content-Length", "4"},
                     {"Accept-Encoding", "gzip"},
                     {"X-Forwarded-Proto", "https"},
                     {"Cookie", "a=1"},
                     {"Cookie", "b=2"}};
  request.BodyPresent = true;
  request.Body = "{}{}";
  request.RemoteAddress = "127.0.0.1";
  request.ServerPort = 8080;
  return request;
}

}  // namespace

// Header names become upper case with hyphens turned into underscores. Each gets an HTTP_ prefix
// except Content-Length and Content-Type, and the header's own case does not matter
// ("content-type" gives CONTENT_TYPE).
TEST(ControlBlockBridge, ServerVariableNamesFollowTheHostSpelling) {
  const std::pair<const char*, const char*> cases[] = {
      {"Host", "HTTP_HOST"},           {"Content-Length", "CONTENT_LENGTH"},
      {"content-type", "CONTENT_TYPE"}, {"Accept-Encoding", "HTTP_ACCEPT_ENCODING"},
      {"X-Forwarded-Proto", "HTTP_X_FORWARDED_PROTO"}, {"If-Modified-Since", "HTTP_IF_MODIFIED_SINCE"},
  };
  for (const auto& [header, variable] : cases) EXPECT_EQ(ServerVariableName(header), variable) << header;
}

TEST(ControlBlockBridge, TheLibrarySeesTheRequestAsServerVariablesAndBlockFields) {
  std::map<std::string, std::string> seen;
  std::string method, query, contentType;
  // "http_host" shows that lookup ignores case, "HTTP_CONTENT_LENGTH" that the length exists only
  // under its unprefixed name, and "NO_SUCH" that unknown names are refused.
  gLibrary = [&](TExtensionControlBlock& AECB) {
    for (const char* name : {"URL", "QUERY_STRING", "REQUEST_METHOD", "CONTENT_LENGTH", "CONTENT_TYPE", "HTTP_HOST",
                             "HTTP_ACCEPT_ENCODING", "HTTP_X_FORWARDED_PROTO", "HTTP_COOKIE", "REMOTE_ADDR",
                             "SERVER_PORT", "SERVER_PROTOCOL", "HTTPS", "http_host", "HTTP_CONTENT_LENGTH", "NO_SUCH"})
      seen[name] = Variable(AECB, name);
    method = AECB.Method;
    query = AECB.QueryString;
    contentType = AECB.ContentType;
    // Sending a header gives the request a reply. A library that sends nothing gets a 500 instead
    // (see ALibraryThatSendsNothingGivesAServerError).
    return SendHeader(AECB, "200 OK", "") ? cStatusSuccess : 0u;
  };
  RunThroughEntryProc(&FakeEntryProc, SampleRequest());
  // HTTPS reads "off" even though X-Forwarded-Proto says https, so that header does not turn it
  // on. SERVER_PROTOCOL is HTTP/1.1 whatever the request held.
  const std::map<std::string, std::string> expected = {
      {"URL", "/tessarin"}, {"QUERY_STRING", "cls=json&x=%20y"}, {"REQUEST_METHOD", "POST"},
      {"CONTENT_LENGTH", "4"}, {"CONTENT_TYPE", "application/json"}, {"HTTP_HOST", "127.0.0.1:8080"},
      {"HTTP_ACCEPT_ENCODING", "gzip"}, {"HTTP_X_FORWARDED_PROTO", "https"}, {"HTTP_COOKIE", "a=1, b=2"},
      {"REMOTE_ADDR", "127.0.0.1"}, {"SERVER_PORT", "8080"}, {"SERVER_PROTOCOL", "HTTP/1.1"}, {"HTTPS", "off"},
      {"http_host", "127.0.0.1:8080"}, {"HTTP_CONTENT_LENGTH", "<none>"}, {"NO_SUCH", "<none>"},
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(query, "cls=json&x=%20y");
  EXPECT_EQ(contentType, "application/json");
}

TEST(ControlBlockBridge, AVariableLargerThanTheBufferIsRefusedWithItsSize) {
  uint32_t size = 4;
  int result = -1;
  gLibrary = [&](TExtensionControlBlock& AECB) {
    char small[4];
    // "/tessarin" needs 10 bytes with its NUL, so the 4-byte buffer is refused with 0 and size is
    // set to 10. This lets the library retry with a buffer large enough.
    result = AECB.GetServerVariable(AECB.ConnectionID, "URL", small, &size);
    return cStatusSuccess;
  };
  RunThroughEntryProc(&FakeEntryProc, SampleRequest());
  EXPECT_EQ(result, 0);
  EXPECT_EQ(size, std::strlen("/tessarin") + 1);
}

TEST(ControlBlockBridge, TheBodyComesFirstFromTheBlockThenFromReadClient) {
  THostRequest request = SampleRequest();
  request.Body.clear();
  // Numbers "0,1,2,..." until the body reaches at least 100000 bytes, far more than the block
  // preloads, so the rest must come through ReadClient.
  for (int i = 0; request.Body.size() < 100000; ++i) request.Body += std::to_string(i) + ",";
  std::string read;
  uint32_t total = 0, available = 0;
  int lastResult = 0;
  gLibrary = [&](TExtensionControlBlock& AECB) {
    total = AECB.TotalBytes;
    available = AECB.AvailableBytes;
    // Data holds only AvailableBytes of the body, and the case expects that to be
    // cPreloadedBodyBytes.
    read.assign(reinterpret_cast<const char*>(AECB.Data), AECB.AvailableBytes);
    char chunk[1000];
    for (;;) {
      uint32_t count = sizeof chunk;
      lastResult = AECB.ReadClient(AECB.ConnectionID, chunk, &count);
      if (!lastResult || count == 0) break;  // the end: success with nothing read
      read.append(chunk, count);
    }
    return cStatusSuccess;
  };
  RunThroughEntryProc(&FakeEntryProc, request);
  EXPECT_EQ(total, request.Body.size());
  EXPECT_EQ(available, cPreloadedBodyBytes);
  EXPECT_EQ(read, request.Body);
  // The end of the body is a successful read of zero bytes, not a failure.
  EXPECT_EQ(lastResult, 1);
}

namespace {

// The library's way of reading a body: the block's bytes, then read-client until the total is
// there, a call fails or brings nothing.
struct TReadBody {
  // LastResult stays -1 when the block already held the whole body and ReadClient was never
  // called.
  std::string Read;
  uint32_t Total = 0, Available = 0;
  int LastResult = -1;
  std::string ContentLength;

  void operator()(TExtensionControlBlock& AECB) {
    Total = AECB.TotalBytes;
    Available = AECB.AvailableBytes;
    // CONTENT_LENGTH is read for comparison with TotalBytes: the next case expects both to give
    // the body's real size, not the sample's "4".
    ContentLength = Variable(AECB, "CONTENT_LENGTH");
    Read.assign(reinterpret_cast<const char*>(AECB.Data), AECB.AvailableBytes);
    // The buffer holds the whole total, so any count asked fits. Each call asks exactly for the
    // bytes still missing, so the library never asks past the body's end.
    std::string buffer(Total, '\0');
    while (Read.size() < Total) {
      uint32_t count = static_cast<uint32_t>(Total - Read.size());
      LastResult = AECB.ReadClient(AECB.ConnectionID, buffer.data(), &count);
      if (!LastResult || count == 0) break;
      Read.append(buffer.data(), count);
    }
  }
};

}  // namespace

// The server holds the first part of a long body; the rest comes from the connection through
// the request's reader, as far as the library asks and never beyond the body's end.
TEST(ControlBlockBridge, TheUnreadRestOfTheBodyIsPulledThroughTheServersReader) {
  std::string whole;
  // At least 200000 bytes in all. The request holds the first 50000 as Body and declares the rest
  // as UnreadBodyBytes, so TotalBytes must be their sum.
  for (int i = 0; whole.size() < 200000; ++i) whole += std::to_string(i) + ",";
  THostRequest request = SampleRequest();
  request.Body = whole.substr(0, 50000);
  request.UnreadBodyBytes = whole.size() - 50000;
  size_t served = 50000, overAsked = 0, calls = 0;
  request.ReadBody = [&](char* ABuffer, size_t ASize) {
    ++calls;
    if (ASize > whole.size() - served) ++overAsked;
    // At most 7000 bytes a call, like a network read, so the bridge needs several calls (calls >
    // 1). overAsked counts any call that asks for more than remains.
    const size_t count = std::min<size_t>({ASize, 7000, whole.size() - served});  // what the network brought
    std::memcpy(ABuffer, whole.data() + served, count);
    served += count;
    return count;
  };
  TReadBody library;
  gLibrary = [&](TExtensionControlBlock& AECB) {
    library(AECB);
    // Once the whole body is read, a further read succeeds with a count of 0 instead of failing.
    uint32_t count = 100;  // past the end: success with nothing
    char rest[100];
    EXPECT_EQ(AECB.ReadClient(AECB.ConnectionID, rest, &count), 1);
    EXPECT_EQ(count, 0u);
    return cStatusSuccess;
  };
  RunThroughEntryProc(&FakeEntryProc, request);
  EXPECT_EQ(library.Total, whole.size());
  EXPECT_EQ(library.ContentLength, std::to_string(whole.size()));
  EXPECT_EQ(library.Available, cPreloadedBodyBytes);
  EXPECT_EQ(library.Read, whole);
  EXPECT_EQ(overAsked, 0u);
  EXPECT_GT(calls, 1u);
}

// A client that stops sending (or misses the body's deadline) ends the body with a failed
// read; the server's reader is not asked again.
TEST(ControlBlockBridge, AFailingReaderEndsTheBodyWithAFailedRead) {
  THostRequest request = SampleRequest();
  // 60000 bytes held plus 40000 unread make a total of 100000.
  request.Body = std::string(60000, 'a');
  request.UnreadBodyBytes = 40000;
  int calls = 0;
  // Brings 1000 'b' bytes once, then 0. The case expects a 0 from the reader to fail the read
  // rather than end the body.
  request.ReadBody = [&](char* ABuffer, size_t ASize) -> size_t {
    if (++calls > 1) return 0;
    std::memset(ABuffer, 'b', std::min<size_t>(ASize, 1000));
    return std::min<size_t>(ASize, 1000);
  };
  TReadBody library;
  int again = -1;
  gLibrary = [&](TExtensionControlBlock& AECB) {
    library(AECB);
    char more[10];
    uint32_t count = sizeof more;
    again = AECB.ReadClient(AECB.ConnectionID, more, &count);
    return cStatusSuccess;
  };
  RunThroughEntryProc(&FakeEntryProc, request);
  EXPECT_EQ(library.Total, 100000u);
  // Every 'a' comes before the 'b's: the whole held part is served before the reader is asked.
  EXPECT_EQ(library.Read, std::string(60000, 'a') + std::string(1000, 'b'));
  EXPECT_EQ(library.LastResult, 0);
  EXPECT_EQ(again, 0);
  // The extra read after the failure also fails and does not reach the reader, so the reader is
  // called exactly twice.
  EXPECT_EQ(calls, 2);
}

TEST(ControlBlockBridge, ConnectionTestsAreKnownAsTheLibraryReadsTheQuery) {
  // The name and value are matched case-insensitively, and only the first cls counts. An empty
  // piece ("&&") stops the reading, escapes are not decoded, a v2url piece before cls keeps the
  // request from counting, and a path without "?" never matches.
  const std::pair<const char*, bool> cases[] = {
      {"/tessarin?cls=test", true},
      {"/tessarin?x=1&CLS=Test&y=2", true},
      {"/?cls=test&cls=json", true},     // the first one counts
      {"/?cls=json&cls=test", false},
      {"/tessarin?cls=testx", false},
      {"/tessarin?cls", false},
      {"/tessarin?clsx=test", false},
      {"/tessarin?x=1&&cls=test", false},  // the library stops at an empty piece
      {"/tessarin?cls=t%65st", false},     // escapes: not taken
      {"/tessarin?v2url=1&cls=test", false},
      {"/tessarin/cls=test", false},
      {"/tessarin?", false},
  };
  for (const auto& [target, expected] : cases) EXPECT_EQ(IsConnectionTest(target), expected) << target;
  // The metrics (served beside the workers, as the connection tests) by the same reading.
  const std::pair<const char*, bool> metrics[] = {
      {"/tessarin?cls=metrics", true},    {"/tessarin?CLS=Metrics", true}, {"/?cls=json&cls=metrics", false},
      {"/tessarin?cls=metricsx", false},  {"/tessarin?cls=metric%73", false},
  };
  // Metrics requests are recognised by the same reading of the query, yet a metrics request is
  // never a connection test.
  for (const auto& [target, expected] : metrics) {
    EXPECT_EQ(NamesRequestClass(target, "metrics"), expected) << target;
    EXPECT_FALSE(IsConnectionTest(target)) << target;
  }
}

TEST(ControlBlockBridge, TheReplyIsTheSentStatusAndHeadersAndEveryWrittenByte) {
  gLibrary = [](TExtensionControlBlock& AECB) {
    // The header text also holds a line with no colon, a value with a bare CR inside, and a value
    // with spaces around it.
    Write(AECB, "<html>");  // before the headers: kept, in order
    SendHeader(AECB, "404 Not Found",
               "Content-Type: text/html\r\nContent-Length: 999\r\nno colon here\r\nSet-Cookie: a=1\r\n"
               "Set-Cookie: b=2\r\nConnection: close\r\nX-Bad: a\rb\r\nCache-Control:  no-store ");
    Write(AECB, "</html>");
    return cStatusSuccess;
  };
  // The library's Content-Length (999) and Connection headers are not passed on. The line without
  // a colon and the header with a bare CR are dropped, " no-store " is trimmed, and both
  // Set-Cookie headers keep their order.
  THostResponse reply = RunThroughEntryProc(&FakeEntryProc, SampleRequest());
  EXPECT_EQ(reply.StatusCode, 404u);
  EXPECT_EQ(reply.Reason, "Not Found");
  const THeaderList expected = {
      {"Content-Type", "text/html"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"Cache-Control", "no-store"}};
  EXPECT_EQ(reply.Headers, expected);
  EXPECT_EQ(reply.Body, "<html></html>");
}

TEST(ControlBlockBridge, StatusTexts) {
  struct TCase {
    const char* Text;
    bool Valid;
    unsigned Code;
    const char* Reason;
  };
  // A code needs exactly three digits, and 1xx codes are refused. A missing reason gives an empty
  // one, and all words after the code form the reason. CR or LF in the text, and an empty text,
  // are refused.
  const TCase cases[] = {
      {"200 OK", true, 200, "OK"},     {"302 Moved Temporarily", true, 302, "Moved Temporarily"},
      {"500", true, 500, ""},          {"200 OK extra words", true, 200, "OK extra words"},
      {"100 Continue", false, 0, ""},  {"20 OK", false, 0, ""},
      {"abc OK", false, 0, ""},        {"2000 OK", false, 0, ""},
      {"200 O\r\nK", false, 0, ""},    {"", false, 0, ""},
  };
  for (const TCase& c : cases) {
    unsigned code = 0;
    std::string reason;
    EXPECT_EQ(ParseStatusText(c.Text, code, reason), c.Valid) << c.Text;
    if (c.Valid) {
      EXPECT_EQ(code, c.Code) << c.Text;
      EXPECT_EQ(reason, c.Reason) << c.Text;
    }
  }
}

TEST(ControlBlockBridge, ALibraryThatSendsNothingGivesAServerError) {
  // A library that fails (0) and one that succeeds without sending anything both get a 500.
  for (uint32_t result : {uint32_t{0}, uint32_t{cStatusSuccess}}) {
    gLibrary = [result](TExtensionControlBlock&) { return result; };
    EXPECT_EQ(RunThroughEntryProc(&FakeEntryProc, SampleRequest()).StatusCode, 500u) << result;
  }
}

TEST(ControlBlockBridge, ABodyWithoutHeadersGoesOutWithTheBlocksStatus) {
  gLibrary = [](TExtensionControlBlock& AECB) {
    // With a written body but no header sent, the code set in the block's HttpStatusCode is used,
    // and the reply carries no headers.
    AECB.HttpStatusCode = 201;
    Write(AECB, "made");
    return cStatusSuccess;
  };
  THostResponse reply = RunThroughEntryProc(&FakeEntryProc, SampleRequest());
  EXPECT_EQ(reply.StatusCode, 201u);
  EXPECT_EQ(reply.Body, "made");
  EXPECT_TRUE(reply.Headers.empty());
}

// The library asks whether the client still waits (to end its calls to other services once it
// does not): the server's answer as it is at the moment of asking; a request without an answer
// of the server's counts as waited for; a buffer too small is refused.
TEST(ControlBlockBridge, TheLibraryAsksWhetherTheClientStillWaits) {
  bool waiting = true;
  THostRequest request = SampleRequest();
  // The server's answer is read each time the library asks, so flipping waiting between asks
  // changes what comes back.
  request.CallerWaiting = [&waiting] { return waiting; };
  std::vector<int32_t> answers;
  gLibrary = [&answers, &waiting](TExtensionControlBlock& AECB) {
    for (const bool now : {true, false}) {
      waiting = now;
      int32_t connected = -1;
      uint32_t size = sizeof connected;
      EXPECT_EQ(AECB.ServerSupportFunction(AECB.ConnectionID, cSupportIsConnected, &connected, &size, nullptr), 1);
      answers.push_back(connected);
    }
    // A 2-byte buffer is smaller than the 4-byte answer, so the call is refused and the buffer is
    // left as it was.
    int16_t tooSmall = -1;
    uint32_t size = sizeof tooSmall;
    EXPECT_EQ(AECB.ServerSupportFunction(AECB.ConnectionID, cSupportIsConnected, &tooSmall, &size, nullptr), 0);
    EXPECT_EQ(tooSmall, -1);
    // A written byte gives the request a reply, so this case does not end in the server error.
    Write(AECB, "x");
    return cStatusSuccess;
  };
  RunThroughEntryProc(&FakeEntryProc, request);
  EXPECT_EQ(answers, (std::vector<int32_t>{1, 0}));

  answers.clear();
  // Without CallerWaiting the server has no answer, and the caller counts as still waiting (1).
  request.CallerWaiting = nullptr;
  gLibrary = [&answers](TExtensionControlBlock& AECB) {
    int32_t connected = -1;
    uint32_t size = sizeof connected;
    AECB.ServerSupportFunction(AECB.ConnectionID, cSupportIsConnected, &connected, &size, nullptr);
    answers.push_back(connected);
    Write(AECB, "x");
    return cStatusSuccess;
  };
  RunThroughEntryProc(&FakeEntryProc, request);
  EXPECT_EQ(answers, std::vector<int32_t>{1});
}
