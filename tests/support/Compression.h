// Compresses a text with zlib for tests that need compressed bodies: AWindowBits as for
// deflateInit2 (-15 raw deflate, 15 zlib format, 31 gzip).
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
