// A plain TCP connection to 127.0.0.1 for end-to-end tests: sends bytes exactly as given and
// reads responses framed by Content-Length or chunked, so malformed and partial requests can be
// sent too.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TRawResponse {
  int Status = 0;
  std::string Reason;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The value of the first header of that name (case-insensitive), empty when absent.
  std::string Header(std::string_view AName) const {
    for (const auto& [name, value] : Headers)
      if (name.size() == AName.size() &&
          std::equal(name.begin(), name.end(), AName.begin(), [](char ALeft, char ARight) { return std::tolower(ALeft) == std::tolower(ARight); }))
        return value;
    return {};
  }
};

class TRawHttpConnection {
 public:
  // ASourceAddress: the local address to connect from (another loopback address, say), or
  // null for any.
  explicit TRawHttpConnection(uint16_t APort, const char* ASourceAddress = nullptr) {
    fSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (fSocket < 0) throw std::runtime_error("socket failed");
    timeval timeout{30, 0};  // no test waits forever on a server that does not answer
    setsockopt(fSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (ASourceAddress != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      if (inet_pton(AF_INET, ASourceAddress, &source.sin_addr) != 1 ||
          bind(fSocket, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
        close(fSocket);
        throw std::runtime_error(std::string("cannot bind to ") + ASourceAddress);
      }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(APort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fSocket);
      throw std::runtime_error("connect failed");
    }
  }
  ~TRawHttpConnection() { close(fSocket); }
  TRawHttpConnection(const TRawHttpConnection&) = delete;
  TRawHttpConnection& operator=(const TRawHttpConnection&) = delete;

  // False when the server closed or reset the connection.
  bool Send(std::string_view ABytes) {
    while (!ABytes.empty()) {
      ssize_t n = send(fSocket, ABytes.data(), ABytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;  // a signal to this process, not the server
      if (n <= 0) return false;
      ABytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response; nullopt when the connection ended (or timed out) before a whole one came.
  // A response to HEAD must be read with AHeadOnly, since its Content-Length has no body.
  std::optional<TRawResponse> ReadResponse(bool AHeadOnly = false) {
    size_t end;
    while ((end = fPending.find("\r\n\r\n")) == std::string::npos)
      if (!Receive()) return std::nullopt;
    TRawResponse response;
    std::string head = fPending.substr(0, end);
    fPending.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12 || statusLine.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    response.Status = std::stoi(statusLine.substr(9, 3));
    response.Reason = statusLine.size() > 13 ? statusLine.substr(13) : "";
    while (lineEnd != std::string::npos) {
      size_t start = lineEnd + 2;
      lineEnd = head.find("\r\n", start);
      std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      size_t value = line.find_first_not_of(' ', colon + 1);
      response.Headers.emplace_back(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
    }
    if (!AHeadOnly && response.Header("Transfer-Encoding") == "chunked") {
      if (!ReadChunkedBody(response.Body)) return std::nullopt;
      return response;
    }
    size_t length = AHeadOnly || response.Header("Content-Length").empty() ? 0 : std::stoul(response.Header("Content-Length"));
    while (fPending.size() < length)
      if (!Receive()) return std::nullopt;
    response.Body = fPending.substr(0, length);
    fPending.erase(0, length);
    return response;
  }

  int Socket() const { return fSocket; }

  // True when the server ends the connection (end of stream or reset) before the receive
  // timeout, dropping whatever else it sends.
  bool WaitForClose() {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fSocket, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  // A body in the chunked transfer coding (a server that streams its reply sends it so), decoded;
  // trailers are skipped.
  bool ReadChunkedBody(std::string& ABody) {
    for (;;) {
      size_t lineEnd;
      while ((lineEnd = fPending.find("\r\n")) == std::string::npos)
        if (!Receive()) return false;
      const size_t size = std::stoul(fPending.substr(0, lineEnd), nullptr, 16);
      fPending.erase(0, lineEnd + 2);
      if (size == 0) break;
      while (fPending.size() < size + 2)
        if (!Receive()) return false;
      ABody.append(fPending, 0, size);
      fPending.erase(0, size + 2);
    }
    for (;;) {  // trailer lines up to the empty line
      size_t lineEnd;
      while ((lineEnd = fPending.find("\r\n")) == std::string::npos)
        if (!Receive()) return false;
      fPending.erase(0, lineEnd + 2);
      if (lineEnd == 0) return true;
    }
  }

  bool Receive() {
    char buffer[16384];
    ssize_t n;
    do n = recv(fSocket, buffer, sizeof buffer, 0);
    while (n < 0 && errno == EINTR);  // a signal to this process, not the server
    if (n <= 0) return false;
    fPending.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fSocket = -1;
  std::string fPending;
};

// A GET on a new connection; extra header lines end with CR LF each.
inline std::optional<TRawResponse> Get(uint16_t APort, std::string_view ATarget, std::string_view AExtraHeaders = "") {
  TRawHttpConnection connection(APort);
  connection.Send("GET " + std::string(ATarget) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(AExtraHeaders) + "\r\n");
  return connection.ReadResponse();
}

// A POST with a Content-Length on a new connection.
inline std::optional<TRawResponse> Post(uint16_t APort, const std::string& ATarget, const std::string& AContentType,
                                        const std::string& ABody) {
  TRawHttpConnection connection(APort);
  if (!connection.Send("POST " + ATarget + " HTTP/1.1\r\nHost: a\r\nContent-Type: " + AContentType +
                       "\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\n\r\n" + ABody))
    return std::nullopt;
  return connection.ReadResponse();
}

// ABody in the chunked transfer coding, in chunks of AChunkSize bytes, with the last chunk.
inline std::string ChunkedEncoding(const std::string& ABody, size_t AChunkSize) {
  std::string encoded;
  char size[32];
  for (size_t at = 0; at < ABody.size(); at += AChunkSize) {
    const size_t length = std::min(AChunkSize, ABody.size() - at);
    snprintf(size, sizeof size, "%zx\r\n", length);
    encoded += size;
    encoded.append(ABody, at, length);
    encoded += "\r\n";
  }
  return encoded + "0\r\n\r\n";
}
