// The plain form of XML read by a direct scan (serialisation/PlainXmlScan.h): its characters,
// text decoding, cursor and declaration.
#include "serialisation/PlainXmlScan.h"

#include <utility>

namespace {

bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Names are taken in their ASCII form only ("_" and ":" may start one, as without namespaces).
bool IsPlainNameStart(unsigned char c) { return IsAsciiLetter(c) || c == '_' || c == ':'; }
bool IsPlainNameChar(unsigned char c) { return IsPlainNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool IsPlainBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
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
  size_t at = 0;
  while (at < ARaw.size()) {
    // A run of bytes taken as they are.
    size_t run = at;
    for (; run < ARaw.size(); ++run) {
      const unsigned char c = static_cast<unsigned char>(ARaw[run]);
      if (c >= 0x20 && c < 0x80 && c != '&' && c != ']' && c != '<') continue;
      if (AAttribute || (c != '\n' && c != '\t')) break;
      if (c == '\n') ++ALine;
    }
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
    if (c < 0x20 && !(!AAttribute && (c == '\n' || c == '\t' || c == '\r'))) return false;
    if (c == '<' || (c == ']' && ARaw.substr(at, 3) == "]]>")) return false;
    if (EndsLine(ARaw, at)) {
      ++ALine;
      AOut += '\n';
    } else if (c != '\r') {
      AOut += static_cast<char>(c);
    }
    ++at;
  }
  return true;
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
  while (At < Text.size() && IsPlainNameChar(static_cast<unsigned char>(Text[At]))) ++At;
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
