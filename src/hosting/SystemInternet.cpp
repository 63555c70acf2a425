#include "hosting/SystemInternet.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "catalog/SystemCatalog.h"
#include "runtime/StringUtils.h"

THttpPostImpl HttpPostImpl = nullptr;

namespace {

std::atomic<bool> gOutboundStopped{false};
thread_local TOutboundCallGuard* tvInnermostGuard = nullptr;

constexpr int64_t cGuardCheckIntervalMs = 100;
constexpr std::string_view cAbandonedPrefix = "Abandoned: ";

int64_t SteadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct TCurlDeleter {
  void operator()(CURL* AHandle) const { curl_easy_cleanup(AHandle); }
};
struct TSlistDeleter {
  void operator()(curl_slist* AList) const { curl_slist_free_all(AList); }
};

// One handle per thread: curl keeps that handle's connections open between posts, so calls to
// the same host reuse them. The handle stays configured between posts: what a post sets is set
// again only when it differs from the previous post's (address, action, bounds), and the
// per-post values (body, reply and error buffers) are set every time.
class TThreadHandle {
 public:
  TThreadHandle() : fCurl(curl_easy_init()) {}
  CURL* Get() {
    if (!fCurl) throw EHttpTransportError("The HTTP client could not be created");
    return fCurl.get();
  }
  // The settings of a post: set on the handle when they differ from those it holds.
  void Configure(const std::string& AUrl, const std::string& ASoapAction, long ASSLVersion,
                 const TOutboundHttpSettings& ASettings);
  // After a failed post the handle is set up whole again for the next one.
  void Forget() { fConfigured = false; }

 private:
  // The header list outlives the handle that points to it.
  std::unique_ptr<curl_slist, TSlistDeleter> fHeaders;
  std::unique_ptr<CURL, TCurlDeleter> fCurl;
  bool fConfigured = false;
  std::string fUrl, fSoapAction;
  long fSSLVersion = -1;
  int32_t fConnectTimeout = 0, fReadTimeout = 0;
  int64_t fMaxReplySize = 0;
};

TThreadHandle& ThreadHandle() {
  thread_local TThreadHandle handle;
  return handle;
}

long CurlSSLVersion(TSoapSSLVersion AVersion) {
  return AVersion == lvSSLv23 ? CURL_SSLVERSION_DEFAULT : CURL_SSLVERSION_TLSv1;
}

struct TReplyParts {
  std::string* Body;
  size_t MaxBody;
  bool TooLarge = false;
  std::string StatusLine;
  std::string ContentEncoding;
  std::vector<std::string>* HeaderLines = nullptr;  // every header line of the final reply, when set
  std::string Abandoned;  // why the call was ended early (the progress callback)
  size_t MaxErrorBody = SIZE_MAX;  // the most kept of a reply that is not 2xx; the rest is not read
  bool ErrorBodyCut = false;
};

// True when the status line ("HTTP/1.1 403 Forbidden") holds a code outside 2xx.
bool IsErrorStatusLine(const std::string& AStatusLine) {
  const size_t code = AStatusLine.find(' ');
  return code != std::string::npos && code + 1 < AStatusLine.size() && AStatusLine[code + 1] != '2';
}

// The transport's progress callback: a non-zero return ends the transfer.
int CheckAbandoned(void* AUser, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* parts = static_cast<TReplyParts*>(AUser);
  try {
    std::string reason = TOutboundCallGuard::AbandonReason();
    if (reason.empty()) return 0;
    parts->Abandoned = std::move(reason);
  } catch (...) {
    return 0;  // nothing is known to be gone
  }
  return 1;
}

// Refuses a call whose caller is gone already, before anything is sent.
void RefuseAbandonedCall(std::string& AStatus) {
  std::string reason = TOutboundCallGuard::AbandonReason(true);
  if (reason.empty()) return;
  AStatus = std::string(cAbandonedPrefix) + reason;
  throw EHttpTransportError(AStatus);
}

// The name of a transport result, for the log.
std::string CurlCodeName(CURLcode ACode) {
  switch (ACode) {
    case CURLE_COULDNT_RESOLVE_HOST: return "CURLE_COULDNT_RESOLVE_HOST";
    case CURLE_COULDNT_CONNECT: return "CURLE_COULDNT_CONNECT";
    case CURLE_OPERATION_TIMEDOUT: return "CURLE_OPERATION_TIMEDOUT";
    case CURLE_GOT_NOTHING: return "CURLE_GOT_NOTHING";
    case CURLE_RECV_ERROR: return "CURLE_RECV_ERROR";
    case CURLE_SEND_ERROR: return "CURLE_SEND_ERROR";
    case CURLE_PARTIAL_FILE: return "CURLE_PARTIAL_FILE";
    case CURLE_WRITE_ERROR: return "CURLE_WRITE_ERROR";
    case CURLE_FILESIZE_EXCEEDED: return "CURLE_FILESIZE_EXCEEDED";
    case CURLE_ABORTED_BY_CALLBACK: return "CURLE_ABORTED_BY_CALLBACK";
    case CURLE_SSL_CONNECT_ERROR: return "CURLE_SSL_CONNECT_ERROR";
    case CURLE_PEER_FAILED_VERIFICATION: return "CURLE_PEER_FAILED_VERIFICATION";
    case CURLE_URL_MALFORMAT: return "CURLE_URL_MALFORMAT";
    case CURLE_UNSUPPORTED_PROTOCOL: return "CURLE_UNSUPPORTED_PROTOCOL";
    default: return "CURLE " + std::to_string(static_cast<int>(ACode));
  }
}

std::string ReplyTooLargeText(size_t AMaxSize);

// The text of a failed transfer, with its cause: the call was abandoned, the reply went over the
// size bound, or the transport's reason with its result name; the status line when one came.
std::string TransferFailureText(CURLcode AResult, const char* AErrorBuffer, const TReplyParts& AParts) {
  if (!AParts.Abandoned.empty()) return std::string(cAbandonedPrefix) + AParts.Abandoned;
  if (AParts.TooLarge || AResult == CURLE_FILESIZE_EXCEEDED) return ReplyTooLargeText(AParts.MaxBody);
  std::string text = AResult == CURLE_OPERATION_TIMEDOUT ? "Time-out: " : "";
  text += AErrorBuffer[0] ? std::string(AErrorBuffer) : std::string(curl_easy_strerror(AResult));
  text += " (" + CurlCodeName(AResult) + ")";
  if (!AParts.StatusLine.empty()) text += " after the status line \"" + AParts.StatusLine + "\"";
  return text;
}

std::string ReplyTooLargeText(size_t AMaxSize) {
  return "The reply is larger than " + std::to_string(AMaxSize) + " bytes.";
}

// The callbacks run inside curl's C code: nothing may be thrown through it. Returning a count
// other than the one given makes curl abort the transfer.
size_t CollectBody(char* AData, size_t ASize, size_t ACount, void* AUser) noexcept {
  auto* parts = static_cast<TReplyParts*>(AUser);
  const size_t length = ASize * ACount;
  const size_t errorRoom = parts->MaxErrorBody - std::min(parts->MaxErrorBody, parts->Body->size());
  if (parts->MaxErrorBody != SIZE_MAX && length > errorRoom && IsErrorStatusLine(parts->StatusLine)) {
    // An error body beyond its bound: what fits is kept, the transfer ends here.
    try {
      parts->Body->append(AData, errorRoom);
    } catch (...) {
    }
    parts->ErrorBodyCut = true;
    return 0;
  }
  if (length > parts->MaxBody - parts->Body->size()) {
    parts->TooLarge = true;
    return 0;
  }
  try {
    parts->Body->append(AData, length);
  } catch (...) {
    return 0;
  }
  return length;
}

constexpr size_t cMaxReplyHeaderLines = 200;

size_t CollectHeader(char* AData, size_t ASize, size_t ACount, void* AUser) noexcept {
  auto* parts = static_cast<TReplyParts*>(AUser);
  try {
    std::string line = Trim(std::string_view(AData, ASize * ACount));
    if (StartsText("HTTP/", line)) {
      parts->StatusLine = line;  // the last status line wins (after "100 Continue")
      parts->ContentEncoding.clear();
      if (parts->HeaderLines) parts->HeaderLines->clear();
    } else if (parts->HeaderLines && !line.empty() && parts->HeaderLines->size() < cMaxReplyHeaderLines) {
      parts->HeaderLines->push_back(line);
    }
    if (StartsText("Content-Encoding:", line)) {
      parts->ContentEncoding = Trim(std::string_view(line).substr(17));
    }
  } catch (...) {
    return 0;
  }
  return ASize * ACount;
}

// Seconds for curl's low-speed check: the read time-out rounded up, at least one.
long StallSeconds(int32_t AReadTimeoutMs) { return std::max<long>(1, (static_cast<long>(AReadTimeoutMs) + 999) / 1000); }

void TThreadHandle::Configure(const std::string& AUrl, const std::string& ASoapAction, long ASSLVersion,
                              const TOutboundHttpSettings& ASettings) {
  CURL* curl = Get();
  if (!fConfigured) {
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckAbandoned);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    // No total time-out: a reply that keeps moving may take as long as it needs; one that moves
    // less than a byte a second for the read time-out is abandoned.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    fUrl.clear();
    fSoapAction.clear();
    fHeaders.reset();
    fSSLVersion = -1;
    fConnectTimeout = fReadTimeout = -1;
    fMaxReplySize = -1;
  }
  if (!fConfigured || fUrl != AUrl) {
    curl_easy_setopt(curl, CURLOPT_URL, AUrl.c_str());
    fUrl = AUrl;
  }
  if (!fHeaders || fSoapAction != ASoapAction) {
    const std::string action = "SOAPAction: " + (ASoapAction.empty() ? std::string("\"\"") : ASoapAction);
    std::unique_ptr<curl_slist, TSlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8"));
    if (!headers || !curl_slist_append(headers.get(), action.c_str()) || !curl_slist_append(headers.get(), "Expect:"))
      throw std::bad_alloc();  // "Expect:": no "100 Continue" round trip
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    fHeaders = std::move(headers);
    fSoapAction = ASoapAction;
  }
  if (fSSLVersion != ASSLVersion) {
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, ASSLVersion);
    fSSLVersion = ASSLVersion;
  }
  if (fConnectTimeout != ASettings.ConnectTimeout) {
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ASettings.ConnectTimeout));
    fConnectTimeout = ASettings.ConnectTimeout;
  }
  if (fReadTimeout != ASettings.ReadTimeout) {
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, StallSeconds(ASettings.ReadTimeout));
    fReadTimeout = ASettings.ReadTimeout;
  }
  if (fMaxReplySize != ASettings.MaxReplySize) {
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(ASettings.MaxReplySize));
    fMaxReplySize = ASettings.MaxReplySize;
  }
  fConfigured = true;
}

// The reason phrase of a status line: "HTTP/1.1 403 Forbidden" gives "Forbidden".
std::string ReasonPhrase(const std::string& AStatusLine) {
  const size_t code = AStatusLine.find(' ');
  if (code == std::string::npos) return AStatusLine;
  const size_t reason = AStatusLine.find(' ', code + 1);
  return reason == std::string::npos ? std::string() : AStatusLine.substr(reason + 1);
}

}  // namespace

int CurlHttpGet(const std::string& AUrl, const std::vector<std::string>& AHeaderLines, std::string& AStatus,
                std::string& AReply, std::vector<std::string>* AReplyHeaders, size_t AMaxErrorBody,
                bool* AErrorBodyCut) {
  if (AErrorBodyCut) *AErrorBodyCut = false;
  AReply.clear();
  AStatus.clear();
  if (AReplyHeaders) AReplyHeaders->clear();
  RefuseAbandonedCall(AStatus);
  std::unique_ptr<curl_slist, TSlistDeleter> headers;
  for (const std::string& line : AHeaderLines) {
    CheckHeaderValue(line.substr(0, line.find(':')), line);
    curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
    if (!appended) throw std::bad_alloc();
    if (!headers) headers.reset(appended);
  }
  std::unique_ptr<CURL, TCurlDeleter> handle(curl_easy_init());
  if (!handle) throw EHttpTransportError("The HTTP client could not be created");
  CURL* curl = handle.get();
  const TOutboundHttpSettings& settings = Catalog().OutboundHttp;
  TReplyParts parts{&AReply, static_cast<size_t>(settings.MaxReplySize), false, {}, {}, AReplyHeaders, {}, AMaxErrorBody};
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_URL, AUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &parts);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &parts);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckAbandoned);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &parts);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, StallSeconds(settings.ReadTimeout));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.ConnectTimeout));
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.MaxReplySize));
  const CURLcode result = curl_easy_perform(curl);
  if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && parts.ErrorBodyCut)) {
    AReply.clear();
    AStatus = TransferFailureText(result, error, parts);
    throw EHttpTransportError(AStatus);
  }
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  AStatus = ReasonPhrase(parts.StatusLine);
  if (AErrorBodyCut) *AErrorBodyCut = parts.ErrorBodyCut;
  return static_cast<int>(code);
}

void InitializeInternet() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  ResumeOutboundCalls();
  HttpPostImpl = &CurlHttpPost;
}

void StopOutboundCalls() { gOutboundStopped.store(true, std::memory_order_release); }
void ResumeOutboundCalls() { gOutboundStopped.store(false, std::memory_order_release); }

TOutboundCallGuard::TOutboundCallGuard(std::function<bool()> ACheck, std::string AReason)
    : fCheck(std::move(ACheck)), fReason(std::move(AReason)), fOuter(tvInnermostGuard) {
  tvInnermostGuard = this;
}

TOutboundCallGuard::~TOutboundCallGuard() { tvInnermostGuard = fOuter; }

std::string TOutboundCallGuard::AbandonReason(bool ANow) {
  if (gOutboundStopped.load(std::memory_order_acquire)) return "the service is stopping";
  const int64_t now = SteadyMilliseconds();
  for (TOutboundCallGuard* guard = tvInnermostGuard; guard; guard = guard->fOuter) {
    // Once gone, a caller stays gone.
    if (!guard->fAbandoned && guard->fCheck && (ANow || now - guard->fLastAsked >= cGuardCheckIntervalMs)) {
      guard->fLastAsked = now;
      guard->fAbandoned = guard->fCheck();
    }
    if (guard->fAbandoned) return guard->fReason;
  }
  return {};
}

void FinalizeInternet() { HttpPostImpl = nullptr; }

void CheckHeaderValue(std::string_view AName, std::string_view AValue) {
  for (const unsigned char c : AValue)
    if (c < 0x20 || c == 0x7F)
      throw EHttpRequestRefused("Refused to send the header \"" + std::string(AName) +
                                "\": its value holds a control character.");
}

int CurlHttpPost(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion ASSLVersion,
                 std::string& AContentEncoding, std::string& AStatus, std::string& AReply,
                 const std::string& ARequest) {
  AReply.clear();
  try {
    CheckHeaderValue("SOAPAction", ASoapAction);
  } catch (const EHttpRequestRefused& E) {
    AStatus = E.what();
    throw;
  }
  RefuseAbandonedCall(AStatus);
  const TOutboundHttpSettings& settings = Catalog().OutboundHttp;
  TThreadHandle& handle = ThreadHandle();
  CURL* curl = handle.Get();
  TReplyParts parts{&AReply, static_cast<size_t>(settings.MaxReplySize), false, {}, {}, nullptr, {}};
  // The version asked for "https:" URLs; others keep curl's default.
  handle.Configure(AUrl, ASoapAction, StartsText("https:", AUrl) ? CurlSSLVersion(ASSLVersion) : static_cast<long>(CURL_SSLVERSION_DEFAULT),
                   settings);
  char error[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ARequest.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ARequest.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &parts);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &parts);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &parts);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  const CURLcode result = curl_easy_perform(curl);
  // The buffers and the reply parts are about to go out of scope.
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  if (result != CURLE_OK) {
    handle.Forget();
    AReply.clear();
    AStatus = TransferFailureText(result, error, parts);
    throw EHttpTransportError(AStatus);
  }
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  AStatus = parts.StatusLine;
  AContentEncoding = parts.ContentEncoding;
  return static_cast<int>(code);
}

TInflateResult InflateText(const std::string& ACompressed, int AWindowBits, std::string& AText, size_t AMaxSize) {
  z_stream stream{};
  if (inflateInit2(&stream, AWindowBits) != Z_OK) return irNotAStream;
  std::string out;
  char chunk[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(ACompressed.data()));
  stream.avail_in = static_cast<uInt>(ACompressed.size());
  int status = Z_OK;
  bool tooLarge = false;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk);
    stream.avail_out = sizeof chunk;
    status = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = sizeof chunk - stream.avail_out;
    if (produced > AMaxSize - out.size()) {
      tooLarge = true;
      break;
    }
    out.append(chunk, produced);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // input ended before the stream did
  }
  inflateEnd(&stream);
  if (tooLarge) return irTooLarge;
  if (status != Z_STREAM_END) return irNotAStream;
  AText = std::move(out);
  return irInflated;
}

int SendSoapHTTPRequest(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion ASSLVersion,
                        std::string& AStatus, std::string& AReply, const std::string& ARequest) {
  AStatus.clear();
  AReply.clear();
  if (!HttpPostImpl) return -1;
  std::string encoding;
  int code = HttpPostImpl(AUrl, ASoapAction, ASSLVersion, encoding, AStatus, AReply, ARequest);
  if (AReply.empty()) return code;
  const size_t maxSize = static_cast<size_t>(Catalog().OutboundHttp.MaxReplySize);
  TInflateResult result = irNotAStream;
  if (ContainsText(encoding, "gzip")) {
    result = InflateText(AReply, 31, AReply, maxSize);
  } else if (ContainsText(encoding, "deflate")) {
    result = InflateText(AReply, -MAX_WBITS, AReply, maxSize);
    if (result == irNotAStream) result = InflateText(AReply, MAX_WBITS, AReply, maxSize);
  }
  if (result == irTooLarge) {
    AReply.clear();
    AStatus = ReplyTooLargeText(maxSize);
    throw EHttpTransportError(AStatus);
  }
  return code;
}
