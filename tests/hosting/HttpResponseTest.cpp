/*
 * Tests the response side: the header list, the growable byte buffer THttpStream, the choice and
 * output of compression, and how ComposeResponse sends the status line, headers and body through
 * the fake host. The tests also cover flushing, file transmission in chunks and forced downloads.
 * TExchange builds host, adapter, request and response over one fake host with a cls=json query.
 * Tests set server variables and catalog options, write to the response and call ComposeResponse.
 * They then check what the host recorded: status line, header text, written bytes, write sizes and
 * send-header calls. Inflate decodes compressed output so it can be compared with the original
 * body.
 */
#include "hosting/HttpResponse.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>

#include "CatalogOverride.h"
#include "FakeExtensionControlBlock.h"
#include "hosting/HttpRequest.h"
#include "hosting/SystemServerImpISAPI.h"

namespace {

// Inflates a whole stream with the given window bits (-15 raw, 15 zlib, 31 gzip).
std::string Inflate(std::string_view ABytes, int AWindowBits) {
  // Value-initialisation leaves zalloc, zfree and opaque null, so zlib uses its default allocator.
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, AWindowBits), Z_OK);
  // 1 MiB of output room, far more than any body here, so a single Z_FINISH call can finish the
  // stream.
  std::string out(1 << 20, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(ABytes.data()));
  stream.avail_in = static_cast<uInt>(ABytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH with all the input at once returns Z_STREAM_END only when the whole stream decoded
  // and fit.
  int rc = inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// 500 short, similar paragraphs make a body of several kilobytes that compresses well, which the
// size check in the compression test relies on.
std::string TextBody() {
  std::string body;
  for (int i = 0; i < 500; ++i) body += "<p>line " + std::to_string(i) + "</p>";
  return body;
}

// A request and its response over one fake host.
struct TExchange {
  TExchange() {
    Host.ServerVariables["URL"] = "/svc";
    Host.SetQueryString("cls=json");
  }
  TFakeExtensionControlBlock Host;
  TISAPIServerImplementation Adapter{Host.ECB()};
  // Request and response share one adapter, so everything either side sends ends up in the same
  // fake host.
  THttpRequest Request{Adapter};
  THttpResponse Response{Adapter};
};

TEST(ResponseHeaders, AddHeaderAndGetHeader) {
  TExchange x;
  THttpResponse& r = x.Response;
  // Set-Cookie entries of any case are appended, so both are kept.
  r.AddHeader("Set-Cookie", "a=1");
  r.AddHeader("set-cookie", "b=2");
  r.AddHeader("content-type", "text/plain");
  r.AddHeader("X-A", "1");
  r.AddHeader("X-AB", "2");
  // For other names the first entry with the same name, in any case, is replaced in place, and the
  // new spelling is kept. "X-A" does not match "X-AB".
  r.AddHeader("Content-TYPE", "text/xml");  // replaces, keeps this spelling
  EXPECT_EQ(r.Headers, (std::vector<std::string>{"Set-Cookie: a=1", "set-cookie: b=2", "Content-TYPE: text/xml",
                                                 "X-A: 1", "X-AB: 2"}));
  // GetHeader returns the text after the colon, including its leading space. For a repeated name
  // it returns the first entry, and for an absent name it returns an empty string.
  EXPECT_EQ(r.GetHeader("CONTENT-TYPE"), " text/xml");
  EXPECT_EQ(r.GetHeader("set-cookie"), " a=1");
  EXPECT_EQ(r.GetHeader("X-A"), " 1");
  EXPECT_EQ(r.GetHeader("Missing"), "");
}

TEST(ResponseBuffer, GrowsToPowersOfTwoInMultiplesOf8K) {
  struct Step {
    int32_t write;
    int32_t capacity;
  };
  // Capacity starts at 0 and grows to the next power of two, never below 8192. Traced totals: 1
  // gives 8192, and 8192 still fits. 8193 gives 16384, 16385 gives 32768, 40000 gives 65536 and
  // 100000 gives 131072. Exactly 131072 stays the same, and 131073 gives 262144.
  const Step steps[] = {{1, 8192}, {8191, 8192}, {1, 16384}, {16385 - 8193, 32768}, {40000 - 16385, 65536},
                        {100000 - 40000, 131072}, {131072 - 100000, 131072}, {1, 262144}};
  THttpStream stream;
  std::string expected;
  for (const Step& s : steps) {
    // The fill character changes with the running length, so the Text check also shows that the
    // writes stayed in order.
    std::string bytes(static_cast<size_t>(s.write), static_cast<char>('a' + expected.size() % 26));
    EXPECT_EQ(stream.WriteBuffer(bytes.data(), s.write), s.write);
    expected += bytes;
    EXPECT_EQ(stream.BufferSize(), s.capacity) << "after " << expected.size() << " bytes";
  }
  EXPECT_EQ(stream.Size(), static_cast<int32_t>(expected.size()));
  EXPECT_EQ(stream.Text(), expected);
}

TEST(ResponseBuffer, RejectedWritesAndRewriting) {
  THttpStream stream;
  // A count of zero or less writes nothing, returns 0 and allocates no buffer.
  EXPECT_EQ(stream.WriteBuffer("x", -1), 0);
  EXPECT_EQ(stream.WriteBuffer("x", 0), 0);  // the new end would not be positive
  EXPECT_EQ(stream.BufferSize(), 0);
  stream.WriteBuffer("hello", 5);
  // Writing at position 1 overwrites in place, so Size stays at 5 and the position moves past the
  // byte written.
  stream.SetPosition(1);
  stream.WriteBuffer("E", 1);
  EXPECT_EQ(stream.Size(), 5);
  EXPECT_EQ(stream.Position(), 2);
  stream.SetPosition(99);  // clamped to the bytes in use
  EXPECT_EQ(stream.Text(), "hEllo");
}

TEST(ResponseBody, WritelnStringEndsWithACarriageReturn) {
  TExchange x;
  // Only "\r" is appended, not "\r\n".
  x.Response.WritelnString("a");
  x.Response.WriteString("b");
  EXPECT_EQ(x.Response.Text(), "a\rb");
}

TEST(Compression, ChoiceOfEncoding) {
  struct Case {
    const char* acceptEncoding;
    const char* contentType;
    bool useCompression;
    bool block;
    const char* encoding;  // empty: not compressed
  };
  // deflate is chosen over gzip when both are accepted, and gzip matches in any case. "br" or an
  // empty header means no compression. The listed binary types are compared in any case against
  // the whole content type, so "application/zip; x=1" does not match and is still compressed.
  // Compression off in the catalog, or BlockCompression, also stops it.
  const Case cases[] = {
      {"gzip, deflate", "text/html; charset=utf-8", true, false, "deflate"},
      {"GZIP", "text/html", true, false, "gzip"},
      {"br", "text/html", true, false, ""},
      {"", "text/html", true, false, ""},
      {"gzip, deflate", "application/zip", true, false, ""},
      {"gzip, deflate", "Application/PDF", true, false, ""},
      {"gzip, deflate", "application/x-zip-compressed", true, false, ""},
      {"gzip, deflate", "application/x-shockwave-flash", true, false, ""},
      {"gzip, deflate", "application/zip; x=1", true, false, "deflate"},  // whole value compared
      {"gzip, deflate", "text/html", false, false, ""},
      {"gzip, deflate", "text/html", true, true, ""},
  };
  TCatalogOverride catalog;
  for (const Case& c : cases) {
    catalog.Compression(c.useCompression);
    TExchange x;
    x.Host.ServerVariables["HTTP_ACCEPT_ENCODING"] = c.acceptEncoding;
    x.Response.ContentType = c.contentType;
    x.Response.BlockCompression = c.block;
    std::string encoding;
    bool ok = x.Response.IsOkToCompress(x.Request, encoding);
    // The encoding is compared only when IsOkToCompress says yes.
    EXPECT_EQ(ok ? encoding : std::string(), c.encoding) << c.acceptEncoding << " / " << c.contentType;
  }
}

TEST(Compression, ComposedResponseIsCompressedForTheClient) {
  struct Case {
    const char* acceptEncoding;
    const char* encoding;
    int windowBits;
  };
  // deflate output is raw (window bits -15) and gzip output carries the gzip wrapper (31).
  const Case cases[] = {{"gzip, deflate", "deflate", -15}, {"gzip", "gzip", 31}};
  TCatalogOverride catalog;
  catalog.Compression(true);
  const std::string body = TextBody();
  for (const Case& c : cases) {
    TExchange x;
    x.Host.ServerVariables["HTTP_ACCEPT_ENCODING"] = c.acceptEncoding;
    x.Response.WriteString(body);
    x.Response.ComposeResponse(&x.Request);
    // Content-Encoding follows Content-Type, and no Content-Length is sent.
    EXPECT_EQ(x.Host.HeaderText,
              std::string("Allow: Post\r\nContent-Type: text/html; charset=utf-8\r\nContent-Encoding: ") + c.encoding);
    EXPECT_EQ(x.Response.ContentEncoding, c.encoding);
    // UncompressedSize still reports the byte count written before compression.
    EXPECT_EQ(x.Response.UncompressedSize(), static_cast<int32_t>(body.size()));
    EXPECT_LT(x.Host.Written.size(), body.size());
    EXPECT_EQ(Inflate(x.Host.Written, c.windowBits), body) << c.encoding;
  }
}

TEST(Compression, ZlibFormatAndUnknownEncoding) {
  const std::string body = TextBody();
  THttpStream stream;
  stream.WriteBuffer(body.data(), static_cast<int32_t>(body.size()));
  // An unknown encoding returns false, leaves the bytes unchanged, and UncompressedSize stays at
  // -1.
  EXPECT_FALSE(stream.Compress("br"));
  EXPECT_EQ(stream.Text(), body);
  EXPECT_EQ(stream.UncompressedSize(), -1);
  // "z-deflate" gives zlib-wrapped output (window bits 15). Afterwards the position is at the end
  // and the capacity is trimmed to the compressed size.
  ASSERT_TRUE(stream.Compress("z-deflate"));
  EXPECT_EQ(stream.Position(), stream.Size());
  EXPECT_EQ(stream.BufferSize(), stream.Size());
  EXPECT_EQ(Inflate(stream.Text(), 15), body);
}

TEST(Compression, BinaryContentGoesOutUncompressed) {
  TCatalogOverride catalog;
  catalog.Compression(true);
  TExchange x;
  x.Host.ServerVariables["HTTP_ACCEPT_ENCODING"] = "gzip, deflate";
  x.Response.ContentType = "application/zip";
  x.Response.WriteString(TextBody());
  x.Response.ComposeResponse(&x.Request);
  // application/zip is excluded from compression, so no Content-Encoding is sent and the bytes go
  // out as written.
  EXPECT_EQ(x.Host.HeaderText, "Allow: Post\r\nContent-Type: application/zip");
  EXPECT_EQ(x.Host.Written, TextBody());
}

TEST(SendHeaders, HeaderTextThroughTheHost) {
  TCatalogOverride catalog;
  catalog.Compression(false);
  TExchange x;
  THttpResponse& r = x.Response;
  r.AddHeader("Cache-Control", "no-store");
  r.Title = "T";
  r.DerivedFrom = "D";
  r.ContentVersion = "3";
  r.ContentLength = 12;
  // 404 becomes the status line "404 Not Found".
  r.SetProperty_StatusCode(404);
  r.WriteString("hello");
  r.ComposeResponse(&x.Request);
  // Headers go out on the first call only. ContentLength is sent as 12, as set, not counted from
  // the five body bytes.
  r.ComposeResponse(&x.Request);  // headers go out once

  EXPECT_EQ(x.Host.SendHeaderCalls, 1);
  EXPECT_EQ(x.Host.StatusLineText, "404 Not Found");
  // Order traced: added headers first, then Allow, Derived-From, Title, Content-Version,
  // Content-Type and Content-Length.
  EXPECT_EQ(x.Host.HeaderText,
            "Cache-Control: no-store\r\nAllow: Post\r\nDerived-From: D\r\nTitle: T\r\nContent-Version: 3\r\n"
            "Content-Type: text/html; charset=utf-8\r\nContent-Length: 12");
  EXPECT_TRUE(r.HeadersSent());
}

TEST(SendHeaders, DefaultsClearedFieldsHeadersOnlyAndDoNotRespond) {
  TCatalogOverride catalog;
  catalog.CharSet("iso-8859-1");
  {
    TExchange x;
    // The status defaults to 200.
    EXPECT_EQ(x.Response.GetProperty_StatusCode(), 200);
    // Clearing Allow drops its header, and Content-Type takes its charset from the catalog.
    x.Response.Allow.clear();
    // HeadersOnly sends the status line and headers but no body.
    x.Response.HeadersOnly = true;
    x.Response.WriteString("body");
    x.Response.ComposeResponse(&x.Request);
    EXPECT_EQ(x.Host.StatusLineText, "200 OK");
    EXPECT_EQ(x.Host.HeaderText, "Content-Type: text/html; charset=iso-8859-1");
    EXPECT_EQ(x.Host.Written, "");
  }
  {
    TExchange x;
    // DoNotRespond sends neither headers nor body.
    x.Response.DoNotRespond = true;
    x.Response.WriteString("body");
    x.Response.ComposeResponse(&x.Request);
    EXPECT_EQ(x.Host.SendHeaderCalls, 0);
    EXPECT_EQ(x.Host.Written, "");
  }
}

TEST(SendHeaders, IISStyleHostGetsTheHeadersAsBodyBytes) {
  TCatalogOverride catalog;
  // With the host kind xtIISPlugin, no send-header call is made. The status line gets an
  // "HTTP/1.0" prefix, and the headers are written as body bytes, ending with "Content:" and a
  // blank line. Log data set earlier is cleared.
  catalog.HostKind(xtIISPlugin).Compression(false);
  TExchange x;
  x.Adapter.SetProperty_LogData("old log text");
  x.Response.SetProperty_StatusCode(500);
  x.Response.WriteString("body");
  x.Response.ComposeResponse(&x.Request);
  EXPECT_EQ(x.Host.SendHeaderCalls, 0);
  EXPECT_EQ(x.Host.LogData(), "");
  EXPECT_EQ(x.Host.Written,
            "HTTP/1.0 500 Internal Server Error\r\nAllow: Post\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content:\r\n\r\nbody");
}

TEST(Flush, StreamsWithoutCompressionAndSendsHeadersOnce) {
  TCatalogOverride catalog;
  catalog.Compression(true);
  TExchange x;
  x.Host.ServerVariables["HTTP_ACCEPT_ENCODING"] = "deflate";
  x.Response.WriteString("abc");
  // Flush sends the headers and the bytes so far without compression, even though deflate is
  // accepted. The host records flush flag 1, and the position goes back to 0 for the next bytes.
  x.Response.Flush(&x.Request);
  EXPECT_EQ(x.Host.FlushFlag, 1u);
  EXPECT_EQ(x.Response.Position(), 0);
  x.Response.WriteString("de");
  // The later ComposeResponse sends no headers again and adds no Content-Encoding, so the host
  // holds "abcde".
  x.Response.ComposeResponse(&x.Request);
  EXPECT_EQ(x.Host.SendHeaderCalls, 1);
  EXPECT_EQ(x.Host.HeaderText, "Allow: Post\r\nContent-Type: text/html; charset=utf-8");
  EXPECT_EQ(x.Host.Written, "abcde");
}

class FileTransmission : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep each test's file apart. TearDown removes the file after
    // every test.
    fPath = std::filesystem::temp_directory_path() /
            ("tessarin-transmit-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { std::filesystem::remove(fPath); }

  std::string WriteFile(size_t ASize) {
    std::string bytes(ASize, '\0');
    // The i/251 term breaks the 256-byte repeat of i*7, so a misplaced chunk changes the bytes
    // compared.
    for (size_t i = 0; i < ASize; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    std::ofstream(fPath, std::ios::binary) << bytes;
    return bytes;
  }

  std::filesystem::path fPath;
};

TEST_F(FileTransmission, FileArrivesWholeInChunks) {
  struct Case {
    size_t size;
    std::vector<uint32_t> chunks;
  };
  // Chunks are at most 102400 bytes: 250000 = 102400 + 102400 + 45200. 204800 splits exactly in
  // two with no empty third write, and an empty file makes no write at all.
  const Case cases[] = {
      {250000, {102400, 102400, 45200}},
      {204800, {102400, 102400}},
      {10, {10}},
      {0, {}},
  };
  for (const Case& c : cases) {
    std::string bytes = WriteFile(c.size);
    TExchange x;
    x.Response.SetFileToTransmit(fPath.string());
    EXPECT_TRUE(x.Response.HasFileToTransmit());
    x.Response.ComposeResponse(&x.Request);
    EXPECT_EQ(x.Host.Written, bytes) << c.size;
    EXPECT_EQ(x.Host.WriteSizes, c.chunks) << c.size;
    EXPECT_FALSE(x.Response.HasFileToTransmit());
  }
}

TEST_F(FileTransmission, WritingToTheBufferCancelsTheFile) {
  WriteFile(100);
  TExchange x;
  x.Response.SetFileToTransmit(fPath.string());
  // Writing to the buffer drops the pending file, so only the written text goes out.
  x.Response.WriteString("instead");
  EXPECT_FALSE(x.Response.HasFileToTransmit());
  x.Response.ComposeResponse(&x.Request);
  EXPECT_EQ(x.Host.Written, "instead");
}

TEST_F(FileTransmission, MissingFileRaises) {
  TExchange x;
  // A path that does not exist throws and leaves no file pending.
  EXPECT_THROW(x.Response.SetFileToTransmit((fPath / "missing").string()), std::exception);
  EXPECT_FALSE(x.Response.HasFileToTransmit());
}

TEST(ForceFileDownload, SetsDispositionLengthAndType) {
  TCatalogOverride catalog;
  catalog.Compression(false);
  TExchange x;
  // The quotes are removed from the file name. Content-Disposition comes before Allow, the type
  // becomes application/octet-stream, and the given size is sent as Content-Length.
  x.Response.ForceFileDownload("report \"1\".pdf", 1234);
  x.Response.ComposeResponse(&x.Request);
  EXPECT_EQ(x.Host.HeaderText,
            "Content-Disposition: attachment; filename=\"report 1.pdf\"\r\nAllow: Post\r\n"
            "Content-Type: application/octet-stream\r\nContent-Length: 1234");
}

}  // namespace
