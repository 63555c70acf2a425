// The host adapter: the one interface through which a request and its response talk to the web
// server that called the library (ISAPI-style control block, Apache, the plug-in host). One
// adapter per request, used by that request's thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct TQuappPlugIn;

// What the pipeline tells the host adapter; NativeRequestResult turns it into the host's value.
enum TRequestResult : uint8_t {
  rrUnknown = 0,  // use the host's own result code as a plug-in returned it (NativeResult)
  rrOK = 1,
  rrDone = 2,
  rrError = 3,
};

// The status line text: the code, a blank and its reason phrase ("404 Not Found"); a code
// without a phrase of its own gives "200 OK". A non-empty extra text follows after one blank.
std::string GetStatusString(int32_t ACode, std::string_view AExtra = {});

class THttpServerImplementation {
 public:
  virtual ~THttpServerImplementation() = default;
  THttpServerImplementation(const THttpServerImplementation&) = delete;
  THttpServerImplementation& operator=(const THttpServerImplementation&) = delete;

  virtual int32_t GetProperty_StatusCode() const = 0;
  virtual void SetProperty_StatusCode(int32_t ACode) = 0;
  // The host's short per-request log text.
  virtual std::string GetProperty_LogData() const = 0;
  virtual void SetProperty_LogData(std::string_view AText) = 0;
  virtual std::string GetProperty_RequestMethod() const = 0;
  // The host's path info; empty when the host gives none.
  virtual std::string GetProperty_PathInfo() const = 0;
  // The raw query string, without "?".
  virtual std::string GetProperty_QueryString() const = 0;
  // The first part of the body that the host already holds (may be null) and its length.
  virtual const uint8_t* GetProperty_Buffer() const = 0;
  virtual uint32_t GetProperty_BufferSize() const = 0;
  // The request URL: the path and, where the host gives it, the query.
  virtual std::string GetProperty_URL() = 0;

  // Writes body bytes to the client. Write errors are not reported.
  virtual void SendData(const void* ABytes, uint32_t ALength) = 0;
  // The value of a server variable ("HTTP_HOST", "CONTENT_TYPE", ...); empty when unknown.
  virtual std::string GetFieldByName(std::string_view AName) = 0;
  // Hands the request to a hosted plug-in application. False when the plug-in cannot take it;
  // otherwise AResult receives the request result and NativeResult the plug-in's own code.
  virtual bool HandlePlugin(const TQuappPlugIn& APlugIn, TRequestResult& AResult) = 0;
  // The value the host's entry point returns for a request result.
  virtual uint32_t NativeRequestResult(TRequestResult AResult) const = 0;
  // Sends the status line (from the status code) and the header lines ("Name: value").
  virtual void SendHeaders(const std::vector<std::string>& AHeaders) = 0;
  // True when the host is the framework's plug-in host or an IIS-style extension host.
  virtual bool WantRedirects() const;
  // Asks the host to send each write at once; the base does nothing.
  virtual void DisableBuffering();
  // True once the host says the client no longer waits for the answer (it closed its
  // connection, or the host is stopping); the base does not know and says false. Asked while
  // the request calls other services, to end those calls.
  virtual bool CallerGone();
  // The whole request body, read at most once and kept with the adapter. The base returns the
  // held buffer up to its first zero byte.
  virtual const std::string& GetAsText();

  // The status line text of the current status code.
  std::string GetStatusString(std::string_view AExtra = {}) const;

  uint32_t NativeResult = 0;  // the host's own result code, passed through for plug-ins

 protected:
  THttpServerImplementation() = default;

 private:
  std::string fHeldText;
  bool fHeldTextRead = false;
};
