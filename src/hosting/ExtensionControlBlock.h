// The extension interface between a host web server and this library: the control block that
// describes one request and carries the host's callbacks, and the version record filled by
// GetExtensionVersion. These are this project's own C definitions; every host of the library
// (the stand-alone server, the tests) builds its requests with them.
#pragma once

#include <cstdint>

extern "C" {

// Request codes of ServerSupportFunction.
enum : uint32_t {
  cSupportSendResponseHeader = 3,  // ABuffer: status line text; AExtra: header text (CR LF separated)
  cSupportSetFlushFlag = 1043,     // ABuffer: the flag value cast to a pointer (1 = flush each write)
  // ABuffer: an int32_t that receives 1 while the client still waits for the answer, 0 once it
  // has gone (closed or reset its connection) or the host no longer serves the request (it is
  // stopping). A host that does not know returns 0 (the request counts as wanted).
  cSupportIsConnected = 1018,
};

// Values HttpExtensionProc returns to the host.
enum : uint32_t { cStatusSuccess = 1, cStatusError = 4 };

constexpr uint32_t cLogDataSize = 80;               // bytes, terminating zero included
constexpr uint32_t cExtensionDescriptionSize = 256;  // bytes, terminating zero included

struct TExtensionControlBlock {
  uint32_t Size;                 // sizeof(TExtensionControlBlock)
  uint32_t Version;
  void* ConnectionID;            // the host's handle, passed back to every callback
  uint32_t HttpStatusCode;       // in/out: the response status
  char LogData[cLogDataSize];    // out: a short text the host may write to its access log
  const char* Method;            // "GET", "POST", ...
  const char* QueryString;       // without "?"
  const char* PathInfo;          // may be null
  const char* PathTranslated;    // may be null
  uint32_t TotalBytes;           // the body's whole length (Content-Length)
  uint32_t AvailableBytes;       // bytes of the body already in Data
  const uint8_t* Data;           // the first AvailableBytes bytes of the body
  const char* ContentType;

  // Copies the named server variable and a terminating zero into ABuffer; *ABufferSize holds the
  // buffer's size and receives the length written, zero included. Returns 0 when the variable
  // is unknown or does not fit.
  int (*GetServerVariable)(void* AConnectionID, const char* AName, char* ABuffer, uint32_t* ABufferSize);
  // Writes *AByteCount bytes to the client (synchronously); returns 0 on failure.
  int (*WriteClient)(void* AConnectionID, const void* ABytes, uint32_t* AByteCount, uint32_t AFlags);
  // Reads up to *ABufferSize more body bytes; *ABufferSize receives the count (0 at the end).
  int (*ReadClient)(void* AConnectionID, void* ABuffer, uint32_t* ABufferSize);
  // Host services, selected by ARequest (see the cSupport... codes).
  int (*ServerSupportFunction)(void* AConnectionID, uint32_t ARequest, void* ABuffer, uint32_t* ASize, void* AExtra);
};

struct TExtensionVersionInfo {
  uint32_t Version;
  char Description[cExtensionDescriptionSize];
};

}  // extern "C"
