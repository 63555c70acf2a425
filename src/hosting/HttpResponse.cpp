/*
 * Buffers a response body in a growable byte stream, compresses it with zlib when the client
 * accepts that, and passes headers, body and an optional file to the host adapter. Headers are
 * kept as "Name: value" lines and SendHeaders sends them at most once. Compression happens inside
 * SendHeaders, so the Content-Encoding header and the rewritten buffer go out together, and the
 * body must be sent after it. ComposeResponse sends headers, buffer and file in one pass, while
 * Flush sends what has been written so far without compression and rewinds the buffer.
 */
#include "hosting/HttpResponse.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLog.h"
#include "hosting/HttpRequest.h"
#include "runtime/StringUtils.h"

namespace {

constexpr int64_t cBufferGranularity = 8192;
constexpr size_t cTransmitChunkSize = 102400;

// zlib window bits per encoding name; 0 for a name that is not an encoding.
int WindowBits(std::string_view AEncoding) {
  // Negative bits select raw deflate, MAX_WBITS a zlib wrapper and MAX_WBITS + 16 a gzip wrapper.
  // A result of 0 makes Compress refuse the name.
  if (AEncoding == "deflate") return -MAX_WBITS;  // raw deflate, no header or trailer
  if (AEncoding == "z-deflate") return MAX_WBITS;
  if (AEncoding == "gzip") return MAX_WBITS + 16;
  return 0;
}

// A deflate stream, ended with the object.
class TDeflater {
 public:
  explicit TDeflater(int AWindowBits) {
    fStream.zalloc = Z_NULL;
    fStream.zfree = Z_NULL;
    fStream.opaque = Z_NULL;
    int rc = deflateInit2(&fStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) throw std::runtime_error(ErrorText(rc));
  }
  ~TDeflater() { deflateEnd(&fStream); }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;

  // The compressed form of the bytes in a buffer of at least that length; ALength receives it.
  std::unique_ptr<uint8_t[]> Deflate(const uint8_t* ABytes, uint32_t ASize, uint32_t& ALength) {
    // deflateBound is the largest output the whole input can give, so a single Z_FINISH call must
    // reach Z_STREAM_END; any other result throws.
    uLong bound = deflateBound(&fStream, ASize);
    auto out = std::make_unique_for_overwrite<uint8_t[]>(bound);
    fStream.next_in = const_cast<Bytef*>(ABytes);  // zlib does not write through it
    fStream.avail_in = ASize;
    fStream.next_out = out.get();
    fStream.avail_out = static_cast<uInt>(bound);
    int rc = deflate(&fStream, Z_FINISH);
    if (rc != Z_STREAM_END) throw std::runtime_error(ErrorText(rc));
    ALength = static_cast<uint32_t>(fStream.total_out);
    return out;
  }

 private:
  std::string ErrorText(int ACode) const {
    return fStream.msg != nullptr ? fStream.msg : "zlib error " + std::to_string(ACode);
  }

  z_stream fStream{};
};

std::string HeaderLine(std::string_view AName, std::string_view AValue) {
  std::string line;
  line.reserve(AName.size() + 2 + AValue.size());
  line.append(AName).append(": ").append(AValue);
  return line;
}

}  // namespace

// ---- THttpStream ----

int32_t THttpStream::WriteBuffer(const void* ABytes, int32_t ACount) {
  // 64-bit arithmetic keeps position plus count from overflowing. A refused write returns 0. A
  // write inside the data overwrites it: with size 10 and position 4, writing 3 bytes leaves
  // position 7 and size 10.
  int64_t newEnd = int64_t{fPosition} + ACount;
  if (fPosition < 0 || ACount < 0 || newEnd <= 0 || newEnd > std::numeric_limits<int32_t>::max()) return 0;
  Reserve(newEnd);
  std::memcpy(fBuffer.get() + fPosition, ABytes, static_cast<size_t>(ACount));
  fPosition = static_cast<int32_t>(newEnd);
  fSize = std::max(fSize, fPosition);
  return ACount;
}

void THttpStream::Reserve(int64_t ANeeded) {
  if (ANeeded <= fBufferSize) return;
  // Rounded to a power of two, then to a multiple of 8192, and capped at the int32 maximum: 3
  // bytes give 8192, and 20000 give 32768.
  int64_t capacity = static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(ANeeded)));
  capacity = (capacity + cBufferGranularity - 1) / cBufferGranularity * cBufferGranularity;
  capacity = std::min<int64_t>(capacity, std::numeric_limits<int32_t>::max());
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(capacity));
  // SetPosition clamps the position to fSize, so copying only the first fSize bytes loses nothing.
  if (fSize > 0) std::memcpy(grown.get(), fBuffer.get(), static_cast<size_t>(fSize));
  fBuffer = std::move(grown);
  fBufferSize = static_cast<int32_t>(capacity);
}

void THttpStream::SetPosition(int32_t APosition) { fPosition = std::clamp(APosition, 0, fSize); }

bool THttpStream::Compress(std::string_view AEncoding) {
  int windowBits = WindowBits(AEncoding);
  if (windowBits == 0) return false;
  try {
    TDeflater deflater(windowBits);
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> compressed = deflater.Deflate(fBuffer.get(), static_cast<uint32_t>(fSize), length);
    fUncompressedSize = fSize;
    fBuffer = std::move(compressed);
    // Later writes append after the compressed bytes. If an exception is thrown, none of these
    // assignments has run and the buffer is unchanged.
    fPosition = fSize = fBufferSize = static_cast<int32_t>(length);
    return true;
  } catch (const std::exception& E) {
    Logger().Warn(std::string("Exception at \"THttpStream.Compress\": ") + E.what());
    return false;
  }
}

// ---- THttpResponse ----

THttpResponse::THttpResponse(THttpServerImplementation& AServerImplementation)
    : ContentType("text/html; charset=" + Catalog().QuappBrowserCharSet), ServerImplementation(AServerImplementation) {
  SetProperty_StatusCode(200);
}

void THttpResponse::AddHeader(std::string_view AName, std::string_view AValue) {
  // Set-Cookie lines are always appended, so several cookies can be set. Any other name replaces
  // the first line that StartsText matches against the upper-cased "NAME:".
  if (!SameText(AName, "Set-Cookie")) {
    std::string prefix = UpperCase(AName) + ":";
    auto it = std::find_if(Headers.begin(), Headers.end(),
                           [&prefix](const std::string& ALine) { return StartsText(prefix, ALine); });
    if (it != Headers.end()) {
      *it = HeaderLine(AName, AValue);
      return;
    }
  }
  Headers.push_back(HeaderLine(AName, AValue));
}

std::string THttpResponse::GetHeader(std::string_view AName) const {
  std::string prefix = UpperCase(AName) + ":";
  auto it = std::find_if(Headers.begin(), Headers.end(),
                         [&prefix](const std::string& ALine) { return StartsText(prefix, ALine); });
  // The value keeps the blank that HeaderLine puts after ":", so "Title: Foo" gives " Foo".
  return it == Headers.end() ? std::string() : it->substr(prefix.size());
}

int32_t THttpResponse::WriteBuffer(const void* ABytes, int32_t ACount) {
  // Every write first calls ResetTransmitFile, the same call TransmitFile makes once the file is
  // sent.
  ResetTransmitFile();
  return THttpStream::WriteBuffer(ABytes, ACount);
}

void THttpResponse::WriteString(std::string_view AText) {
  if (AText.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("THttpResponse.WriteString: text too long");
  WriteBuffer(AText.data(), static_cast<int32_t>(AText.size()));
}

void THttpResponse::WritelnString(std::string_view AText) {
  WriteString(AText);
  WriteBuffer("\r", 1);
}

bool THttpResponse::IsOkToCompress(const THttpRequest& ARequest, std::string& AEncoding) const {
  if (BlockCompression || !Catalog().UseCompression) return false;
  for (std::string_view binary :
       {"application/pdf", "application/zip", "application/x-zip-compressed", "application/x-shockwave-flash"})
    if (SameText(ContentType, binary)) return false;
  std::string accepted = LowerCase(ARequest.GetProperty_AcceptEncoding());
  // The checks are substring checks, and deflate is preferred: "gzip, deflate" gives "deflate".
  // AEncoding is set only when true is returned.
  if (accepted.find("deflate") != std::string::npos)
    AEncoding = "deflate";
  else if (accepted.find("gzip") != std::string::npos)
    AEncoding = "gzip";
  else
    return false;
  return true;
}

void THttpResponse::SendHeaders(const THttpRequest* ARequest, bool AUseCompression) {
  // Because of FHeadersSent, a header added after the first send is never sent.
  if (DoNotRespond || FHeadersSent) return;
  const std::pair<std::string_view, const std::string&> fieldHeaders[] = {
      {"Allow", Allow}, {"Derived-From", DerivedFrom}, {"Title", Title},
      {"Content-Version", ContentVersion}, {"Content-Type", ContentType},
  };
  for (const auto& [name, value] : fieldHeaders)
    if (!value.empty()) AddHeader(name, value);
  // A value of -1 leaves Content-Length out. Otherwise it is the caller's value, added before
  // compression changes the body size.
  if (ContentLength != -1) AddHeader("Content-Length", std::to_string(ContentLength));
  std::string encoding;
  // An empty body is not compressed, and a failed Compress leaves the body and headers unchanged.
  if (AUseCompression && ARequest != nullptr && Size() > 0 && IsOkToCompress(*ARequest, encoding) &&
      Compress(encoding)) {
    ContentEncoding = encoding;
    AddHeader("Content-Encoding", encoding);
  }
  ServerImplementation.SendHeaders(Headers);
  FHeadersSent = true;
}

// The traffic monitor of the debug run mode is not part of this build: the service never runs
// in that mode, so composing and flushing go straight to the host.
void THttpResponse::ComposeResponse(const THttpRequest* ARequest) {
  if (DoNotRespond) return;
  SendHeaders(ARequest, true);
  if (HeadersOnly) return;
  SendBuffer();
  TransmitFile();
}

void THttpResponse::Flush(const THttpRequest* ARequest) {
  if (DoNotRespond) return;
  // Headers are sent without compression because more of the body may follow.
  if (!FHeadersSent) SendHeaders(ARequest, false);
  if (HeadersOnly) return;
  ServerImplementation.DisableBuffering();
  SendBuffer();
  // Rewinding lets later writes reuse the buffer. SendBuffer sends only up to Position(), so the
  // old bytes beyond it are not sent again.
  SetPosition(0);
  TransmitFile();
}

void THttpResponse::SendBuffer() {
  if (Position() > 0) ServerImplementation.SendData(Buffer(), static_cast<uint32_t>(Position()));
}

void THttpResponse::TransmitFile() {
  if (!FTransmitFile) return;
  auto chunk = std::make_unique_for_overwrite<uint8_t[]>(cTransmitChunkSize);
  while (true) {
    // Reads until a short read: a 250000-byte file goes out as 102400, 102400 and 45200 bytes.
    size_t count = std::fread(chunk.get(), 1, cTransmitChunkSize, FTransmitFile.get());
    if (count > 0) ServerImplementation.SendData(chunk.get(), static_cast<uint32_t>(count));
    if (count < cTransmitChunkSize) break;
  }
  ResetTransmitFile();
}

void THttpResponse::ForceFileDownload(std::string_view AFileName, int64_t ASize) {
  std::string name;  // quotes and line breaks would end the header value early
  std::copy_if(AFileName.begin(), AFileName.end(), std::back_inserter(name),
               [](char AChar) { return AChar != '"' && AChar != '\r' && AChar != '\n'; });
  AddHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
  ContentLength = ASize;
  ContentType = "application/octet-stream";
}

void THttpResponse::SetFileToTransmit(const std::string& AFileName) {
  ResetTransmitFile();
  FTransmitFile.reset(std::fopen(AFileName.c_str(), "rb"));
  // The file is opened in binary mode, and a failure to open it raises an error.
  if (!FTransmitFile) RaiseError("Cannot open file \"%s\"", {AFileName}, 0, llError);
}
