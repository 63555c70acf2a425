// tessarind's access log: one line per answered request in Apache's common log format with two
// fields added, the service's error code and the duration:
//
//   127.0.0.1 - - [14/Dec/2026:05:01:02 +0000] "POST /tessarin?cls=json&jsonmethod=X HTTP/1.1" 200 57 -1 1834
//
// (client address, time, request line, status, body bytes sent or "-", error code or "-",
// microseconds from the request head to the reply). Values of URL parameters that carry a session
// ("SessionID" and every other name holding "session" or named "sid", letter case ignored, read
// after percent-decoding, so "%53essionID" counts) are written as
// "[removed]"; control characters, bytes above 0x7E, '"' and '\' are written as \xHH. Lines go to
// a file (appended) or to standard output ("-"); Reopen opens the file again by its name, after a
// rotation renamed it. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

struct TAccessRecord {
  std::string ClientAddress;
  std::chrono::system_clock::time_point Time;  // when the request head arrived
  std::string Method;                          // "" when the head could not be read
  std::string Target;
  std::string Protocol;
  unsigned Status = 0;
  std::optional<uint64_t> Bytes;  // body bytes sent
  std::optional<int64_t> ErrorCode;
  std::chrono::microseconds Duration{0};
};

class TAccessLog {
 public:
  // Opens APath for appending ("-": standard output). Throws std::runtime_error when it cannot.
  explicit TAccessLog(std::string APath);
  ~TAccessLog();
  TAccessLog(const TAccessLog&) = delete;
  TAccessLog& operator=(const TAccessLog&) = delete;

  void Write(const TAccessRecord& ARecord);
  // Opens the file again by its name (nothing for standard output); on failure the old one stays
  // in use and the reason is returned.
  std::optional<std::string> Reopen();

 private:
  const std::string fPath;
  std::mutex fLock;
  FILE* fFile = nullptr;
};

// The line Write writes, without its line feed.
std::string FormatAccessLine(const TAccessRecord& ARecord);
// The request target with the values of session parameters replaced by "[removed]".
std::string WithoutSessionIdentifiers(std::string_view ATarget);
// The error code a reply carries: its "ErrorCode" header (JSON), else the "<ErrorCode>" element
// of a SOAP fault in its body.
std::optional<int64_t> ReplyErrorCode(std::string_view AHeaderValue, std::string_view ABody);
