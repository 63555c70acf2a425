// Byte-to-Unicode maps of single-byte encodings, built through iconv on first use.
#include "serialisation/XmlEncodings.h"

#include <iconv.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace {

// The name as compared: lower case, without "-" and "_".
std::string EncodingKey(std::string_view AName) {
  std::string key;
  for (const char c : AName)
    if (c != '-' && c != '_') key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

struct TConverterCloser {
  void operator()(iconv_t AConverter) const { iconv_close(AConverter); }
};
using TConverter = std::unique_ptr<std::remove_pointer_t<iconv_t>, TConverterCloser>;

// Each byte converted on its own. The map is refused (null) unless every ASCII byte stands for
// itself, which the parser requires of an encoding; a byte that converts to nothing, to more than
// one character, beyond the basic plane or to a character another byte has already is undefined.
std::optional<TSingleByteMap> BuildMap(const std::string& AIconvName) {
  const iconv_t opened = iconv_open("UTF-32LE", AIconvName.c_str());
  if (opened == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const TConverter converter(opened);
  TSingleByteMap map;
  std::map<uint32_t, int> byteOf;
  for (int byte = 0; byte < 256; ++byte) {
    char in = static_cast<char>(byte);
    unsigned char out[8] = {};
    char* inPtr = &in;
    char* outPtr = reinterpret_cast<char*>(out);
    size_t inLeft = 1, outLeft = sizeof out;
    iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
    // The second call flushes a character held back in case a combining one follows
    // (windows-1255 and windows-1258 compose): each byte stands for itself here.
    const bool converted = iconv(converter.get(), &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1) &&
                           iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft) != static_cast<size_t>(-1) &&
                           inLeft == 0 && outLeft == sizeof out - 4;
    const uint32_t value = out[0] | out[1] << 8 | out[2] << 16 | uint32_t{out[3]} << 24;
    map[byte] = converted && value <= 0xFFFF && byteOf.emplace(value, byte).second ? static_cast<int>(value) : -1;
    if (byte < 0x80 && map[byte] != byte) return std::nullopt;
  }
  return map;
}

// Every accepted encoding by its key, with the names it may also be declared by.
std::map<std::string, TSingleByteMap> BuildMaps() {
  std::map<std::string, TSingleByteMap> maps;
  const auto add = [&](const std::string& AIconvName, std::initializer_list<std::string> AKeys) {
    if (const std::optional<TSingleByteMap> map = BuildMap(AIconvName))
      for (const std::string& key : AKeys) maps.emplace(key, *map);
  };
  for (int part = 1; part <= 16; ++part) {
    if (part == 12) continue;  // there is no ISO-8859-12
    const std::string name = "ISO-8859-" + std::to_string(part);
    add(name, {EncodingKey(name)});
  }
  for (int page = 1250; page <= 1258; ++page) {
    const std::string number = std::to_string(page);
    add("WINDOWS-" + number, {"windows" + number, "cp" + number});
  }
  return maps;
}

}  // namespace

const TSingleByteMap* SingleByteEncodingMap(std::string_view AName) {
  static const std::map<std::string, TSingleByteMap> maps = BuildMaps();
  const auto found = maps.find(EncodingKey(AName));
  return found == maps.end() ? nullptr : &found->second;
}
