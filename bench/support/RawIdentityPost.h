// The identity floor of the benchmarks: the very request bytes the identity client sends for a
// session check, captured once on their way to the transport, then posted raw on a reused
// connection through the HTTP client library itself (one libcurl handle per thread, everything
// but the post set up once), or on a plain socket. Neither goes through our layers.
#pragma once

#include <curl/curl.h>
#include <netinet/tcp.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "hosting/SystemInternet.h"
#include "hosts/RawHttpConnection.h"
#include "identity/vld_ISRemoteClient.h"

// The request of one session check (action and bytes), as the client sends it.
struct TCapturedIdentityRequest {
  std::string Action, Body;
};

namespace raw_identity_detail {
inline TCapturedIdentityRequest& Captured() {
  static TCapturedIdentityRequest captured;
  return captured;
}
inline int CapturingPost(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion ASSLVersion,
                         std::string& AContentEncoding, std::string& AStatus, std::string& AReply,
                         const std::string& ARequest) {
  Captured() = {ASoapAction, ARequest};
  return CurlHttpPost(AUrl, ASoapAction, ASSLVersion, AContentEncoding, AStatus, AReply, ARequest);
}
inline size_t Collect(char* AData, size_t ASize, size_t ACount, void* AReply) {
  static_cast<std::string*>(AReply)->append(AData, ASize * ACount);
  return ASize * ACount;
}
}  // namespace raw_identity_detail

// One session check through the client (the identity units started, the service URL set),
// with the post it makes captured.
inline TCapturedIdentityRequest CaptureSessionCheck(const std::string& ASession) {
  const THttpPostImpl installed = HttpPostImpl;
  HttpPostImpl = &raw_identity_detail::CapturingPost;
  try {
    TISClientPtr client = CreateISClient(nullptr);
    TISUserAccount account;
    client->ValidateRequest(ASession, false, account);
  } catch (...) {
    HttpPostImpl = installed;
    throw;
  }
  HttpPostImpl = installed;
  return raw_identity_detail::Captured();
}

// The captured request posted through libcurl on one handle kept with its connection.
class TLibraryPost {
 public:
  TLibraryPost(const std::string& AUrl, const TCapturedIdentityRequest& ARequest)
      : fRequest(ARequest), fCurl(curl_easy_init()) {
    if (fCurl == nullptr) throw std::runtime_error("curl_easy_init failed");
    fHeaders = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    fHeaders = curl_slist_append(fHeaders, ("SOAPAction: " + fRequest.Action).c_str());
    fHeaders = curl_slist_append(fHeaders, "Expect:");
    curl_easy_setopt(fCurl, CURLOPT_URL, AUrl.c_str());
    curl_easy_setopt(fCurl, CURLOPT_HTTPHEADER, fHeaders);
    curl_easy_setopt(fCurl, CURLOPT_POSTFIELDS, fRequest.Body.data());
    curl_easy_setopt(fCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(fRequest.Body.size()));
    curl_easy_setopt(fCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(fCurl, CURLOPT_WRITEFUNCTION, &raw_identity_detail::Collect);
    curl_easy_setopt(fCurl, CURLOPT_WRITEDATA, &fReply);
  }
  ~TLibraryPost() {
    curl_slist_free_all(fHeaders);
    curl_easy_cleanup(fCurl);
  }
  TLibraryPost(const TLibraryPost&) = delete;
  TLibraryPost& operator=(const TLibraryPost&) = delete;

  void Run() {
    fReply.clear();
    long code = 0;
    if (curl_easy_perform(fCurl) != CURLE_OK || curl_easy_getinfo(fCurl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
        code != 200)
      throw std::runtime_error("raw post through libcurl failed");
  }

 private:
  const TCapturedIdentityRequest fRequest;
  CURL* fCurl;
  curl_slist* fHeaders = nullptr;
  std::string fReply;
};

// The captured request on one plain socket kept open, the reply read whole by its length.
class TSocketPost {
 public:
  TSocketPost(int APort, const TCapturedIdentityRequest& ARequest)
      : fConnection(static_cast<uint16_t>(APort)),
        fRequest("POST /?cls=soap HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) +
                 "\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: " + ARequest.Action +
                 "\r\nContent-Length: " + std::to_string(ARequest.Body.size()) + "\r\n\r\n" + ARequest.Body) {
    const int on = 1;  // as the HTTP library does: no delay for small writes
    setsockopt(fConnection.Socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  void Run() {
    if (!fConnection.Send(fRequest)) throw std::runtime_error("socket post: the connection closed");
    const std::optional<TRawResponse> response = fConnection.ReadResponse();
    if (!response || response->Status != 200) throw std::runtime_error("socket post: no good reply");
  }

 private:
  TRawHttpConnection fConnection;
  std::string fRequest;
};
