/*
 * Runs one request through a library entry procedure using an extension control block. The request
 * is turned into a map of upper-case server variables, and the block's callbacks point back to a
 * per-call exchange object through ConnectionID. The library reads the body through ReadClient,
 * first from the rest of Body and then from the server's ReadBody. It writes reply bytes through
 * WriteClient and sets the status and headers through ServerSupportFunction. Everything is
 * buffered, and Run turns it into one THostResponse once the entry procedure returns. The free
 * helpers parse the status and header texts the library sends and read the "cls" query parameter.
 */
#include "ControlBlockBridge.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "hosting/ExtensionControlBlock.h"

namespace {

// Upper-cases ASCII letters only, without regard to the locale.
char AsciiUpper(char AChar) { return (AChar >= 'a' && AChar <= 'z') ? static_cast<char>(AChar - 'a' + 'A') : AChar; }

bool SameName(std::string_view ALeft, std::string_view ARight) {
  return ALeft.size() == ARight.size() &&
         std::equal(ALeft.begin(), ALeft.end(), ARight.begin(), [](char ALeftChar, char ARightChar) { return AsciiUpper(ALeftChar) == AsciiUpper(ARightChar); });
}

// These are the token characters allowed in HTTP field names.
bool IsTokenChar(char AChar) {
  return (AChar >= '0' && AChar <= '9') || (AChar >= 'a' && AChar <= 'z') || (AChar >= 'A' && AChar <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(AChar) != std::string_view::npos;
}

bool HasControlCharacter(std::string_view AText) {
  return std::any_of(AText.begin(), AText.end(), [](char AChar) {
    auto u = static_cast<unsigned char>(AChar);
    // Tab is allowed, but other C0 controls and DEL are rejected, so a CR or LF can never split a
    // header.
    return (u < 0x20 && AChar != '\t') || u == 0x7F;
  });
}

std::string_view TrimBlanks(std::string_view AText) {
  while (!AText.empty() && (AText.front() == ' ' || AText.front() == '\t')) AText.remove_prefix(1);
  while (!AText.empty() && (AText.back() == ' ' || AText.back() == '\t')) AText.remove_suffix(1);
  return AText;
}

// Headers that describe the connection or the body's length are never taken from the library's
// text.
bool IsFramingHeader(std::string_view AName) {
  for (std::string_view framing : {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive"})
    if (SameName(AName, framing)) return true;
  return false;
}

// The server variables of one request, by upper-case name.
std::map<std::string, std::string> ServerVariables(const THostRequest& ARequest) {
  std::map<std::string, std::string> variables;
  for (const auto& [name, value] : ARequest.Headers) {
    // For example, "X-Forwarded-For" is stored as "HTTP_X_FORWARDED_FOR".
    std::string& slot = variables[ServerVariableName(name)];
    if (!slot.empty()) slot += ", ";  // a repeated header reads as one list
    slot += value;
  }
  const size_t query = ARequest.Target.find('?');
  // substr with npos takes the whole target when there is no '?'.
  const std::string path = ARequest.Target.substr(0, query);
  variables["URL"] = path;
  variables["PATH_INFO"] = path;
  variables["SCRIPT_NAME"] = path;
  variables["QUERY_STRING"] = query == std::string::npos ? std::string() : ARequest.Target.substr(query + 1);
  variables["REQUEST_METHOD"] = ARequest.Method;
  // The body's whole length: the declared one, or that of a chunked body as the server read it,
  // so that a chunked body is measured against the post limits like any other.
  if (ARequest.BodyPresent)
    variables["CONTENT_LENGTH"] = std::to_string(ARequest.Body.size() + ARequest.UnreadBodyBytes);
  else variables.erase("CONTENT_LENGTH");
  variables["REMOTE_ADDR"] = ARequest.RemoteAddress;
  variables["REMOTE_HOST"] = ARequest.RemoteAddress;
  variables["SERVER_PORT"] = std::to_string(ARequest.ServerPort);
  variables["SERVER_PORT_SECURE"] = ARequest.Https ? "1" : "0";
  variables["SERVER_PROTOCOL"] = ARequest.Protocol;
  variables["HTTPS"] = ARequest.Https ? "on" : "off";
  return variables;
}

// One library call: owns the control block, the strings it points to, and what comes back.
class TControlBlockExchange {
 public:
  // fRequest is a reference, so the request must outlive the exchange. The block's string pointers
  // point into members, which is why copying is deleted.
  explicit TControlBlockExchange(const THostRequest& ARequest)
      : fRequest(ARequest), fVariables(ServerVariables(ARequest)) {
    fQueryString = fVariables["QUERY_STRING"];
    fPath = fVariables["URL"];
    auto type = fVariables.find("CONTENT_TYPE");
    fContentType = type == fVariables.end() ? std::string() : type->second;
    // The server bounds the body below 4 GiB.
    const auto total = static_cast<uint32_t>(ARequest.Body.size() + ARequest.UnreadBodyBytes);
    // Up to cPreloadedBodyBytes of Body are offered up front through Data and AvailableBytes.
    // ReadClient continues from this offset, first through the rest of Body and then through
    // ReadBody.
    fReadOffset = std::min(ARequest.Body.size(), size_t{cPreloadedBodyBytes});
    fUnread = ARequest.UnreadBodyBytes;

    fECB.Size = sizeof(TExtensionControlBlock);
    fECB.Version = 0;
    // The static callbacks receive this pointer back and use Self to find the exchange.
    fECB.ConnectionID = this;
    // This is the default code that the library may overwrite; FallbackStatus reads it back.
    fECB.HttpStatusCode = 200;
    fECB.Method = fRequest.Method.c_str();
    fECB.QueryString = fQueryString.c_str();
    fECB.PathInfo = fPath.c_str();
    fECB.PathTranslated = nullptr;
    fECB.TotalBytes = total;
    fECB.AvailableBytes = static_cast<uint32_t>(fReadOffset);
    fECB.Data = reinterpret_cast<const uint8_t*>(fRequest.Body.data());
    fECB.ContentType = fContentType.c_str();
    fECB.GetServerVariable = &GetServerVariable;
    fECB.WriteClient = &WriteClient;
    fECB.ReadClient = &ReadClient;
    fECB.ServerSupportFunction = &ServerSupportFunction;
  }
  TControlBlockExchange(const TControlBlockExchange&) = delete;
  TControlBlockExchange& operator=(const TControlBlockExchange&) = delete;

  THostResponse Run(TEntryProcFunction AEntryProc) {
    const uint32_t result = AEntryProc(&fECB);
    THostResponse response;
    // When neither headers nor body came back, the reply is a 500. A zero result from the entry
    // procedure chooses the "failed" text.
    if (!fHeadersSent && fBody.empty()) {
      response.StatusCode = 500;
      response.Body = result == 0 ? "The service failed to answer this request.\n"
                                  : "The service sent no response.\n";
      response.Headers.emplace_back("Content-Type", "text/plain");
      return response;
    }
    // A status sent with the headers wins. Otherwise the block's HttpStatusCode is used if it lies
    // in 200..999, else 200. For example, a block left at 404 gives 404, and one set to 150 gives
    // 200.
    response.StatusCode = fStatusCode != 0 ? fStatusCode : FallbackStatus();
    response.Reason = std::move(fReason);
    response.Headers = std::move(fHeaders);
    response.Body = std::move(fBody);
    return response;
  }

 private:
  unsigned FallbackStatus() const {
    return fECB.HttpStatusCode >= 200 && fECB.HttpStatusCode <= 999 ? fECB.HttpStatusCode : 200;
  }

  static TControlBlockExchange& Self(void* AConnection) { return *static_cast<TControlBlockExchange*>(AConnection); }

  static int GetServerVariable(void* AConnection, const char* AName, char* ABuffer, uint32_t* ASize) {
    if (AName == nullptr || ASize == nullptr) return 0;
    auto& self = Self(AConnection);
    std::string name(AName);
    // Names are matched case-insensitively by upper-casing them, since the map keys are
    // upper-case.
    std::transform(name.begin(), name.end(), name.begin(), AsciiUpper);
    auto it = self.fVariables.find(name);
    if (it == self.fVariables.end()) return 0;
    const auto needed = static_cast<uint32_t>(it->second.size() + 1);
    // This is the size-query protocol: needed counts the terminator (3 for "80"). With a null or
    // short buffer, the size is written and 0 is returned so the caller can retry.
    if (ABuffer == nullptr || *ASize < needed) {
      *ASize = needed;
      return 0;
    }
    std::memcpy(ABuffer, it->second.c_str(), needed);
    *ASize = needed;
    return 1;
  }

  static int WriteClient(void* AConnection, const void* ABytes, uint32_t* ACount, uint32_t /*AFlags*/) {
    // A null buffer is accepted only with a zero count. AFlags is ignored because the reply is
    // buffered whole.
    if (ACount == nullptr || (ABytes == nullptr && *ACount > 0)) return 0;
    Self(AConnection).fBody.append(static_cast<const char*>(ABytes), *ACount);
    return 1;
  }

  static int ReadClient(void* AConnection, void* ABuffer, uint32_t* ASize) {
    if (ASize == nullptr || (ABuffer == nullptr && *ASize > 0)) return 0;
    auto& self = Self(AConnection);
    const std::string& body = self.fRequest.Body;
    // What is left of the in-memory Body is served before any byte is pulled through ReadBody.
    if (self.fReadOffset < body.size()) {
      const size_t count = std::min<size_t>(*ASize, body.size() - self.fReadOffset);
      std::memcpy(ABuffer, body.data() + self.fReadOffset, count);
      self.fReadOffset += count;
      *ASize = static_cast<uint32_t>(count);
      return 1;
    }
    // The end of the body, and a request for zero bytes, both succeed with a size of 0.
    if (self.fUnread == 0 || *ASize == 0) {  // the end of the body
      *ASize = 0;
      return 1;
    }
    // Never asks for more than the bytes still expected from ReadBody.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(*ASize, self.fUnread));
    // After one failed read, no further reads are tried; every later call fails with a size of 0.
    const size_t count = self.fReadFailed ? 0 : self.ReadUnread(static_cast<char*>(ABuffer), wanted);
    *ASize = static_cast<uint32_t>(count);
    if (count == 0) {
      self.fReadFailed = true;  // the client failed; the body stays short
      return 0;
    }
    self.fUnread -= count;
    return 1;
  }

  // The server's reader, which must not throw into the library.
  size_t ReadUnread(char* ABuffer, size_t AWanted) const noexcept {
    if (!fRequest.ReadBody) return 0;
    try {
      // The result is clamped to AWanted, so fUnread is never reduced by more than was asked.
      return std::min(fRequest.ReadBody(ABuffer, AWanted), AWanted);
    } catch (...) {
      return 0;
    }
  }

  static int ServerSupportFunction(void* AConnection, uint32_t ARequest, void* ABuffer, uint32_t* ASize,
                                   void* AExtra) {
    auto& self = Self(AConnection);
    switch (ARequest) {
      case cSupportSendResponseHeader: return self.SendResponseHeader(static_cast<const char*>(ABuffer),
                                                                      static_cast<const char*>(AExtra));
      case cSupportSetFlushFlag: return 1;  // the reply is buffered whole in any case
      case cSupportIsConnected: {
        // ASize is optional. A request without a CallerWaiting check counts as still connected,
        // and the answer is written as an int32 of 1 or 0.
        if (ABuffer == nullptr || (ASize != nullptr && *ASize < sizeof(int32_t))) return 0;
        const int32_t waiting = !self.fRequest.CallerWaiting || self.fRequest.CallerWaiting() ? 1 : 0;
        std::memcpy(ABuffer, &waiting, sizeof waiting);
        return 1;
      }
      // Every other support request fails.
      default: return 0;
    }
  }

  int SendResponseHeader(const char* AStatus, const char* AHeaders) {
    unsigned code = 0;
    std::string reason;
    // An unparsable status leaves the earlier code in place, but the headers are still taken.
    if (AStatus != nullptr && ParseStatusText(AStatus, code, reason)) {
      fStatusCode = code;
      fReason = std::move(reason);
    }
    THeaderList headers = AHeaders != nullptr ? ParseHeaderText(AHeaders) : THeaderList();
    // Headers sent twice: the later ones are added to the earlier.
    fHeaders.insert(fHeaders.end(), std::make_move_iterator(headers.begin()), std::make_move_iterator(headers.end()));
    // This is set even when the status was rejected, so Run no longer answers 500 for this
    // exchange.
    fHeadersSent = true;
    return 1;
  }

  const THostRequest& fRequest;
  std::map<std::string, std::string> fVariables;
  std::string fQueryString, fPath, fContentType;
  size_t fReadOffset = 0;  // into fRequest.Body
  uint64_t fUnread = 0;    // bytes still to come through fRequest.ReadBody
  bool fReadFailed = false;
  TExtensionControlBlock fECB{};

  bool fHeadersSent = false;
  unsigned fStatusCode = 0;
  std::string fReason;
  THeaderList fHeaders;
  std::string fBody;
};

}  // namespace

// "Content-Type" becomes "CONTENT_TYPE" with no prefix, while "Accept" becomes "HTTP_ACCEPT"; the
// extra 5 bytes reserved are for "HTTP_".
std::string ServerVariableName(std::string_view AHeaderName) {
  std::string name;
  name.reserve(AHeaderName.size() + 5);
  for (char c : AHeaderName) name += c == '-' ? '_' : AsciiUpper(c);
  if (name == "CONTENT_LENGTH" || name == "CONTENT_TYPE") return name;
  return "HTTP_" + name;
}

// "404 Not Found" gives 404 and "Not Found". A bare "200" gives an empty reason. "200OK",
// non-digits, codes below 200 and reasons with control characters are rejected, leaving the
// outputs untouched.
bool ParseStatusText(std::string_view AText, unsigned& ACode, std::string& AReason) {
  if (AText.size() < 3 || !std::all_of(AText.begin(), AText.begin() + 3, [](char AChar) { return AChar >= '0' && AChar <= '9'; }))
    return false;
  if (AText.size() > 3 && AText[3] != ' ') return false;
  const unsigned code = static_cast<unsigned>((AText[0] - '0') * 100 + (AText[1] - '0') * 10 + (AText[2] - '0'));
  std::string_view reason = AText.size() > 4 ? TrimBlanks(AText.substr(4)) : std::string_view();
  if (code < 200 || HasControlCharacter(reason)) return false;
  ACode = code;
  AReason = reason;
  return true;
}

THeaderList ParseHeaderText(std::string_view AText) {
  THeaderList headers;
  size_t start = 0;
  while (start < AText.size()) {
    // Lines are split at LF with a trailing CR removed. A blank line or a line with no name before
    // its colon is skipped.
    size_t end = AText.find('\n', start);
    if (end == std::string_view::npos) end = AText.size();
    std::string_view line = AText.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;

    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = TrimBlanks(line.substr(colon + 1));
    // A header with an invalid name, a control character in its value, or a framing name is
    // dropped without error.
    if (!std::all_of(name.begin(), name.end(), IsTokenChar) || HasControlCharacter(value) || IsFramingHeader(name))
      continue;
    headers.emplace_back(std::string(name), std::string(value));
  }
  return headers;
}

bool NamesRequestClass(std::string_view ATarget, std::string_view AClass) {
  const size_t mark = ATarget.find('?');
  if (mark == std::string_view::npos) return false;
  std::string_view query = ATarget.substr(mark + 1);
  // A query containing any '%' or "v2url=1" never matches.
  if (query.find('%') != std::string_view::npos || query.find("v2url=1") != std::string_view::npos) return false;
  // The library's reading: pieces between "&" up to the first empty one, the first piece named
  // "cls" (in any case) decides.
  while (!query.empty()) {
    const size_t end = std::min(query.find('&'), query.size());
    const std::string_view piece = query.substr(0, end);
    // An empty piece ends the search. With AClass "test", "?a=1&&cls=test" gives false and
    // "?a=1&CLS=Test" gives true. A bare "cls" with no '=' decides false.
    if (piece.empty()) return false;
    const size_t equals = piece.find('=');
    if (SameName(piece.substr(0, equals), "cls"))
      return equals != std::string_view::npos && SameName(piece.substr(equals + 1), AClass);
    // Clamping to the size handles the last piece, which has no '&' after it.
    query.remove_prefix(std::min(end + 1, query.size()));
  }
  return false;
}

bool IsConnectionTest(std::string_view ATarget) { return NamesRequestClass(ATarget, "test"); }

THostResponse RunThroughEntryProc(TEntryProcFunction AEntryProc, const THostRequest& ARequest) {
  // The exchange lives only for this call; Run moves the buffered reply out of it.
  TControlBlockExchange exchange(ARequest);
  return exchange.Run(AEntryProc);
}
