/*
 * Escapes text for log lines, removes session values from URL queries, and finds the first
 * character XML forbids. LogSafeText walks the text once. It copies printable ASCII, escaping '\'
 * and, in ltfAscii, '"'. In the UTF-8 forms it copies a well-formed sequence above U+009F whole.
 * Every other byte becomes \xHH through AppendEscaped. DecodeUtf8 is the validator shared by
 * LogSafeText and FindForbiddenXmlCharacter. LogSafeExcerpt cuts the text before passing it to
 * LogSafeText. QueryWithoutSessions decodes each parameter name and tests it with NamesASession.
 */
#include "runtime/SafeText.h"

#include <algorithm>

namespace {

constexpr char cHexDigits[] = "0123456789abcdef";

// Lowercase hex: byte 0x1B becomes "\x1b".
void AppendEscaped(std::string& AOut, unsigned char AByte) {
  AOut += "\\x";
  AOut += cHexDigits[AByte >> 4];
  AOut += cHexDigits[AByte & 15];
}

// The well-formed UTF-8 sequence at the start of AText (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF): its code point and length, or a length of 0.
struct TDecoded {
  uint32_t CodePoint = 0;
  size_t Length = 0;
};

TDecoded DecodeUtf8(std::string_view AText) {
  // Reads byte 0 without a check, so AText must not be empty; callers pass substr(at) with at
  // below the size.
  const auto byte = [&](size_t AIndex) { return static_cast<unsigned char>(AText[AIndex]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  uint32_t codePoint = 0, smallest = 0;
  // Lead bytes 0xC0, 0xC1 and 0xF5..0xFF can start no well-formed sequence, and 0x80..0xBF are
  // continuation bytes; all of them fall to the else.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, smallest = 0x10000;
  } else {
    return {};
  }
  if (AText.size() < length) return {};
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // Rejects overlong forms and out-of-range results: E0 80 80 decodes to 0, below 0x800, and F4 90
  // 80 80 decodes to 0x110000, above the limit.
  if (codePoint < smallest || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return {};
  return {codePoint, length};
}

int HexValue(char AChar) {
  if (AChar >= '0' && AChar <= '9') return AChar - '0';
  if (AChar >= 'a' && AChar <= 'f') return AChar - 'a' + 10;
  if (AChar >= 'A' && AChar <= 'F') return AChar - 'A' + 10;
  return -1;
}

}  // namespace

std::string LogSafeText(std::string_view AText, TLogTextForm AForm) {
  std::string out;
  out.reserve(AText.size());
  size_t at = 0;
  while (at < AText.size()) {
    const auto byte = static_cast<unsigned char>(AText[at]);
    // TAB, CR and LF are kept only in ltfUtf8Lines; in the other forms they fall through to
    // escaping below, like every byte under 0x20 and DEL.
    if ((byte >= 0x20 && byte < 0x7F) || (AForm == ltfUtf8Lines && (byte == '\t' || byte == '\r' || byte == '\n'))) {
      if ((byte == '\\' && AForm != ltfUtf8Lines) || (byte == '"' && AForm == ltfAscii))
        AppendEscaped(out, byte);
      else
        out += static_cast<char>(byte);
      ++at;
      continue;
    }
    // In ltfAscii bytes from 0x80 up are never decoded, so each one is escaped; control bytes
    // reach here with Length 0 too.
    const TDecoded decoded = byte >= 0x80 && AForm != ltfAscii ? DecodeUtf8(AText.substr(at)) : TDecoded{};
    // A decoded C1 character is escaped byte by byte: U+0085 (C2 85) becomes "\xc2\x85".
    if (decoded.Length == 0 || decoded.CodePoint <= 0x9F) {
      // A control character, or a byte outside well-formed UTF-8: the bytes of a C1 character
      // are escaped one by one, as is every stray byte.
      const size_t length = std::max<size_t>(decoded.Length, 1);
      for (size_t i = 0; i < length; ++i) AppendEscaped(out, static_cast<unsigned char>(AText[at + i]));
      at += length;
      continue;
    }
    // Copies the well-formed sequence unchanged.
    out.append(AText.substr(at, decoded.Length));
    at += decoded.Length;
  }
  return out;
}

std::string LogSafeExcerpt(std::string_view AText, size_t AMaxBytes, bool AMoreWasCut) {
  size_t shown = std::min(AText.size(), AMaxBytes);
  if (shown < AText.size()) {
    // Back off to the start of a UTF-8 sequence (at most three continuation bytes).
    size_t start = shown;
    while (start > 0 && shown - start < 3 && (static_cast<unsigned char>(AText[start]) & 0xC0) == 0x80) --start;
    // Cuts at the lead byte when one was found within three steps back. "aé" (61 C3 A9) with
    // AMaxBytes 2 backs off to 1 and gives "a [1 of 3 bytes shown]". If only continuation bytes
    // are found, the cut stays, and LogSafeText escapes those stray bytes.
    if ((static_cast<unsigned char>(AText[start]) & 0xC0) != 0x80) shown = start;
  }
  // Uses the default ltfUtf8 form, so the excerpt stays on one line.
  std::string out = LogSafeText(AText.substr(0, shown));
  if (shown < AText.size() || AMoreWasCut)
    out += " [" + std::to_string(shown) + " of " + (AMoreWasCut ? "more than " : "") + std::to_string(AText.size()) +
           " bytes shown]";
  return out;
}

std::string DecodedParameterName(std::string_view AName) {
  std::string out;
  out.reserve(AName.size());
  for (size_t i = 0; i < AName.size(); ++i) {
    // A '%' is decoded only when two hex digits follow it: "PHPSESS%49D" gives "PHPSESSID", while
    // "a%4" is kept as written.
    if (AName[i] == '+') {
      out += ' ';
    } else if (AName[i] == '%' && i + 2 < AName.size() && HexValue(AName[i + 1]) >= 0 &&
               HexValue(AName[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(AName[i + 1]) * 16 + HexValue(AName[i + 2]));
      i += 2;
    } else {
      out += AName[i];
    }
  }
  return out;
}

bool NamesASession(std::string_view ADecodedName) {
  std::string lower(ADecodedName);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char AChar) {
    return static_cast<char>(AChar >= 'A' && AChar <= 'Z' ? AChar + 32 : AChar);
  });
  // Folds ASCII letters only. "JSESSIONID" matches through "session"; "sid" must match whole, so
  // "sidebar" does not.
  return lower.find("session") != std::string::npos || lower == "sid";
}

std::string QueryWithoutSessions(std::string_view AQuery, std::string_view AReplacement) {
  std::string out;
  out.reserve(AQuery.size());
  size_t start = 0;
  while (true) {
    // Each piece runs to the next '&' or ';', and the separator is copied back after it, so
    // "a=1&Sid=x;b=2" gives "a=1&Sid=[removed];b=2". A piece without '=' is kept unchanged.
    const size_t end = std::min(AQuery.find_first_of("&;", start), AQuery.size());
    const std::string_view piece = AQuery.substr(start, end - start);
    const size_t equals = piece.find('=');
    // The name is decoded only for the test; the name as written is kept in the output.
    if (equals != std::string_view::npos && NamesASession(DecodedParameterName(piece.substr(0, equals))))
      out.append(piece.substr(0, equals + 1)).append(AReplacement);
    else
      out.append(piece);
    if (end >= AQuery.size()) break;
    out += AQuery[end];
    start = end + 1;
  }
  return out;
}

std::optional<TForbiddenXmlCharacter> FindForbiddenXmlCharacter(std::string_view AText) {
  size_t at = 0;
  while (at < AText.size()) {
    const auto byte = static_cast<unsigned char>(AText[at]);
    if (byte >= 0x20 && byte < 0x80) {
      ++at;
      continue;
    }
    if (byte < 0x20) {
      // TAB, LF and CR are the only control characters XML 1.0 allows; DEL passes as ASCII above.
      if (byte != 0x09 && byte != 0x0A && byte != 0x0D) return TForbiddenXmlCharacter{at, byte, false};
      ++at;
      continue;
    }
    const TDecoded decoded = DecodeUtf8(AText.substr(at));
    // Surrogates land here as well, because DecodeUtf8 rejects them; CodePoint then holds the
    // first byte.
    if (decoded.Length == 0) return TForbiddenXmlCharacter{at, byte, true};
    if (decoded.CodePoint == 0xFFFE || decoded.CodePoint == 0xFFFF)
      return TForbiddenXmlCharacter{at, decoded.CodePoint, false};
    at += decoded.Length;
  }
  return std::nullopt;
}
