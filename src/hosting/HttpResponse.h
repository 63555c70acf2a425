// The outgoing HTTP response: status (kept by the host adapter), header lines, a growable body
// buffer with optional compression, and an optional file streamed after the buffer.
// Belongs to one request and one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hosting/HttpServerImplementation.h"

class THttpServer;
class THttpRequest;

// One contiguous byte buffer. Position is the write position and, for sending, the number of
// bytes to send; Size the bytes in use; BufferSize the capacity, grown to the next power of two
// not below the needed end, rounded up to a multiple of 8192 bytes.
class THttpStream {
 public:
  THttpStream() = default;
  virtual ~THttpStream() = default;
  THttpStream(const THttpStream&) = delete;
  THttpStream& operator=(const THttpStream&) = delete;

  // Writes ACount bytes at Position and returns the count written; nothing is written (0) when
  // Position or the count is negative, or the new end is not positive.
  virtual int32_t WriteBuffer(const void* ABytes, int32_t ACount);

  // Compresses the Size bytes in use: "deflate" (raw deflate stream), "z-deflate" (zlib format)
  // or "gzip". On success the compressed bytes replace the buffer and Position, Size and
  // BufferSize become their length. Any other name, or a compressor failure (logged as a
  // warning), leaves the buffer unchanged and returns false.
  bool Compress(std::string_view AEncoding);

  // Empties the buffer (the capacity is kept).
  void Clear() { fPosition = fSize = 0; }

  int32_t Position() const { return fPosition; }
  // Moves the write position within the bytes in use (clamped to 0..Size).
  void SetPosition(int32_t APosition);
  int32_t Size() const { return fSize; }
  int32_t BufferSize() const { return fBufferSize; }
  const uint8_t* Buffer() const { return fBuffer.get(); }
  // The bytes that would be sent (the first Position bytes).
  std::string_view Text() const { return {reinterpret_cast<const char*>(fBuffer.get()), size_t(fPosition)}; }
  // -1 until compressed, then the size before compression.
  int32_t UncompressedSize() const { return fUncompressedSize; }

 private:
  void Reserve(int64_t ANeeded);

  int32_t fPosition = 0;
  int32_t fSize = 0;
  int32_t fBufferSize = 0;
  std::unique_ptr<uint8_t[]> fBuffer;
  int32_t fUncompressedSize = -1;
};

class THttpResponse : public THttpStream {
 public:
  // Sets the status to 200 and the default content type ("text/html; charset=" and the
  // catalog's browser character set). The adapter is borrowed: it must outlive the response.
  explicit THttpResponse(THttpServerImplementation& AServerImplementation);

  THttpServer* HTTPServer = nullptr;  // set by the server that writes the response
  std::string Allow = "Post";
  std::string DerivedFrom;
  std::string Title;
  std::string ContentVersion;
  std::string ContentEncoding;  // set by compression
  std::string ContentType;
  int64_t ContentLength = -1;  // -1: no "Content-Length" header
  bool HeadersOnly = false;    // send status and headers, no body
  THttpServerImplementation& ServerImplementation;
  std::vector<std::string> Headers;  // "Name: value" lines
  bool DoNotRespond = false;         // send nothing at all (a plug-in already answered)
  bool BlockCompression = false;     // never compress this response

  // "Set-Cookie" lines are always appended; any other header replaces the first line of that
  // name (letter case ignored) or is appended. The caller's spelling of the name is kept.
  void AddHeader(std::string_view AName, std::string_view AValue);
  // The text after "Name:" of the first line of that name (a blank after the colon included),
  // or empty.
  std::string GetHeader(std::string_view AName) const;

  int32_t GetProperty_StatusCode() const { return ServerImplementation.GetProperty_StatusCode(); }
  void SetProperty_StatusCode(int32_t ACode) { ServerImplementation.SetProperty_StatusCode(ACode); }
  std::string GetStatusString(std::string_view AExtra = {}) const { return ServerImplementation.GetStatusString(AExtra); }

  // Cancels a file set for transmission, then appends to the buffer.
  int32_t WriteBuffer(const void* ABytes, int32_t ACount) override;
  void WriteString(std::string_view AText);
  // The text followed by one carriage return (0x0D).
  void WritelnString(std::string_view AText);

  // Sends status and headers once (nothing when DoNotRespond): the field headers, then
  // "Content-Encoding" when the body could be compressed for this request.
  void SendHeaders(const THttpRequest* ARequest, bool AUseCompression);
  // Sends headers (compression allowed), the buffer's first Position bytes and the file.
  void ComposeResponse(const THttpRequest* ARequest);
  // Streams what is written so far: headers (uncompressed) if not yet sent, unbuffered body
  // bytes, then the file; the write position returns to 0.
  void Flush(const THttpRequest* ARequest);
  // Whether this response may be compressed for the request, and with which encoding.
  bool IsOkToCompress(const THttpRequest& ARequest, std::string& AEncoding) const;
  bool HeadersSent() const { return FHeadersSent; }

  // Marks the response as a download of that name and size ("application/octet-stream").
  void ForceFileDownload(std::string_view AFileName, int64_t ASize);
  // Opens the file whose bytes follow the buffer; raises EVLDException when it cannot be opened.
  void SetFileToTransmit(const std::string& AFileName);
  void ResetTransmitFile() { FTransmitFile.reset(); }
  bool HasFileToTransmit() const { return FTransmitFile != nullptr; }

 private:
  struct TFileCloser {
    void operator()(std::FILE* AFile) const { std::fclose(AFile); }
  };

  void SendBuffer();
  void TransmitFile();

  std::unique_ptr<std::FILE, TFileCloser> FTransmitFile;
  bool FHeadersSent = false;
};
