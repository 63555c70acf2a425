// Outbound HTTP: the one post operation every SOAP and JSON call to another service goes
// through, on libcurl. Connections are kept per thread and reused across calls to the same host;
// a connection on which a post failed is closed, never reused.
//
// Every post is bounded by the catalog's OutboundHttp settings (catalog/OutboundHttpSettings.h):
// connecting may take ConnectTimeout; afterwards the exchange fails once it has moved less than
// one byte a second for ReadTimeout (a slow reply that keeps moving is not cut); a reply may
// hold MaxReplySize bytes, before and after decompression.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/OutboundHttpSettings.h"

// The protocol version asked for "https:" URLs. SSL 2 and 3 no longer exist in the TLS library;
// every member maps to the nearest it offers (TLS 1.0 or later, negotiated upwards).
enum TSoapSSLVersion { lvSSLv2, lvSSLv23, lvSSLv3, lvTLSv1 };

constexpr long cDefaultTimeout = TOutboundHttpSettings{}.ReadTimeout;  // ms, the read time-out of a post

// A post that did not get an HTTP answer (connection refused, time-out, TLS failure, a reply
// over the size bound, a call ended because its caller went). The text names the cause (the
// transport's reason and its error name, "CURLE_..."); it may name the remote host, so it is
// for the log, not for a caller.
class EHttpTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Ending outbound calls with their caller
// An outbound call (a post or a GET) ends before its answer, raising EHttpTransportError
// "Abandoned: <reason>", when the library is being stopped (StopOutboundCalls) or when the
// calling thread's caller no longer wants the answer (TOutboundCallGuard). Both are looked at
// before a call starts and then while it waits: at once when bytes move, about once a second
// while none do (the transport's progress callback).

// From now on every outbound call in flight and every later one ends ("the service is
// stopping"), until ResumeOutboundCalls (the library is started again). Any thread.
void StopOutboundCalls();
void ResumeOutboundCalls();

// For its lifetime, the calling thread's outbound calls end once ACheck returns true: AReason
// is the failure's text for the log ("the caller has gone"). ACheck runs on that thread, at
// most every 100 ms; it must not throw. Guards nest: every guard of the thread is asked.
class TOutboundCallGuard {
 public:
  TOutboundCallGuard(std::function<bool()> ACheck, std::string AReason);
  ~TOutboundCallGuard();
  TOutboundCallGuard(const TOutboundCallGuard&) = delete;
  TOutboundCallGuard& operator=(const TOutboundCallGuard&) = delete;

  // Why the calling thread's outbound calls end now; empty when they may go on. ANow: ask every
  // guard now, however recently it was asked.
  static std::string AbandonReason(bool ANow = false);

 private:
  std::function<bool()> fCheck;
  std::string fReason;
  TOutboundCallGuard* fOuter;
  int64_t fLastAsked = 0;  // steady-clock milliseconds
  bool fAbandoned = false;
};

// A post refused before anything was sent: a value meant for a request header holds a control
// character (a CR or LF would end the header and could start another header or request).
class EHttpRequestRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The post operation: sends ARequest as "text/xml; charset=utf-8" with the "SOAPAction" header
// (two double quotes when ASoapAction is empty) and returns the status code; AReply receives the
// body of any status, AStatus the status line text, AContentEncoding the reply's encoding.
// Failures clear AReply, put the failure text into AStatus and raise: EHttpRequestRefused for a
// SOAP action holding a byte below 0x20 or 0x7F (see CheckHeaderValue), EHttpTransportError for
// a transport failure ("<reason> (CURLE_...)", "Time-out: " first for a time-out, the status
// line after it when one came), a reply over the size bound ("The reply is larger than <n>
// bytes.") or a call that was abandoned ("Abandoned: <reason>").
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

// A GET with the given header lines ("Name: value"), bounded by the same settings as a post, on a
// handle of its own (it is not on a hot path). Returns the status code; AReply receives the body
// of any status, AStatus the reason phrase of the status line ("Forbidden"), AReplyHeaders (when
// given) the reply's header lines. Raises EHttpRequestRefused for a header line holding a control
// character and EHttpTransportError (AStatus holding the failure text) when no answer came.
// Of a reply whose status is not 2xx at most AMaxErrorBody bytes are read and kept: the transfer
// ends there (the connection is closed) and AErrorBodyCut, when given, says so.
int CurlHttpGet(const std::string& AUrl, const std::vector<std::string>& AHeaderLines, std::string& AStatus,
                std::string& AReply, std::vector<std::string>* AReplyHeaders = nullptr,
                size_t AMaxErrorBody = SIZE_MAX, bool* AErrorBodyCut = nullptr);

// Raises EHttpRequestRefused "Refused to send the header "<name>": its value holds a control
// character." when AValue holds a byte below 0x20 (CR, LF and NUL among them) or 0x7F.
void CheckHeaderValue(std::string_view AName, std::string_view AValue);

// Clears status and reply, posts through HttpPostImpl (-1 when none is installed) and decodes a
// "gzip" or "deflate" reply (raw deflate, falling back to the zlib format); a reply that is not
// such a stream stays as it came. A reply that inflates to more than the catalog's
// OutboundHttp.MaxReplySize is cleared and raises EHttpTransportError.
int SendSoapHTTPRequest(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion ASSLVersion,
                        std::string& AStatus, std::string& AReply, const std::string& ARequest);

enum TInflateResult { irInflated, irNotAStream, irTooLarge };

// Decompresses zlib data into AText; AWindowBits as for inflateInit2 (-15 raw deflate, 15 zlib,
// 31 gzip). AText is left alone unless the data is one complete stream of that format that
// inflates to at most AMaxSize bytes.
TInflateResult InflateText(const std::string& ACompressed, int AWindowBits, std::string& AText, size_t AMaxSize);
