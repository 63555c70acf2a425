#include "hosting/SystemInternet.h"

#include <curl/curl.h>
#include <zlib.h>

#include <memory>

#include "runtime/StringUtils.h"

THttpPostImpl HttpPostImpl = nullptr;

namespace {

struct TCurlDeleter {
  void operator()(CURL* AHandle) const { curl_easy_cleanup(AHandle); }
};
struct TSlistDeleter {
  void operator()(curl_slist* AList) const { curl_slist_free_all(AList); }
};

// One handle per thread: curl keeps that handle's connections open between posts, so calls to
// the same host reuse them.
CURL* ThreadHandle() {
  thread_local std::unique_ptr<CURL, TCurlDeleter> handle(curl_easy_init());
  if (!handle) throw EHttpTransportError("The HTTP client could not be created");
  curl_easy_reset(handle.get());
  return handle.get();
}

long CurlSSLVersion(TSoapSSLVersion AVersion) {
  return AVersion == lvSSLv23 ? CURL_SSLVERSION_DEFAULT : CURL_SSLVERSION_TLSv1;
}

struct TReplyParts {
  std::string* Body;
  std::string StatusLine;
  std::string ContentEncoding;
};

size_t CollectBody(char* AData, size_t ASize, size_t ACount, void* AUser) {
  static_cast<TReplyParts*>(AUser)->Body->append(AData, ASize * ACount);
  return ASize * ACount;
}

size_t CollectHeader(char* AData, size_t ASize, size_t ACount, void* AUser) {
  auto* parts = static_cast<TReplyParts*>(AUser);
  std::string line = Trim(std::string_view(AData, ASize * ACount));
  if (StartsText("HTTP/", line)) {
    parts->StatusLine = line;  // the last status line wins (after "100 Continue")
    parts->ContentEncoding.clear();
  } else if (StartsText("Content-Encoding:", line)) {
    parts->ContentEncoding = Trim(std::string_view(line).substr(17));
  }
  return ASize * ACount;
}

}  // namespace

void InitializeInternet() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  HttpPostImpl = &CurlHttpPost;
}

void FinalizeInternet() { HttpPostImpl = nullptr; }

int CurlHttpPost(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion ASSLVersion,
                 std::string& AContentEncoding, std::string& AStatus, std::string& AReply,
                 const std::string& ARequest) {
  AReply.clear();
  CURL* curl = ThreadHandle();
  TReplyParts parts{&AReply, {}, {}};
  std::string action = "SOAPAction: " + (ASoapAction.empty() ? std::string("\"\"") : ASoapAction);
  std::unique_ptr<curl_slist, TSlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8"));
  curl_slist_append(headers.get(), action.c_str());
  curl_slist_append(headers.get(), "Expect:");  // no "100 Continue" round trip
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, AUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ARequest.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ARequest.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, cDefaultTimeout);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &parts);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &parts);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  if (StartsText("https:", AUrl)) curl_easy_setopt(curl, CURLOPT_SSLVERSION, CurlSSLVersion(ASSLVersion));
  CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK) {
    AReply.clear();
    AStatus = error[0] ? error : curl_easy_strerror(result);
    throw EHttpTransportError(AStatus);
  }
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  AStatus = parts.StatusLine;
  AContentEncoding = parts.ContentEncoding;
  return static_cast<int>(code);
}

bool InflateText(const std::string& ACompressed, int AWindowBits, std::string& AText) {
  z_stream stream{};
  if (inflateInit2(&stream, AWindowBits) != Z_OK) return false;
  std::string out;
  char chunk[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(ACompressed.data()));
  stream.avail_in = static_cast<uInt>(ACompressed.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk, sizeof chunk - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // input ended before the stream did
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return false;
  AText = std::move(out);
  return true;
}

int SendSoapHTTPRequest(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion ASSLVersion,
                        std::string& AStatus, std::string& AReply, const std::string& ARequest) {
  AStatus.clear();
  AReply.clear();
  if (!HttpPostImpl) return -1;
  std::string encoding;
  int code = HttpPostImpl(AUrl, ASoapAction, ASSLVersion, encoding, AStatus, AReply, ARequest);
  if (AReply.empty()) return code;
  std::string decoded;
  if (ContainsText(encoding, "gzip")) {
    if (InflateText(AReply, 31, decoded)) AReply = std::move(decoded);
  } else if (ContainsText(encoding, "deflate")) {
    if (InflateText(AReply, -MAX_WBITS, decoded) || InflateText(AReply, MAX_WBITS, decoded)) AReply = std::move(decoded);
  }
  return code;
}
