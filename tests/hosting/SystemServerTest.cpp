// The request pipeline driven through HttpExtensionProc with an in-memory control block.
#include "hosting/SystemServer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemExceptions.h"
#include "hosting/Exports.h"
#include "hosting/FakeExtensionControlBlock.h"
#include "hosting/HttpResponse.h"
#include "hosting/LibraryContext.h"
#include "hosting/PipelineEnvironment.h"
#include "support/ChildProcess.h"
#include "hosting/CatalogOverride.h"
// Last: Apache's headers define macros (OK, DONE, ...).
#include "hosting/FakeApacheRequest.h"

// The 3000 repeated characters make the body long enough for deflate to shrink it, which the
// compression test checks. Every served body is compared byte for byte against this constant.
static const std::string cBody = std::string(3000, 'x') + " served";

// Server classes live outside an anonymous namespace: their names appear in log texts.
// A server that answers with a fixed text: stands in for the service's servers.
class TTextServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  // Writes the fixed body on every request, so a test that gets cBody back knows the request
  // reached Execute after every earlier check.
  void Execute() override { Response.WriteString(cBody); }
};

// A server whose set-up fails, as a server does with a body it cannot parse.
class TFailingSetupServer : public THttpServer {
 public:
  using THttpServer::THttpServer;

 protected:
  // Raising here, before Execute can run, drives the pipeline through a server that fails while it
  // is being set up. Code 101 and llDebug are handed to RaiseClientError with the message.
  void AfterConstruction() override { RaiseClientError("The request body cannot be parsed", 101, llDebug); }
};

namespace {

// Each test swaps the host context's JSON and SOAP server factories for the two servers above. A
// request with cls=json then answers cBody, and one with cls=soap fails during set-up.
class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current factories are saved before they are replaced. TearDown registers them again, so
    // tests outside this fixture get the context's own servers back.
    fJSONServer = Context().ServerClass(rkJSON);
    fSoapServer = Context().ServerClass(rkSoap);
    Context().RegisterServerClass(rkJSON, &CreateHttpServer<TTextServer>);
    Context().RegisterServerClass(rkSoap, &CreateHttpServer<TFailingSetupServer>);
  }
  void TearDown() override {
    Context().RegisterServerClass(rkJSON, fJSONServer);
    Context().RegisterServerClass(rkSoap, fSoapServer);
  }
  static THostContext& Context() { return TPipelineRoot::Context(); }

  // Sends one request; URL is the path, the query goes separately.
  uint32_t Send(const std::string& AQuery, const std::string& AMethod = "GET") {
    // fHost keeps every server variable set earlier in the same test. A header a test sets before
    // calling Send therefore stays in place for the request.
    fHost.SetMethod(AMethod);
    fHost.SetQueryString(AQuery);
    fHost.ServerVariables["URL"] = "/tessarin/acl";
    // The control block is handed over as the host would pass it. The value returned is the
    // extension's status, which is separate from the HTTP status line recorded in fHost.
    return HttpExtensionProc(&fHost.ECB());
  }

  TFakeExtensionControlBlock fHost;
  TServerFactory fJSONServer = nullptr, fSoapServer = nullptr;
};

// Inflates raw deflate data: window bits of -15 tell zlib to expect no zlib or gzip wrapper, so a
// wrapped response fails here. The output buffer is fixed at 64 KiB and inflate runs once with
// Z_FINISH. Anything that does not end the stream in that one call, including more than 64 KiB of
// output, yields the marker text rather than partial data.
std::string InflateRaw(const std::string& ACompressed) {
  z_stream stream{};
  inflateInit2(&stream, -15);
  std::string out(1 << 16, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(ACompressed.data()));
  stream.avail_in = static_cast<uInt>(ACompressed.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int status = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return status == Z_STREAM_END ? out : "<inflate failed>";
}

}  // namespace

// A query with cls=TEST gets only a status line and headers. No body is written even though the
// client accepts compression.
TEST_F(PipelineTest, ConnectionTestAnswersStatusAndHeadersOnly) {
  fHost.ServerVariables["HTTP_ACCEPT_ENCODING"] = "gzip, deflate";
  EXPECT_EQ(Send("cls=TEST&jsonmethod=Anything"), cStatusSuccess);
  EXPECT_EQ(fHost.StatusLineText, "200 OK");
  EXPECT_EQ(fHost.HeaderText, "Allow: Post\r\nContent-Type: text/html; charset=utf-8");
  EXPECT_EQ(fHost.Written, "");
}

// An unknown cls value still makes the extension report success with status 200. The not-found
// condition shows only in the HTML page, whose lines end in a bare carriage return and which
// repeats the URL twice.
TEST_F(PipelineTest, UnknownKindAnswersTheErrorPage) {
  EXPECT_EQ(Send("cls=nothing&x=1"), cStatusSuccess);
  const std::string url = "/tessarin/acl";
  const std::string expected =
      "<html>\r"
      "  <head>\r"
      "    <title>The resource cannot be found</title>\r"
      "    <style>\r"
      "      body {font-family:\"Verdana\";font-weight:normal;font-size: .7em;color:black;}\r"
      "      p    {font-family:\"Verdana\";font-weight:normal;color:black;margin-top: -5px}\r"
      "      b    {font-family:\"Verdana\";font-weight:bold;color:black;margin-top: -5px}\r"
      "      H1   {font-family:\"Verdana\";font-weight:normal;font-size:18pt;color:red}\r"
      "      H2   {font-family:\"Verdana\";font-weight:normal;font-size:14pt;color:maroon}\r"
      "      pre  {font-family:\"Lucida Console\";font-size: .9em}\r"
      "         .marker {font-weight: bold; color: black;text-decoration: none;}\r"
      "         .version {color: gray;}\r"
      "         .error {margin-bottom: 10px;}\r"
      "         .expandable { text-decoration:underline; font-weight:bold; color:navy; cursor:hand; }\r"
      "    </style>\r"
      "  </head>\r"
      "  <body bgcolor=\"white\">\r"
      "  <span><H1>Server Error in 'Tessarin' Application.<hr width=100% size=1 color=silver></H1>\r"
      "  <h2> <i>The resource cannot be found</i> </h2></span>\r"
      "  <font face=\"Arial, Helvetica, Geneva, SunSans-Regular, sans-serif \">\r"
      "  <b> Description: </b>The resource you are looking for could have been removed, had its name changed, "
      "or is temporarily unavailable. Resource URL:/tessarin/acl\r"
      "  <br><br>\r"
      "  <b> Requested URL: </b>/tessarin/acl<br><br>\r"
      "  <hr width=100% size=1 color=silver>\r"
      "  <b>Version Information:</b>&nbsp;GNU C++ test\r"
      "  </font>\r"
      "  </body>\r"
      "</html>\r";
  EXPECT_EQ(fHost.StatusLineText, "200 OK");
  EXPECT_NE(fHost.HeaderText.find("Content-Type: text/html"), std::string::npos);
  EXPECT_EQ(fHost.Written, expected);
}

TEST_F(PipelineTest, PostLimitOfTheDefaultTypeRefusesAtTheLimit) {
  struct Case {
    const char* contentLength;  // null: no Content-Length at all
    bool accepted;
  };
  // 1048576 is 2^20 bytes. A Content-Length equal to it is refused, and one byte less is accepted.
  // A missing or non-numeric Content-Length is never refused by this check.
  const Case cases[] = {{"1048576", false}, {"1048575", true}, {nullptr, true}, {"abc", true}};
  for (const Case& c : cases) {
    // Each case gets a fresh control block. Otherwise a CONTENT_LENGTH left over from one case
    // would carry into the case that sets none.
    TFakeExtensionControlBlock host;
    host.SetMethod("POST");
    host.SetQueryString("cls=json");
    host.ServerVariables["URL"] = "/tessarin/acl";
    if (c.contentLength) host.ServerVariables["CONTENT_LENGTH"] = c.contentLength;
    HttpExtensionProc(&host.ECB());
    SCOPED_TRACE(c.contentLength ? c.contentLength : "none");
    EXPECT_EQ(host.StatusLineText, "200 OK");
    if (c.accepted) {
      EXPECT_EQ(host.Written, cBody);
    } else {
      // The refusal still goes out with status 200. The 413 text appears only in the error page
      // and in the data logged for the request.
      EXPECT_NE(host.Written.find("<b> Description: </b>Http Error 413 - Request too large\r"), std::string::npos);
      EXPECT_EQ(host.LogData(), "Http Error 413 - Request too large");
    }
  }
  // The log names TTextServer, so the size check runs after cls=json has chosen the server class.
  // The query is logged exactly as it was sent.
  EXPECT_NE(TPipelineRoot::LogText().find("ERROR TTextServer exception details:\r\n"
                                          "  |_CLASS: std::runtime_error\r\n"
                                          "  |_MESSAGE: Http Error 413 - Request too large\r\n"
                                          "  |_URL: /tessarin/acl\r\n"
                                          "  |_QUERY: cls=json\r\n"),
            std::string::npos);
}

TEST_F(PipelineTest, ServedResponsesCarryCacheHeadersAndRawDeflate) {
  fHost.ServerVariables["HTTP_ACCEPT_ENCODING"] = "gzip, deflate";
  Send("cls=json&jsonmethod=Check");
  EXPECT_NE(fHost.HeaderText.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(fHost.HeaderText.find("Last-Modified: "), std::string::npos);
  // The leading CRLF shows that Content-Encoding is not the first header line.
  EXPECT_NE(fHost.HeaderText.find("\r\nContent-Encoding: deflate"), std::string::npos);
  // The body must be shorter than cBody and inflate back to it exactly. Together these show it
  // went out as raw deflate, not unchanged.
  EXPECT_LT(fHost.Written.size(), cBody.size());
  EXPECT_EQ(InflateRaw(fHost.Written), cBody);
}

TEST_F(PipelineTest, FailedServerSetupAnswersItsMessageAndClosesTheContext) {
  Send("cls=soap");
  EXPECT_NE(fHost.Written.find("<b> Description: </b>The request body cannot be parsed\r"), std::string::npos);
  // The error page carries the message raised in AfterConstruction, and no request context is left
  // initialised once the request ends.
  EXPECT_FALSE(ContextStack().IsInitialized());
}

TEST_F(PipelineTest, ForwardedHostIsRedirectedWithoutItsPort) {
  // The forwarded host name is sent with a port appended, yet the request is still redirected, so
  // the host is matched without its port.
  fHost.ServerVariables["HTTP_HOST"] = std::string(cForwardedHost) + ":8080";
  Send("cls=json");
  EXPECT_EQ(fHost.StatusLineText, "302 Moved Temporarily");
  // The header name is matched in lower case as the pipeline writes it. The redirect carries no
  // body.
  EXPECT_NE(fHost.HeaderText.find(std::string("location: ") + cForwardTarget), std::string::npos);
  EXPECT_EQ(fHost.Written, "");
}

// With the resource file's host kind 3 the exports take the host's request context for an Apache
// request record and answer through the Apache adapter.
TEST(ApacheHost, EntryProcAnswersAnApacheRequestRecord) {
  // Context() is called first so the host context, and the resource file it loads, exist before
  // the catalog override changes the host kind.
  TPipelineRoot::Context();  // built (and its resource file loaded) before the host kind changes
  TCatalogOverride catalog;
  catalog.HostKind(xtApachePlugin);
  TFakeApacheScope fakes;

  TFakeApacheRequest probe;
  probe.SetQuery("cls=test");
  // EntryProc returns Apache's OK both for the connection test and for the unknown class. Only
  // what the request record receives differs between them.
  EXPECT_EQ(static_cast<int>(EntryProc(&probe.Record())), OK);
  EXPECT_EQ(probe.StatusLine(), "200 OK");
  EXPECT_EQ(probe.ContentType(), "text/html; charset=utf-8");
  // Through the Apache adapter the Allow header is placed among the error headers of the request
  // record, once and with the same value as through HttpExtensionProc.
  EXPECT_EQ(probe.ErrHeadersOut.All("Allow"), std::vector<std::string>{"Post"});
  EXPECT_EQ(probe.Written, "");

  TFakeApacheRequest unknown;
  unknown.SetQuery("cls=nothing");
  EXPECT_EQ(static_cast<int>(EntryProc(&unknown.Record())), OK);
  // The unknown class gives the same not-found page as through HttpExtensionProc, carrying the
  // same URL.
  EXPECT_NE(unknown.Written.find("Resource URL:/tessarin/acl\r"), std::string::npos) << unknown.Written;
}

TEST(HttpDates, FormatAndParseRoundTrip) {
  THttpDateTime time;
  // A parsed date formats back to the identical text, so the weekday, the zero-padded day and the
  // GMT suffix all survive the round trip. Text that is not a date is rejected.
  ASSERT_TRUE(ParseHttpDate("Tue, 05 Mar 2019 14:07:09 GMT", time));
  EXPECT_EQ(FormatHttpDate(time), "Tue, 05 Mar 2019 14:07:09 GMT");
  EXPECT_FALSE(ParseHttpDate("yesterday", time));
}

// ---- start-up: each case runs in a child process, since start-up happens once per process ----

namespace {

// Counts how often the QuappStart handler ran. This lets a test tell a repeated StartupProc call
// apart from a repeated start-up.
int gStartCalls = 0;

class TCountingQuapp : public TQuapp {
 public:
  explicit TCountingQuapp(bool AFailOnStart) {
    // The flag is captured by value, so each application instance decides on its own whether its
    // start event raises.
    RegisterEventHandler("QuappStart", [AFailOnStart](TQuapp&) {
      ++gStartCalls;
      if (AFailOnStart) RaiseError("The database connector could not be created", 0, llError);
    });
  }
};

}  // namespace

TEST(Startup, RunsOnceAndReportsSuccess) {
  int status = RunInChildProcess([] {
    ReleaseLibraryContext();  // the next export call builds the context anew, with this application
    // The factory is replaced right after the release, so the context built by the next export
    // call creates a TCountingQuapp.
    TPipelineRoot::ApplicationFactory() = [] { return std::make_unique<TCountingQuapp>(false); };
    // Both calls must report 1 while the handler runs only once: the second call returns the
    // remembered result without starting again. Each distinct return code tells the parent which
    // check failed, since only the exit status leaves the child.
    if (StartupProc() != 1 || StartupProc() != 1) return 1;
    if (gStartCalls != 1) return 2;
    std::string log = TPipelineRoot::LogText();
    if (log.find("INFO  OnStart event completed  (ServerMode=Plugin)") == std::string::npos) return 3;
    if (log.find("INFO  Startup Completed") == std::string::npos) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(Startup, FailedStartEventFailsStartupVisibly) {
  int status = RunInChildProcess([] {
    ReleaseLibraryContext();
    TPipelineRoot::ApplicationFactory() = [] { return std::make_unique<TCountingQuapp>(true); };
    // A handler that raises makes StartupProc return 0. The log line checked below carries the
    // raised message after the exception's class label.
    if (StartupProc() != 0) return 1;
    if (StartupProc() != 0) return 2;  // the failure is remembered, not reported as success later
    TExtensionVersionInfo info{};
    // GetExtensionVersion also returns 0 once start-up has failed, so the host sees the failure
    // through that export as well.
    if (GetExtensionVersion(&info) != 0) return 3;
    std::string log = TPipelineRoot::LogText();
    if (log.find("FATAL Error occurred in OnStart event (ServerMode=Plugin):\r\n[EVLDException] The database "
                 "connector could not be created") == std::string::npos)
      return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}
