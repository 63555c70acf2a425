// The Apache adapter over a request record of Apache's own type, with Apache's and APR's
// functions faked through the adapter's symbol source (FakeApacheRequest.h): headers, body,
// server variables, the record's fields, and how the entry points are found.
#include "hosting/SystemServerImpApache2.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "catalog/SystemCatalog.h"
#include "hosting/FakeApacheRequest.h"

namespace {

class ApacheAdapter : public ::testing::Test {
 protected:
  TFakeApacheScope fFakes;
  TFakeApacheRequest fRequest;
};

TEST_F(ApacheAdapter, EachSetCookieArrivesSeparatelyAndTheContentTypeLowerCased) {
  TApache2ServerImplementation adapter(fRequest.Record());
  EXPECT_EQ(fRequest.ContentType(), "text/html");  // until the response says otherwise
  adapter.SetProperty_StatusCode(404);
  adapter.SetProperty_LogData("kept by the adapter");
  adapter.SendHeaders({"Content-Type: Text/XML; Charset=UTF-8", "Set-Cookie: a=1; Path=/", "Set-Cookie: b=2",
                       "X-Note: one", "x-note: two", "Content-Length: 10", "Content-Length: 12",
                       "Transfer-Encoding: identity", "Cache-Control: no-store", "a line without a colon"});
  EXPECT_EQ(fRequest.Record().status, 404);
  EXPECT_EQ(fRequest.StatusLine(), "404 Not Found");
  EXPECT_EQ(fRequest.ContentType(), "text/xml; charset=utf-8");
  EXPECT_EQ(fRequest.ErrHeadersOut.All("Set-Cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  EXPECT_EQ(fRequest.ErrHeadersOut.All("X-Note"), (std::vector<std::string>{"one, two"}));
  EXPECT_EQ(fRequest.ErrHeadersOut.All("Cache-Control"), (std::vector<std::string>{"no-store"}));
  EXPECT_EQ(fRequest.HeadersOut.All("Content-Length"), (std::vector<std::string>{"12"}));
  EXPECT_EQ(fRequest.HeadersOut.All("Transfer-Encoding"), (std::vector<std::string>{"identity"}));
  EXPECT_TRUE(fRequest.ErrHeadersOut.All("Content-Type").empty());
  EXPECT_EQ(fRequest.HeadersOut.Entries.size() + fRequest.ErrHeadersOut.Entries.size(), 6u);
  EXPECT_EQ(adapter.GetProperty_LogData(), "kept by the adapter");
}

TEST_F(ApacheAdapter, AFiveByteBodyGivesSixBytesEndingInZero) {
  fRequest.SetBody("hello", false, 2);
  TApache2ServerImplementation adapter(fRequest.Record());
  ASSERT_EQ(adapter.GetProperty_BufferSize(), 6u);
  const uint8_t* buffer = adapter.GetProperty_Buffer();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(std::memcmp(buffer, "hello", 5), 0);
  EXPECT_EQ(buffer[5], 0);
  EXPECT_EQ(adapter.GetAsText(), "hello");
  EXPECT_EQ(fRequest.SetupPolicy, REQUEST_CHUNKED_DECHUNK);
  // Read once: later accesses do not ask Apache again.
  const int reads = fRequest.Reads;
  EXPECT_EQ(adapter.GetProperty_BufferSize(), 6u);
  EXPECT_EQ(fRequest.Reads, reads);
}

TEST_F(ApacheAdapter, BodiesThatAreAbsentShortFailedOrChunked) {
  using namespace std::string_literals;
  struct TCase {
    const char* Name;
    std::string Body;
    bool Chunked, HasBody, FailReads;
    std::string DeclaredLength;  // replaces the declared length when set
    uint32_t Size;               // with the terminating zero
    std::string Text;
  };
  const TCase cases[] = {
      {"no body", "", false, false, false, "", 0, ""},
      {"a read fails", "hello", false, true, true, "", 0, ""},
      {"the client sends less than declared", "abc", false, true, false, "5", 4, "abc"},
      {"a declared length that is not a number", "abc", false, true, false, "x", 1, ""},
      {"chunked", std::string(200000, 'c'), true, true, false, "", 200001, std::string(200000, 'c')},
      {"chunked and empty", "", true, true, false, "", 1, ""},
      {"UTF-16LE, whose zero bytes are text", "\xFF\xFE<\0R\0/\0>\0"s, false, true, false, "", 11,
       "\xFF\xFE<\0R\0/\0>\0"s},
      {"UTF-16BE", "\xFE\xFF\0<\0R\0/\0>"s, false, true, false, "", 11, "\xFE\xFF\0<\0R\0/\0>"s},
  };
  for (const TCase& c : cases) {
    TFakeApacheRequest request;
    request.SetBody(c.Body, c.Chunked, 1000);
    request.HasBody = c.HasBody;
    request.FailReads = c.FailReads;
    if (!c.DeclaredLength.empty()) request.HeadersIn.Entries.back().second = c.DeclaredLength;
    TApache2ServerImplementation adapter(request.Record());
    EXPECT_EQ(adapter.GetProperty_BufferSize(), c.Size) << c.Name;
    EXPECT_EQ(adapter.GetProperty_Buffer() == nullptr, c.Size == 0) << c.Name;
    EXPECT_EQ(adapter.GetAsText(), c.Text) << c.Name;
    if (c.Chunked) {
      // The post limits measure it by the length read.
      EXPECT_EQ(adapter.GetFieldByName("CONTENT_LENGTH"), std::to_string(c.Body.size())) << c.Name;
    }
  }
}

// A chunked body stops being read once its size reaches the post limit of the request's type
// (here the default of 1 MiB): the length the limit check sees refuses it, and the rest of a
// body of any size is never read.
TEST_F(ApacheAdapter, AChunkedBodyIsReadNoFurtherThanItsPostLimit) {
  ASSERT_FALSE(Catalog().PostLimits.CanAccept("jpxy", 1048576));
  fRequest.SetQuery("cls=jpxy");
  fRequest.SetBody(std::string(3 << 20, 'x'), true);
  TApache2ServerImplementation adapter(fRequest.Record());
  const int64_t length = std::stoll(adapter.GetFieldByName("CONTENT_LENGTH"));
  EXPECT_GE(length, 1048576);
  EXPECT_LT(length, 1048576 + 65536);
  EXPECT_EQ(static_cast<int64_t>(fRequest.BodyRead), length);
  EXPECT_FALSE(Catalog().PostLimits.CanAccept("jpxy", length));
}

TEST_F(ApacheAdapter, ServerVariablesComeFromTheRecordTheHeadersAndTheEnvironment) {
  fRequest.Record().hostname = "service.example";
  fRequest.HeadersIn.Entries = {{"Content-Type", "application/json"}, {"User-Agent", "probe"},
                                {"Accept-Encoding", "gzip"},          {"X_CUSTOM", "from a header"},
                                {"Server-Port-Secure", "1"}};
  fRequest.Environment.Entries = {{"REMOTE_USER", "ann"}, {"REMOTE_ADDR", "10.1.2.3"}, {"X_CUSTOM", "not this"},
                                  {"CONTENT_TYPE", "not this either"}};
  TApache2ServerImplementation adapter(fRequest.Record());
  const std::pair<const char*, const char*> cases[] = {
      {"SERVER_PORT_SECURE", "0"},
      {"server_port_secure", "0"},
      {"URL", "/tessarin/acl"},
      {"HTTP_HOST", "service.example"},
      {"UNMAPPED_REMOTE_USER", "ann"},
      {"CONTENT_TYPE", "application/json"},
      {"HTTP_USER_AGENT", "probe"},
      {"HTTP_ACCEPT_ENCODING", "gzip"},
      {"X_CUSTOM", "from a header"},
      {"REMOTE_ADDR", "10.1.2.3"},
      {"HTTP_REFERER", ""},
      {"CONTENT_LENGTH", ""},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(adapter.GetFieldByName(name), value) << name;
  EXPECT_EQ(adapter.GetProperty_URL(), "/tessarin/acl");
}

// The client address decides who sees the metrics: a request header of that name never counts.
TEST_F(ApacheAdapter, TheClientAddressComesFromTheRecordNeverFromAHeader) {
  fRequest.HeadersIn.Entries = {{"REMOTE_ADDR", "127.0.0.1"}};
  {
    TApache2ServerImplementation adapter(fRequest.Record());
    EXPECT_EQ(adapter.GetFieldByName("REMOTE_ADDR"), "");
  }
  fRequest.Environment.Entries = {{"REMOTE_ADDR", "10.1.2.3"}};
  char address[] = "192.0.2.7";
  fRequest.Record().useragent_ip = address;
  TApache2ServerImplementation adapter(fRequest.Record());
  EXPECT_EQ(adapter.GetFieldByName("REMOTE_ADDR"), "192.0.2.7");
}

TEST_F(ApacheAdapter, TheRecordsFieldsAndApachesHandlerResults) {
  TApache2ServerImplementation adapter(fRequest.Record());
  EXPECT_EQ(adapter.GetProperty_RequestMethod(), "GET");
  EXPECT_EQ(adapter.GetProperty_PathInfo(), "");
  EXPECT_EQ(adapter.GetProperty_QueryString(), "");
  fRequest.Record().path_info = const_cast<char*>("/extra");
  fRequest.SetQuery("cls=test&x=1");
  EXPECT_EQ(adapter.GetProperty_PathInfo(), "/extra");
  EXPECT_EQ(adapter.GetProperty_QueryString(), "cls=test&x=1");
  EXPECT_EQ(adapter.GetProperty_StatusCode(), 200);

  EXPECT_EQ(static_cast<int>(adapter.NativeRequestResult(rrOK)), OK);
  EXPECT_EQ(static_cast<int>(adapter.NativeRequestResult(rrDone)), DONE);
  EXPECT_EQ(static_cast<int>(adapter.NativeRequestResult(rrError)), DECLINED);
  adapter.NativeResult = 77;
  EXPECT_EQ(adapter.NativeRequestResult(rrUnknown), 77u);
  TRequestResult untouched = rrOK;
  EXPECT_FALSE(adapter.HandlePlugin(TQuappPlugIn{}, untouched));
  EXPECT_TRUE(adapter.WantRedirects());
}

TEST_F(ApacheAdapter, SendDataWritesThroughApacheAndStopsAtAFailedWrite) {
  TApache2ServerImplementation adapter(fRequest.Record());
  adapter.SendData("abc", 3);
  adapter.SendData("", 0);
  EXPECT_EQ(fRequest.Written, "abc");
  EXPECT_EQ(fRequest.Writes, 1);
  fRequest.WriteResult = -1;
  adapter.SendData("def", 3);
  EXPECT_EQ(fRequest.Written, "abc");
}

// Whether the caller is gone is read from the connection's socket (a real socket pair here)
// without taking anything from it: a client that waits, or sent its next request already, is
// there; one that closed its end is gone, and so is a connection Apache marked aborted. Without
// a socket the adapter cannot tell and says the caller is there.
TEST_F(ApacheAdapter, TheCallerIsGoneWhenItsSocketEndedOrTheConnectionAborted) {
  TApache2ServerImplementation adapter(fRequest.Record());
  EXPECT_FALSE(adapter.CallerGone()) << "no socket";
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  fRequest.SocketDescriptor = pair[0];
  EXPECT_FALSE(adapter.CallerGone()) << "waiting, nothing sent";
  ASSERT_EQ(send(pair[1], "G", 1, 0), 1);
  EXPECT_FALSE(adapter.CallerGone()) << "its next request waits";
  EXPECT_FALSE(adapter.CallerGone()) << "the look took nothing";
  char next = 0;
  ASSERT_EQ(recv(pair[0], &next, 1, 0), 1);
  EXPECT_EQ(next, 'G');
  close(pair[1]);
  EXPECT_TRUE(adapter.CallerGone()) << "hung up";
  close(pair[0]);

  fRequest.SocketDescriptor = -1;
  fRequest.Connection()->aborted = 1;
  EXPECT_TRUE(adapter.CallerGone()) << "aborted";
}

// ---- finding the entry points

std::string CreationFailure(request_rec& ARecord) {
  try {
    TApache2ServerImplementation adapter(ARecord);
  } catch (const std::exception& E) {
    return E.what();
  }
  return "<created>";
}

TEST(ApacheEntryPoints, AProcessWithoutThemFailsTheRequestWithTheirName) {
  TFakeApacheRequest request;
  {
    TFakeApacheScope processSymbols(nullptr);  // this test program is no httpd and loads no APR
    EXPECT_EQ(CreationFailure(request.Record()), "Could not load library libapr-1.so.0");
  }
  auto withoutHttpd = std::make_unique<TFakeApacheSymbols>();
  withoutHttpd->MissingLibraries = {"httpd"};
  auto withoutWrite = std::make_unique<TFakeApacheSymbols>();
  withoutWrite->MissingName = "ap_rwrite";
  {
    TFakeApacheScope scope(std::move(withoutHttpd));
    EXPECT_EQ(CreationFailure(request.Record()), "Could not load library httpd");
  }
  {
    TFakeApacheScope scope(std::move(withoutWrite));
    EXPECT_EQ(CreationFailure(request.Record()), "No address defined for ap_rwrite");
    EXPECT_EQ(CreationFailure(request.Record()), "No address defined for ap_rwrite");  // tried again
  }
}

TEST(ApacheEntryPoints, AreLookedUpOncePerProcess) {
  auto symbols = std::make_unique<TFakeApacheSymbols>();
  std::shared_ptr<int> lookups = symbols->Lookups;
  TFakeApacheScope scope(std::move(symbols));
  TFakeApacheRequest first, second;
  TApache2ServerImplementation a(first.Record());
  const int afterFirst = *lookups;
  EXPECT_EQ(afterFirst, 12);
  TApache2ServerImplementation b(second.Record());
  EXPECT_EQ(*lookups, afterFirst);
}

}  // namespace
