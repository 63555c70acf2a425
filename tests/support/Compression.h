// Compresses and decompresses texts with zlib for tests of compressed bodies: AWindowBits as for
// deflateInit2 and inflateInit2 (-15 raw deflate, 15 zlib format, 31 gzip).
#pragma once

#include <zlib.h>

#include <string>

inline std::string Deflate(const std::string& AText, int AWindowBits) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, AWindowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, AText.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(AText.data()));
  stream.avail_in = static_cast<uInt>(AText.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// The text, or "<inflate failed: ...>" when the bytes are not a whole stream of that format.
inline std::string Inflate(const std::string& ACompressed, int AWindowBits) {
  z_stream stream{};
  if (inflateInit2(&stream, AWindowBits) != Z_OK) return "<inflateInit2 failed>";
  std::string out;
  char buffer[16384];
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(ACompressed.data()));
  stream.avail_in = static_cast<uInt>(ACompressed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  inflateEnd(&stream);
  return rc == Z_STREAM_END ? out : "<inflate failed: " + std::to_string(rc) + ">";
}
