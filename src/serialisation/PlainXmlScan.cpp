// The plain form of XML read by a direct scan (serialisation/PlainXmlScan.h): its characters,
// text decoding, cursor and declaration.
#include "serialisation/PlainXmlScan.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace {

// What each byte may be in the plain form, looked up once per byte.
enum TByteClass : uint8_t {
  bcNameStart = 1,   // names are taken in their ASCII form only ("_" and ":" may start one)
  bcNameChar = 2,
  bcBlank = 4,       // space, tab, CR, LF
  bcText = 8,        // character data taken as it is: printable ASCII but & < ], and tab and LF
  bcAttribute = 16,  // an attribute value's byte taken as it is: printable ASCII but & < ]
};

constexpr std::array<uint8_t, 256> MakeByteClasses() {
  std::array<uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    uint8_t bits = 0;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || c == '_' || c == ':') bits |= bcNameStart | bcNameChar;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') bits |= bcNameChar;
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') bits |= bcBlank;
    if (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != ']') bits |= bcText | bcAttribute;
    if (c == '\t' || c == '\n') bits |= bcText;
    classes[static_cast<size_t>(c)] = bits;
  }
  return classes;
}
constexpr std::array<uint8_t, 256> cByteClasses = MakeByteClasses();

bool Is(char c, uint8_t AClass) { return (cByteClasses[static_cast<unsigned char>(c)] & AClass) != 0; }
bool IsPlainNameStart(unsigned char c) { return Is(static_cast<char>(c), bcNameStart); }
bool IsPlainBlank(char c) { return Is(c, bcBlank); }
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

bool DecodePlainText(std::string_view ARaw, bool AAttribute, std::string& AOut, int& ALine) {
  static constexpr std::pair<std::string_view, char> cEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  AOut.clear();
  const uint8_t plain = AAttribute ? bcAttribute : bcText;
  int lines = 0;
  size_t at = 0;
  while (at < ARaw.size()) {
    // A run of bytes taken as they are.
    size_t run = at;
    while (run < ARaw.size() && Is(ARaw[run], plain)) ++run;
    AOut.append(ARaw.substr(at, run - at));
    at = run;
    if (at == ARaw.size()) break;
    const unsigned char c = static_cast<unsigned char>(ARaw[at]);
    if (c >= 0x80) {
      const size_t length = CharacterLength(ARaw, at);
      if (length == 0) return false;
      AOut.append(ARaw.substr(at, length));
      at += length;
      continue;
    }
    if (c == '&') {
      bool known = false;
      for (const auto& [entity, character] : cEntities)
        if (ARaw.substr(at, entity.size()) == entity) {
          AOut += character;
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
      AOut += '\n';
    } else if (c != '\r') {
      AOut += static_cast<char>(c);
    }
    ++at;
  }
  if (!AAttribute) lines += static_cast<int>(std::count(ARaw.begin(), ARaw.end(), '\n'));
  ALine += lines;
  return true;
}

bool IsPlainBlankText(std::string_view AText) {
  for (const char c : AText)
    if (!IsPlainBlank(c)) return false;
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

bool TPlainCursor::Skip(std::string_view AWord) {
  if (Text.substr(At, AWord.size()) != AWord) return false;
  At += AWord.size();
  return true;
}

size_t TPlainCursor::SkipBlanks() {
  const size_t start = At;
  for (; At < Text.size() && IsPlainBlank(Text[At]); ++At)
    if (EndsLine(Text, At)) ++Line;
  return At - start;
}

std::string_view TPlainCursor::Name() {
  if (!IsPlainNameStart(static_cast<unsigned char>(Peek()))) return {};
  const size_t start = At;
  while (At < Text.size() && Is(Text[At], bcNameChar)) ++At;
  return Text.substr(start, At - start);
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
