// The host adapter inside Apache httpd 2.4: the request record that Apache hands the module's
// handler (hosts/apache), read and answered through Apache's and APR's own entry points. The
// library is not linked against Apache: the entry points are the C symbols of the running httpd
// process, found once per process (TApacheSymbolSource), so the same library serves every host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hosting/HttpServerImplementation.h"

struct request_rec;          // httpd.h
struct TApacheEntryPoints;   // the resolved entry points (SystemServerImpApache2.cpp)

// Where the Apache and APR entry points come from. The default source asks the dynamic linker
// for the process's own symbols; a test installs one that hands out fakes.
class TApacheSymbolSource {
 public:
  virtual ~TApacheSymbolSource() = default;
  // Whether the process holds the library: cApacheRuntimeLibrary (APR) or cApacheServerLibrary
  // (the httpd program, whose symbols the modules use).
  virtual bool HasLibrary(const std::string& ALibrary) const = 0;
  // The address of a C function, null when the process has none of that name.
  virtual void* Address(const std::string& AName) const = 0;
};

inline constexpr const char* cApacheRuntimeLibrary = "libapr-1.so.0";
inline constexpr const char* cApacheServerLibrary = "httpd";

// Replaces the symbol source (null: the process's own symbols) and forgets the entry points
// resolved from the previous one. Only while no request runs (tests).
void SetApacheSymbolSource(std::unique_ptr<TApacheSymbolSource> ASource);

class TApache2ServerImplementation : public THttpServerImplementation {
 public:
  // The record is borrowed: it must outlive the adapter. Resolves the entry points on first use
  // in the process (raises "Could not load library <name>" or "No address defined for <name>"
  // when the process lacks them) and sets the content type "text/html".
  explicit TApache2ServerImplementation(request_rec& AReq);

  int32_t GetProperty_StatusCode() const override;
  void SetProperty_StatusCode(int32_t ACode) override;
  // The adapter's own text; Apache is not told.
  std::string GetProperty_LogData() const override;
  void SetProperty_LogData(std::string_view AText) override;
  std::string GetProperty_RequestMethod() const override;
  std::string GetProperty_PathInfo() const override;
  // The record's query arguments, empty when none.
  std::string GetProperty_QueryString() const override;
  // The body, read from Apache on first use and kept, followed by one zero byte; null when the
  // request has no body or reading it failed. A declared body is read up to its Content-Length,
  // a chunked one until its end or until the post limit of the request's type ("cls") refuses
  // its size.
  const uint8_t* GetProperty_Buffer() const override;
  // The body's size with its terminating zero; 0 without a body.
  uint32_t GetProperty_BufferSize() const override;
  // The body as read, every byte of it: a UTF-16 text holds zero bytes, so it does not end at
  // the first one as the held buffer's text does.
  const std::string& GetAsText() override;
  // The record's URI (the path only).
  std::string GetProperty_URL() override;

  // Writes through ap_rwrite; a failed write ends the call.
  void SendData(const void* ABytes, uint32_t ALength) override;
  // "SERVER_PORT_SECURE" is "0", "URL" the URI, "HTTP_HOST" the host name,
  // "UNMAPPED_REMOTE_USER" the sub-process environment's "REMOTE_USER"; "CONTENT_LENGTH" of a
  // chunked body the length read. Every other name is read from its request header ("CONTENT_TYPE"
  // from "Content-Type", ...; names without a header of their own from the header of that name),
  // else from the sub-process environment; empty when neither has it.
  std::string GetFieldByName(std::string_view AName) override;
  // Apache hosts no plug-in applications: always false.
  bool HandlePlugin(const TQuappPlugIn& APlugIn, TRequestResult& AResult) override;
  // Apache's handler results: OK, DONE, DECLINED, or the stored native result.
  uint32_t NativeRequestResult(TRequestResult AResult) const override;
  // The status line goes into the record; "Content-Type" lower-cased into the content type,
  // "Content-Length" and "Transfer-Encoding" set in the response headers, each "Set-Cookie"
  // added to the error headers (they stay separate and survive error responses), every other
  // header merged into them. Lines without ":" are dropped; blanks after the ":" are not part of
  // the value.
  void SendHeaders(const std::vector<std::string>& AHeaders) override;
  bool WantRedirects() const override { return true; }
  // Whether the client has gone: the connection's socket (ap_get_conn_socket) at its end of
  // stream or failed, or Apache marked the connection aborted; false when it cannot tell.
  bool CallerGone() override;

 private:
  void EnsureBodyRead() const;
  void ReadBody() const;
  bool HasChunkedBody() const;
  std::string RequestHeader(const char* AName) const;
  std::string EnvironmentValue(const char* AName) const;

  const TApacheEntryPoints& fApi;
  request_rec& FReq;
  std::string FLogData;
  mutable std::string FData;           // the body, read once
  mutable int64_t FAvailableData = -1;  // bytes of FData with its terminating zero; -1 until read
};
