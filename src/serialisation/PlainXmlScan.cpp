// The plain form of XML read by a direct scan (serialisation/PlainXmlScan.h): its characters,
// text decoding, cursor and declaration.
#include "serialisation/PlainXmlScan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace {

bool Is(char AByte, uint8_t AClass) { return IsPlainByte(AByte, AClass); }
// Whether AText[APos] ends a line: a line feed, or a carriage return not followed by one (as
// expat counts lines and rewrites line ends in text: CR LF and a lone CR each become LF).
bool EndsLine(std::string_view AText, size_t APos) {
  return AText[APos] == '\n' || (AText[APos] == '\r' && (APos + 1 == AText.size() || AText[APos + 1] != '\n'));
}

// The length of the UTF-8 sequence at AText[APos] (its first byte 0x80 or above) when it is one
// well-formed character that XML allows (no surrogate, no U+FFFE or U+FFFF), else 0.
size_t CharacterLength(std::string_view AText, size_t APos) {
  const auto byte = [&](size_t AOffset) -> unsigned {
    return APos + AOffset < AText.size() ? static_cast<unsigned char>(AText[APos + AOffset]) : 0u;
  };
  const auto continuation = [&](size_t AOffset, unsigned ALow, unsigned AHigh) {
    const unsigned c = byte(AOffset);
    return c >= ALow && c <= AHigh;
  };
  const unsigned lead = byte(0);
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1, 0x80, 0xBF) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned low = lead == 0xE0 ? 0xA0 : 0x80, high = lead == 0xED ? 0x9F : 0xBF;
    if (!continuation(1, low, high) || !continuation(2, 0x80, 0xBF)) return 0;
    if (lead == 0xEF && byte(1) == 0xBF && byte(2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned low = lead == 0xF0 ? 0x90 : 0x80, high = lead == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, low, high) && continuation(2, 0x80, 0xBF) && continuation(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

bool DecodePlainText(std::string_view ARaw, bool AAttribute, std::string& AScratch, std::string_view& ADecoded,
                     int& ALine) {
  static constexpr std::pair<std::string_view, char> cEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  const uint8_t plain = AAttribute ? bcAttribute : bcText;
  size_t whole = 0;
  while (whole < ARaw.size() && Is(ARaw[whole], plain)) ++whole;
  if (whole == ARaw.size()) {
    // Nothing to decode: the text is its own value.
    if (!AAttribute) ALine += static_cast<int>(std::count(ARaw.begin(), ARaw.end(), '\n'));
    ADecoded = ARaw;
    return true;
  }
  std::string& out = AScratch;
  out.clear();
  int lines = 0;
  size_t at = 0;
  while (at < ARaw.size()) {
    // A run of bytes taken as they are.
    size_t run = at;
    while (run < ARaw.size() && Is(ARaw[run], plain)) ++run;
    out.append(ARaw.substr(at, run - at));
    at = run;
    if (at == ARaw.size()) break;
    const unsigned char c = static_cast<unsigned char>(ARaw[at]);
    if (c >= 0x80) {
      const size_t length = CharacterLength(ARaw, at);
      if (length == 0) return false;
      out.append(ARaw.substr(at, length));
      at += length;
      continue;
    }
    if (c == '&') {
      bool known = false;
      for (const auto& [entity, character] : cEntities)
        if (ARaw.substr(at, entity.size()) == entity) {
          out += character;
          at += entity.size();
          known = true;
          break;
        }
      if (!known) return false;
      continue;
    }
    if (c < 0x20 && !(!AAttribute && c == '\r')) return false;
    if (c == '<' || (c == ']' && ARaw.substr(at, 3) == "]]>")) return false;
    // A lone CR ends a line as LF; the CR of CR LF goes.
    if (EndsLine(ARaw, at)) {
      ++lines;
      out += '\n';
    } else if (c != '\r') {
      out += static_cast<char>(c);
    }
    ++at;
  }
  if (!AAttribute) lines += static_cast<int>(std::count(ARaw.begin(), ARaw.end(), '\n'));
  ALine += lines;
  ADecoded = out;
  return true;
}

int PlainLineEnds(std::string_view AText) {
  int lines = 0;
  for (size_t at = 0; at < AText.size(); ++at)
    if (EndsLine(AText, at)) ++lines;
  return lines;
}

void DecodePlainBlanks(std::string_view ARaw, std::string& AOut) {
  AOut.clear();
  for (size_t at = 0; at < ARaw.size(); ++at) {
    if (EndsLine(ARaw, at))
      AOut += '\n';
    else if (ARaw[at] != '\r')
      AOut += ARaw[at];
  }
}

bool TPlainCursor::QuotedValue(std::string_view& AValue) {
  SkipBlanks();
  if (!Skip("=")) return false;
  SkipBlanks();
  const char quote = Peek();
  if (quote != '"' && quote != '\'') return false;
  const size_t end = Text.find(quote, At + 1);
  if (end == std::string_view::npos) return false;
  AValue = Text.substr(At + 1, end - At - 1);
  At = end + 1;
  return true;
}

// The XML declaration in its plain form: version 1.0, optionally encoding UTF-8 (in any case),
// nothing else. AEncoding receives the encoding as written (empty without one).
bool ReadPlainDeclaration(TPlainCursor& ACursor, std::string& AEncoding) {
  std::string_view value;
  if (!ACursor.Skip("<?xml") || ACursor.SkipBlanks() == 0 || ACursor.Name() != "version" ||
      !ACursor.QuotedValue(value) || value != "1.0")
    return false;
  const size_t blanks = ACursor.SkipBlanks();
  if (ACursor.Peek() != '?') {
    if (blanks == 0 || ACursor.Name() != "encoding" || !ACursor.QuotedValue(value) || value.size() != 5 ||
        !(value[0] == 'u' || value[0] == 'U') || !(value[1] == 't' || value[1] == 'T') ||
        !(value[2] == 'f' || value[2] == 'F') || value.substr(3) != "-8")
      return false;
    AEncoding = value;
    ACursor.SkipBlanks();
  }
  return ACursor.Skip("?>");
}
