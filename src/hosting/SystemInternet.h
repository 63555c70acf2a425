// Outbound HTTP: the one post operation every SOAP and JSON call to another service goes
// through, on libcurl. Connections are kept per thread and reused across calls to the same host.
#pragma once

#include <stdexcept>
#include <string>

// The protocol version asked for "https:" URLs. SSL 2 and 3 no longer exist in the TLS library;
// every member maps to the nearest it offers (TLS 1.0 or later, negotiated upwards).
enum TSoapSSLVersion { lvSSLv2, lvSSLv23, lvSSLv3, lvTLSv1 };

constexpr long cDefaultTimeout = 120000;  // ms, the read time-out of a post

// A post that did not get an HTTP answer (connection refused, time-out, TLS failure).
class EHttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The post operation: sends ARequest as "text/xml; charset=utf-8" with the "SOAPAction" header
// (two double quotes when ASoapAction is empty) and returns the status code; AReply receives the
// body of any status, AStatus the status line text, AContentEncoding the reply's encoding.
// Transport failures clear AReply, put the failure text into AStatus and raise
// EHttpTransportError.
using THttpPostImpl = int (*)(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion ASSLVersion,
                              std::string& AContentEncoding, std::string& AStatus, std::string& AReply,
                              const std::string& ARequest);

// The installed post; set once at unit start-up (InitializeInternet), read afterwards.
extern THttpPostImpl HttpPostImpl;
void InitializeInternet();
void FinalizeInternet();
int CurlHttpPost(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion ASSLVersion,
                 std::string& AContentEncoding, std::string& AStatus, std::string& AReply,
                 const std::string& ARequest);

// Clears status and reply, posts through HttpPostImpl (-1 when none is installed) and decodes a
// "gzip" or "deflate" reply (raw deflate, falling back to the zlib format).
int SendSoapHTTPRequest(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion ASSLVersion,
                        std::string& AStatus, std::string& AReply, const std::string& ARequest);

// Decompresses zlib data; AWindowBits as for inflateInit2 (-15 raw deflate, 15 zlib, 31 gzip).
// Returns false when the data is not a complete stream of that format.
bool InflateText(const std::string& ACompressed, int AWindowBits, std::string& AText);
