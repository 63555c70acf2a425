/*
 * Turns page positions into locator text and back. ReadRecordLocator tries the text first as a
 * decimal offset, then as the keyset form KeysetLocator writes, and returns lkStart for anything
 * else, so a bad locator restarts the listing instead of failing. RecordLocatorText writes each
 * kind in a form that reads back the same way.
 */
#include "acl/RecordLocator.h"

#include <charconv>
#include <optional>

namespace {

constexpr std::string_view cKeysetPrefix = "k1.";
constexpr char cKeySeparator = '.';
constexpr std::string_view cHexDigits = "0123456789abcdef";
// The longest readable keyset text is the prefix, the separator and two keys of 256 bytes at two
// hex digits a byte, so 3 + 1 + 1024 = 1028 characters; longer text is refused before any
// decoding.
constexpr size_t cMaxLocatorLength = cKeysetPrefix.size() + 1 + 2 * 2 * cMaxLocatorKeyBytes;

void AppendHex(std::string& AText, std::string_view ABytes) {
  for (unsigned char byte : ABytes) {
    AText += cHexDigits[byte >> 4];
    AText += cHexDigits[byte & 0x0F];
  }
}

// Only lower-case digits count, as AppendHex writes them, so "k1.6F31.7531" is unreadable.
int HexValue(char ADigit) {
  if (ADigit >= '0' && ADigit <= '9') return ADigit - '0';
  if (ADigit >= 'a' && ADigit <= 'f') return ADigit - 'a' + 10;
  return -1;
}

// True when AText is well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool IsWellFormedUTF8(std::string_view AText) {
  for (size_t i = 0; i < AText.size();) {
    const auto lead = static_cast<unsigned char>(AText[i]);
    size_t length = 1;
    // The second byte's range rejects the bad forms: after E0 it must be at least A0 (overlong),
    // after ED at most 9F (surrogates), after F0 at least 90 (overlong), and after F4 at most 8F
    // (past U+10FFFF); C0, C1 and F5 to FF lead nothing.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (AText.size() - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(AText[i + k]);
      if (k == 1 ? (byte < low || byte > high) : (byte & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The bytes of an even run of lower-case hex digits that form well-formed UTF-8.
std::optional<std::string> DecodeKey(std::string_view AHex) {
  if (AHex.size() % 2 != 0 || AHex.size() / 2 > cMaxLocatorKeyBytes) return std::nullopt;
  std::string bytes;
  bytes.reserve(AHex.size() / 2);
  for (size_t i = 0; i < AHex.size(); i += 2) {
    const int high = HexValue(AHex[i]);
    const int low = HexValue(AHex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += char((high << 4) | low);
  }
  if (!IsWellFormedUTF8(bytes)) return std::nullopt;
  return bytes;
}

std::optional<int32_t> DecimalOffset(std::string_view AText) {
  int32_t offset = 0;
  const char* end = AText.data() + AText.size();
  const auto [ptr, error] = std::from_chars(AText.data(), end, offset);
  // from_chars takes no '+' or blanks and reports overflow, so "+5", " 5" and "3000000000" are not
  // offsets; "-5" parses but is refused.
  if (AText.empty() || error != std::errc() || ptr != end || offset < 0) return std::nullopt;
  return offset;
}

}  // namespace

std::string KeysetLocator(std::string_view AObjectGUID, std::string_view ATrusteeGUID) {
  std::string text(cKeysetPrefix);
  text.reserve(cKeysetPrefix.size() + 1 + 2 * (AObjectGUID.size() + ATrusteeGUID.size()));
  AppendHex(text, AObjectGUID);
  text += cKeySeparator;
  AppendHex(text, ATrusteeGUID);
  return text;
}

TRecordLocator ReadRecordLocator(std::string_view AText) {
  TRecordLocator locator;
  if (const auto offset = DecimalOffset(AText)) {
    locator.Kind = TRecordLocator::lkOffset;
    locator.Offset = *offset;
    return locator;
  }
  if (AText.size() > cMaxLocatorLength || !AText.starts_with(cKeysetPrefix)) return locator;
  const std::string_view keys = AText.substr(cKeysetPrefix.size());
  const size_t separator = keys.find(cKeySeparator);
  // Hex digits never hold the separator, so the first one splits the keys; any further '.' fails
  // HexValue.
  if (separator == std::string_view::npos) return locator;
  auto object = DecodeKey(keys.substr(0, separator));
  auto trustee = DecodeKey(keys.substr(separator + 1));
  if (!object || !trustee) return locator;
  locator.Kind = TRecordLocator::lkAfter;
  locator.ObjectGUID = std::move(*object);
  locator.TrusteeGUID = std::move(*trustee);
  return locator;
}

std::string RecordLocatorText(const TRecordLocator& ALocator) {
  switch (ALocator.Kind) {
    case TRecordLocator::lkOffset: return std::to_string(ALocator.Offset);
    case TRecordLocator::lkAfter: return KeysetLocator(ALocator.ObjectGUID, ALocator.TrusteeGUID);
    // lkStart, and any value outside the enum, becomes "0", which reads back as offset 0, the
    // first row.
    case TRecordLocator::lkStart: break;
  }
  return "0";
}
