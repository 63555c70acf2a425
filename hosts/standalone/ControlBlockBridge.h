// Turns one HTTP request into the extension control block the library expects, calls its
// EntryProc, and collects what the library sent back. Knows nothing of sockets: the server
// hands it the request with the first part of its body and a function that reads the rest,
// which the library pulls through read-client as far as it wants; the server writes the reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using THeaderList = std::vector<std::pair<std::string, std::string>>;

struct THostRequest {
  std::string Method;
  std::string Target;                // as on the request line: the path, then "?" and the query
  std::string Protocol = "HTTP/1.1";
  THeaderList Headers;               // names and values as received
  bool BodyPresent = false;          // the request carried Content-Length or a chunked body
  std::string Body;                  // the body as far as it is read already
  uint64_t UnreadBodyBytes = 0;      // the rest of the body, still to come from the client
  // Reads up to ASize of the unread bytes into ABuffer and returns their count; 0 when the
  // client failed to send them (in time). Asked only for bytes that remain; may block.
  std::function<size_t(char* ABuffer, size_t ASize)> ReadBody;
  // Whether the client still waits for the answer (the library asks while it calls other
  // services, to end those calls once it does not); unset: it does. Called on the worker thread.
  std::function<bool()> CallerWaiting;
  std::string RemoteAddress;
  uint16_t ServerPort = 0;
  bool Https = false;
};

struct THostResponse {
  unsigned StatusCode = 200;
  std::string Reason;                // empty: the standard phrase
  THeaderList Headers;               // without framing headers (Content-Length, Connection ...)
  std::string Body;
};

using TEntryProcFunction = uint32_t (*)(void*);

// How many body bytes the block holds itself; the library reads the rest with read-client.
constexpr uint32_t cPreloadedBodyBytes = 49152;

// One request through EntryProc. The block holds at most cPreloadedBodyBytes of Body; the
// library reads the rest of Body, then the unread bytes, with read-client. The library's reply is buffered whole (the flush flag is
// noted and answered but does not stream). When the library sent no header and no body the
// reply is 500; when it wrote a body without headers, the body goes out with the status from
// the block (200 when unset).
THostResponse RunThroughEntryProc(TEntryProcFunction AEntryProc, const THostRequest& ARequest);

// The server variable name of a request header: upper-cased, "-" to "_", prefixed "HTTP_";
// Content-Length and Content-Type become CONTENT_LENGTH and CONTENT_TYPE.
std::string ServerVariableName(std::string_view AHeaderName);

// The status line text of the send-response-header request ("200 OK"). False when it does
// not start with a three-digit code from 200 to 999 or the phrase holds control characters.
bool ParseStatusText(std::string_view AText, unsigned& ACode, std::string& AReason);

// The header text of the send-response-header request: lines "Name: value" separated by CR LF
// (a lone LF is taken too), no line break needed after the last. Lines without a valid name,
// with control characters in the value, or naming a framing header (Content-Length,
// Transfer-Encoding, Connection, Keep-Alive) are dropped: the server frames the reply itself.
THeaderList ParseHeaderText(std::string_view AText);

// Whether the library takes this request target for a connection test (its "cls" URL parameter
// is "test"), which it answers at once without reading a body or calling anything. False in
// every doubtful case: a query with percent-escapes or the old-style marker, which the library
// decodes before reading the parameters.
bool IsConnectionTest(std::string_view ATarget);
// Whether the library reads the target's "cls" URL parameter as AClass (IsConnectionTest is
// NamesRequestClass(ATarget, "test")); false in the same doubtful cases.
bool NamesRequestClass(std::string_view ATarget, std::string_view AClass);
