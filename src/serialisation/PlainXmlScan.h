// The plain form of XML, read by a direct scan instead of expat: UTF-8 text with an optional
// declaration (version 1.0, encoding UTF-8), elements and attributes with ASCII names, text and
// attribute values with the five named entities only; no comments, CDATA sections, processing
// instructions, document types or character references, no tab or line end inside an attribute
// value. It is the form of every service reply and of most requests. The scan hands the document
// to a sink as expat's events would (line ends in text as LF, the line of each start tag) and
// declines (false) any text outside the form, malformed ones among them, at the first byte it
// does not recognise: the caller then reads the text with expat (serialisation/XmlTreeBuilder.h),
// so what is accepted and every error stay expat's.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// What each byte may be in the plain form, looked up once per byte.
enum TPlainByteClass : uint8_t {
  bcNameStart = 1,   // names are taken in their ASCII form only ("_" and ":" may start one)
  bcNameChar = 2,
  bcBlank = 4,       // space, tab, CR, LF
  bcText = 8,        // character data taken as it is: printable ASCII but & < ], and tab and LF
  bcAttribute = 16,  // an attribute value's byte taken as it is: printable ASCII but & < ]
};

constexpr std::array<uint8_t, 256> MakePlainByteClasses() {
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
inline constexpr std::array<uint8_t, 256> cPlainByteClasses = MakePlainByteClasses();

inline bool IsPlainByte(char AByte, uint8_t AClass) {
  return (cPlainByteClasses[static_cast<unsigned char>(AByte)] & AClass) != 0;
}

// The end of the blanks from APos on (the indentation of a document is mostly spaces, passed
// eight at a time).
inline size_t PlainBlanksEnd(std::string_view AText, size_t APos) {
  constexpr uint64_t cEightSpaces = 0x2020202020202020ULL;
  const char* const begin = AText.data();
  const char* const end = begin + AText.size();
  const char* at = begin + std::min(APos, AText.size());
  for (;;) {
    for (uint64_t word = 0; end - at >= 8; at += 8) {
      std::memcpy(&word, at, 8);
      if (word != cEightSpaces) break;
    }
    if (at == end || !IsPlainByte(*at, bcBlank)) return static_cast<size_t>(at - begin);
    ++at;
  }
}

// Decodes character data (AAttribute false) or an attribute value: ADecoded is the raw text
// itself when nothing needs decoding, else the decoded text in AScratch (the five named
// entities, line ends in text as LF). False for anything the scan leaves to expat (another
// reference, a control character, a tab or line end in an attribute value, "]]>" in text, a
// byte that is not a well-formed allowed character). ALine counts the line ends passed.
bool DecodePlainText(std::string_view ARaw, bool AAttribute, std::string& AScratch, std::string_view& ADecoded,
                     int& ALine);

// The line ends in a text; blanks with their line ends as LF (CR LF and a lone CR each become
// one LF, as expat gives them).
int PlainLineEnds(std::string_view AText);
void DecodePlainBlanks(std::string_view ARaw, std::string& AOut);

// A cursor over the text with the line it stands on.
struct TPlainCursor {
  std::string_view Text;
  size_t At = 0;
  int Line = 1;

  bool AtEnd() const { return At >= Text.size(); }
  char Peek(size_t AOffset = 0) const { return At + AOffset < Text.size() ? Text[At + AOffset] : '\0'; }
  // Passes AWord when the text goes on with it.
  bool Skip(std::string_view AWord) {
    if (Text.substr(At, AWord.size()) != AWord) return false;
    At += AWord.size();
    return true;
  }
  // Skips blanks (space, tab, CR, LF); returns how many.
  size_t SkipBlanks() {
    const size_t start = At;
    At = PlainBlanksEnd(Text, At);
    if (At > start) Line += PlainLineEnds(Text.substr(start, At - start));
    return At - start;
  }
  // A name in its plain form, or empty.
  std::string_view Name() {
    if (At >= Text.size() || !IsPlainByte(Text[At], bcNameStart)) return {};
    const size_t start = At;
    while (At < Text.size() && IsPlainByte(Text[At], bcNameChar)) ++At;
    return Text.substr(start, At - start);
  }
  // Blanks, "=", blanks and a quoted value (returned raw, quotes removed); false when absent.
  bool QuotedValue(std::string_view& AValue);
};

// The declaration in its plain form; AEncoding receives the encoding as written (empty without).
bool ReadPlainDeclaration(TPlainCursor& ACursor, std::string& AEncoding);

// More attributes than this on one element are left to expat (sinks compare each name with
// those before it to refuse a repeated one).
constexpr size_t cMaxPlainAttributes = 32;

// Scans AText into ASink, which offers:
//   bool Open(std::string_view AName, int ALine)   a start tag (false: decline, e.g. too deep)
//   bool Attribute(std::string_view AName, std::string_view AValue)   of the element just opened
//                                                   (false: decline, a repeated name or too many)
//   bool Text(std::string_view AText)               decoded character data of the open element
//                                                   (false: decline)
//   bool Blanks(std::string_view ARaw)              character data of blanks only, raw (line
//                                                   ends not yet rewritten; false: decline)
//   bool Close()                                    the end of the open element (false: decline)
//   bool HasOpen() const, std::string_view OpenName() const, bool RootDone() const
//   void Declaration(const char* AEncoding)         once, at the end, when there was one
//   static constexpr bool cTracksLines              whether start tags need their line
// True when the whole text was read; false leaves the sink partly filled.
template <class TSink>
bool ScanPlainXML(std::string_view AText, TSink& ASink) {
  TPlainCursor cursor{AText};
  std::string encoding, scratch;
  std::string_view decoded;
  const bool declared = AText.starts_with("<?xml");
  if (declared && !ReadPlainDeclaration(cursor, encoding)) return false;
  while (!cursor.AtEnd()) {
    if (cursor.Peek() != '<') {
      // Blanks up to the next markup (mostly the layout between elements, which a sink may drop
      // without decoding), else text.
      size_t end = PlainBlanksEnd(AText, cursor.At);
      const bool blank = end == AText.size() || AText[end] == '<';
      if (!blank) end = std::min(AText.find('<', end), AText.size());
      const std::string_view raw = AText.substr(cursor.At, end - cursor.At);
      if (!ASink.HasOpen()) {
        // Outside the root only blanks.
        if (!blank) return false;
        cursor.SkipBlanks();
        continue;
      }
      if (blank) {
        if constexpr (TSink::cTracksLines) cursor.Line += PlainLineEnds(raw);
        if (!ASink.Blanks(raw)) return false;
      } else if (!DecodePlainText(raw, false, scratch, decoded, cursor.Line) || !ASink.Text(decoded)) {
        return false;
      }
      cursor.At = end;
      continue;
    }
    if (ASink.RootDone()) return false;  // markup after the root: expat judges it
    if (cursor.Peek(1) == '/') {
      cursor.At += 2;
      // The end tag names the open element: that name, then no further name character.
      if (!ASink.HasOpen() || !cursor.Skip(ASink.OpenName()) ||
          (!cursor.AtEnd() && IsPlainByte(cursor.Peek(), bcNameChar)))
        return false;
      cursor.SkipBlanks();
      if (!cursor.Skip(">") || !ASink.Close()) return false;
      continue;
    }
    const int line = cursor.Line;
    ++cursor.At;
    const std::string_view name = cursor.Name();
    // No name: a comment, CDATA, a declaration or instruction, or malformed.
    if (name.empty() || !ASink.Open(name, line)) return false;
    for (;;) {
      const size_t blanks = cursor.SkipBlanks();
      if (cursor.Skip(">")) break;
      if (cursor.Skip("/>")) {
        if (!ASink.Close()) return false;
        break;
      }
      const std::string_view attribute = blanks > 0 ? cursor.Name() : std::string_view();
      std::string_view raw;
      int valueLines = 0;
      if (attribute.empty() || !cursor.QuotedValue(raw) || !DecodePlainText(raw, true, scratch, decoded, valueLines) ||
          !ASink.Attribute(attribute, decoded))
        return false;
    }
  }
  if (!ASink.RootDone() || ASink.HasOpen()) return false;
  if (declared) ASink.Declaration(encoding.empty() ? nullptr : encoding.c_str());
  return true;
}
