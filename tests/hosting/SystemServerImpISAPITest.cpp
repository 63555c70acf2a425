/*
 * Tests the ISAPI adapter against a fake extension control block: status texts, how the request
 * body is gathered, log data, server variables, the URL per host kind, the request fields,
 * buffering and plug-in dispatch. Each test fills a TFakeExtensionControlBlock first, then builds
 * a TISAPIServerImplementation over its ECB() and checks the results through both the adapter and
 * the block. TCatalogOverride switches the host kind. PlugInEntry and the global gPlugInResult act
 * as a plug-in whose result each case picks.
 */
#include "hosting/SystemServerImpISAPI.h"

#include <gtest/gtest.h>

#include "CatalogOverride.h"
#include "FakeExtensionControlBlock.h"

namespace {

// Codes without an entry of their own, here 413, 418 and 0, fall back to "200 OK".
TEST(StatusString, TextPerCode) {
  const std::pair<int32_t, const char*> table[] = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {302, "302 Moved Temporarily"},
      {400, "400 Bad Remote Call"},
      {404, "404 Not Found"},
      {406, "406 None Acceptable"},
      {408, "408 Remote Call Timeout"},
      {412, "412 Unless True"},
      {413, "200 OK"},
      {418, "200 OK"},
      {500, "500 Internal Server Error"},
      {504, "504 Gateway Timeout"},
      {0, "200 OK"},
  };
  for (const auto& [code, text] : table) EXPECT_EQ(GetStatusString(code), text) << code;
  // A detail text is appended after one space, even to the fallback text.
  EXPECT_EQ(GetStatusString(500, "Database down"), "500 Internal Server Error Database down");
  EXPECT_EQ(GetStatusString(418, "x"), "200 OK x");
}

TEST(ISAPIAdapter, StatusCodeLivesInTheBlock) {
  TFakeExtensionControlBlock host;
  TISAPIServerImplementation adapter(host.ECB());
  adapter.SetProperty_StatusCode(404);
  EXPECT_EQ(host.ECB().HttpStatusCode, 404u);
  // The adapter's status string reads the code back from the block, so it reflects the 404 set
  // just above.
  EXPECT_EQ(adapter.GetStatusString("x"), "404 Not Found x");
}

TEST(ISAPIAdapter, BodyIsReadOnceFromHeldBytesAndReadClient) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    uint32_t available;
    uint32_t readChunk;
    std::string expected;
  };
  // In each case, available is how many bytes the block already holds. The rest must come through
  // the host's read call, and readChunk caps each call.
  const Case cases[] = {
      {"hello world", 11, 0, "hello world"},
      {"hello world", 5, 0, "hello world"},
      {"hello world", 5, 2, "hello world"},  // the host hands out two bytes per call
      {"hello world", 0, 0, "hello world"},
      {"abc\0"s, 4, 0, "abc"},  // a trailing zero byte is dropped
      {"abc\0"s, 1, 0, "abc"},
      {"a\0b"s, 3, 0, "a\0b"s},
      // UTF-16LE ends in a zero byte that belongs to its last code unit: kept
      {"\xFF\xFE<\0R\0/\0>\0"s, 10, 0, "\xFF\xFE<\0R\0/\0>\0"s},
      {"<\0R\0/\0>\0"s, 2, 0, "<\0R\0/\0>\0"s},
      {"\xFF\xFE<\0R\0/\0>\0\0"s, 11, 0, "\xFF\xFE<\0R\0/\0>\0"s},  // odd: a terminator after it
      {"\xFE\xFF\0<\0R\0/\0>\0"s, 10, 0, "\xFE\xFF\0<\0R\0/\0>"s},  // UTF-16BE never ends in one
      {"", 0, 0, ""},
  };
  for (const Case& c : cases) {
    TFakeExtensionControlBlock host;
    host.SetBody(c.body, c.available, c.readChunk);
    TISAPIServerImplementation adapter(host.ECB());
    EXPECT_EQ(adapter.GetAsText(), c.expected) << c.body << " available " << c.available;
    // The read count is taken after the first GetAsText, so the second call must not reach the
    // host again.
    int reads = host.ReadCalls;
    EXPECT_EQ(adapter.GetAsText(), c.expected);
    EXPECT_EQ(host.ReadCalls, reads) << "read again";
  }
}

TEST(ISAPIAdapter, BodyEndsWhereTheHostStopsDelivering) {
  TFakeExtensionControlBlock host;
  host.SetBody("abc", 2);
  // The block announces 10 bytes but only 3 exist, so the body ends at what was delivered.
  host.ECB().TotalBytes = 10;  // announces more than it has
  TISAPIServerImplementation adapter(host.ECB());
  EXPECT_EQ(adapter.GetAsText(), "abc");

  TFakeExtensionControlBlock overstated;
  overstated.SetBody("abcdef", 6);
  overstated.ECB().TotalBytes = 3;  // fewer than the held bytes: never read past the total
  TISAPIServerImplementation second(overstated.ECB());
  EXPECT_EQ(second.GetAsText(), "abc");
}

// A large body is asked of the host a bounded block at a time (its memory grows with what came,
// never to its declared length ahead of the bytes), and a read that fails part-way leaves no body:
// nothing of an incomplete body is parsed.
TEST(ISAPIAdapter, ALargeBodyIsReadInBlocksAndAFailedReadLeavesNone) {
  const std::string large(3 * 1048576 + 5, 'b');
  TFakeExtensionControlBlock whole;
  whole.SetBody(large, 100);
  TISAPIServerImplementation reader(whole.ECB());
  EXPECT_EQ(reader.GetAsText(), large);
  EXPECT_EQ(whole.LargestRead, 1048576u);
  // 3 MiB + 5 bytes with 100 held leaves 3145633 bytes to read. Blocks of at most 1048576 bytes
  // give 1048576 + 1048576 + 1048481, which is three calls.
  EXPECT_EQ(whole.ReadCalls, 3);  // 3 MiB - 95 bytes after the held ones

  TFakeExtensionControlBlock failing;
  failing.SetBody(large, 100);
  // A read fails part-way through, so GetAsText yields an empty string rather than the bytes
  // gathered before the failure.
  failing.FailReadAt = 2;
  TISAPIServerImplementation cut(failing.ECB());
  EXPECT_EQ(cut.GetAsText(), "");
}

TEST(ISAPIAdapter, LogDataIsCutTo79Bytes) {
  TFakeExtensionControlBlock host;
  TISAPIServerImplementation adapter(host.ECB());
  const std::string longText(100, 'x');
  adapter.SetProperty_LogData(longText);
  EXPECT_EQ(host.LogData(), longText.substr(0, 79));
  // The block's log field keeps 79 bytes and a terminating zero at index 79. A shorter text such
  // as the 413 message is stored whole.
  EXPECT_EQ(host.ECB().LogData[79], '\0');
  EXPECT_EQ(adapter.GetProperty_LogData(), longText.substr(0, 79));
  adapter.SetProperty_LogData("Http Error 413 - Request too large");
  EXPECT_EQ(adapter.GetProperty_LogData(), "Http Error 413 - Request too large");
}

TEST(ISAPIAdapter, ServerVariablesUpTo8191Bytes) {
  TFakeExtensionControlBlock host;
  host.ServerVariables["FITS"] = std::string(8191, 'a');
  host.ServerVariables["TOO_LONG"] = std::string(8192, 'b');
  host.ServerVariables["EMPTY"] = "";
  TISAPIServerImplementation adapter(host.ECB());
  EXPECT_EQ(adapter.GetFieldByName("FITS"), std::string(8191, 'a'));
  // A value of 8192 bytes gives an empty string, the same as an empty or unknown variable, so
  // callers cannot tell these cases apart.
  EXPECT_EQ(adapter.GetFieldByName("TOO_LONG"), "");
  EXPECT_EQ(adapter.GetFieldByName("EMPTY"), "");
  EXPECT_EQ(adapter.GetFieldByName("UNKNOWN"), "");
}

TEST(ISAPIAdapter, UrlWithPathInfoOnIISStyleHosts) {
  struct Case {
    TQuappType kind;
    std::optional<std::string> pathInfo;
    const char* expected;
  };
  // Only xtIISPlugin uses path info. Path info that already starts with the URL is taken as is,
  // for example /svc/extra. Otherwise it is appended, so /svc plus /extra gives /svc/extra. Other
  // host kinds keep /svc.
  const Case cases[] = {
      {xtIISPlugin, "/svc/extra", "/svc/extra"},
      {xtIISPlugin, "/extra", "/svc/extra"},
      {xtIISPlugin, std::nullopt, "/svc"},
      {xtApachePlugin, "/extra", "/svc"},
      {xtStandAlone, "/extra", "/svc"},
  };
  // One override serves all cases. HostKind is changed before each adapter is built.
  TCatalogOverride catalog;
  for (const Case& c : cases) {
    catalog.HostKind(c.kind);
    TFakeExtensionControlBlock host;
    host.ServerVariables["URL"] = "/svc";
    host.SetPathInfo(c.pathInfo);
    TISAPIServerImplementation adapter(host.ECB());
    EXPECT_EQ(adapter.GetProperty_URL(), c.expected);
  }
}

TEST(ISAPIAdapter, RequestFieldsComeFromTheBlock) {
  TFakeExtensionControlBlock host;
  host.SetMethod("POST");
  host.SetQueryString("cls=json");
  using namespace std::string_literals;
  host.SetBody("abc\0def"s, 7);
  TISAPIServerImplementation adapter(host.ECB());
  EXPECT_EQ(adapter.GetProperty_RequestMethod(), "POST");
  EXPECT_EQ(adapter.GetProperty_QueryString(), "cls=json");
  EXPECT_EQ(adapter.GetProperty_PathInfo(), "");
  EXPECT_EQ(adapter.GetProperty_BufferSize(), 7u);
  // BufferSize counts the embedded zero, and the buffer is the block's own Data pointer, since all
  // 7 bytes were held.
  EXPECT_EQ(adapter.GetProperty_Buffer(), host.ECB().Data);
}

TEST(ISAPIAdapter, DisableBufferingSetsTheFlushFlag) {
  TFakeExtensionControlBlock host;
  TISAPIServerImplementation adapter(host.ECB());
  adapter.DisableBuffering();
  EXPECT_EQ(host.FlushFlag, 1u);
}

// Set before each HandlePlugin call and returned by PlugInEntry as its native result.
uint32_t gPlugInResult = 0;
uint32_t PlugInEntry(void* AContext) {
  // Writes into the block it receives, so the test can see which block was passed in.
  static_cast<TExtensionControlBlock*>(AContext)->HttpStatusCode = 201;
  return gPlugInResult;
}

TEST(ISAPIAdapter, HandlePluginAndNativeResult) {
  // Native 1 maps to rrOK and 4 to rrError; any other value, 2 or 0 here, gives rrUnknown.
  // NativeResult keeps the raw value, which NativeRequestResult(rrUnknown) then returns.
  const std::pair<uint32_t, TRequestResult> table[] = {{1, rrOK}, {4, rrError}, {2, rrUnknown}, {0, rrUnknown}};
  for (const auto& [native, result] : table) {
    TFakeExtensionControlBlock host;
    TISAPIServerImplementation adapter(host.ECB());
    TQuappPlugIn plugIn;
    plugIn.EntryProc = &PlugInEntry;
    gPlugInResult = native;
    TRequestResult requestResult = rrDone;
    ASSERT_TRUE(adapter.HandlePlugin(plugIn, requestResult));
    EXPECT_EQ(requestResult, result) << native;
    EXPECT_EQ(adapter.NativeResult, native);
    EXPECT_EQ(host.ECB().HttpStatusCode, 201u);  // the plug-in saw this request's block
    EXPECT_EQ(adapter.NativeRequestResult(rrUnknown), native);
  }

  TFakeExtensionControlBlock host;
  TISAPIServerImplementation adapter(host.ECB());
  TRequestResult requestResult = rrDone;
  // A plug-in without an EntryProc is not handled: the call returns false and leaves the result
  // untouched.
  EXPECT_FALSE(adapter.HandlePlugin(TQuappPlugIn{}, requestResult));
  EXPECT_EQ(requestResult, rrDone);
  EXPECT_EQ(adapter.NativeRequestResult(rrOK), cStatusSuccess);
  // rrOK and rrDone both map to cStatusSuccess, while rrError maps to cStatusError.
  EXPECT_EQ(adapter.NativeRequestResult(rrDone), cStatusSuccess);
  EXPECT_EQ(adapter.NativeRequestResult(rrError), cStatusError);
}

}  // namespace
