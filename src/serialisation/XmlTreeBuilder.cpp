// Element trees from XML text, tokenised by expat.
#include "serialisation/XmlTreeBuilder.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "serialisation/SystemXML.h"
#include "serialisation/XmlEncodings.h"

namespace {

struct TParserDeleter {
  void operator()(XML_Parser AParser) const { XML_ParserFree(AParser); }
};
using TParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, TParserDeleter>;

// Handlers receive the parser (XML_UseParserAsHandlerArg); the builder is its user data.
XML_Parser Parser(void* AArg) { return static_cast<XML_Parser>(AArg); }
TXMLTreeBuilder& Builder(void* AArg) { return *static_cast<TXMLTreeBuilder*>(XML_GetUserData(Parser(AArg))); }

// One line break directly after the opening and before the closing marker is not content.
std::string TrimMarkerLineBreaks(std::string AText) {
  if (AText.starts_with("\r\n"))
    AText.erase(0, 2);
  else if (AText.starts_with("\n"))
    AText.erase(0, 1);
  if (AText.ends_with("\r\n"))
    AText.resize(AText.size() - 2);
  else if (AText.ends_with("\n"))
    AText.pop_back();
  return AText;
}

bool IsAllBlank(std::string_view AText) {
  return AText.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string_view LineText(std::string_view AText, int ALine) {
  size_t start = 0;
  for (int line = 1; line < ALine; ++line) {
    const size_t end = AText.find('\n', start);
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
  std::string_view line = AText.substr(start, AText.find('\n', start) - start);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The line of an error as quoted in the message: whole when short, else the part around the
// error's byte position APosition in AText, "..." marking each cut (a request may be one line of
// megabytes, and the message goes into the log and the error page).
std::string LineExcerpt(std::string_view AText, int ALine, XML_Index APosition) {
  constexpr size_t cMaxQuoted = 200;
  const std::string_view line = LineText(AText, ALine);
  if (line.size() <= cMaxQuoted) return std::string(line);
  const size_t lineStart = static_cast<size_t>(line.data() - AText.data());
  const size_t position = APosition < 0 ? 0 : static_cast<size_t>(APosition);
  const size_t column = std::min(position > lineStart ? position - lineStart : 0, line.size());
  size_t start = std::min(column > cMaxQuoted / 2 ? column - cMaxQuoted / 2 : 0, line.size() - cMaxQuoted);
  size_t end = start + cMaxQuoted;
  // Whole UTF-8 characters only.
  while (start > 0 && start < end && IsContinuationByte(line[start])) ++start;
  while (end < line.size() && end > start && IsContinuationByte(line[end])) --end;
  return (start > 0 ? "..." : "") + std::string(line.substr(start, end - start)) + (end < line.size() ? "..." : "");
}

// Single-byte encodings beyond expat's own (UTF-8, UTF-16, ISO-8859-1, US-ASCII); any other
// name stays an "unknown encoding".
int XMLCALL UnknownEncoding(void*, const XML_Char* AName, XML_Encoding* AInfo) {
  const TSingleByteMap* map = SingleByteEncodingMap(AName);
  if (map == nullptr) return XML_STATUS_ERROR;
  std::copy(map->begin(), map->end(), AInfo->map);
  AInfo->data = nullptr;
  AInfo->convert = nullptr;
  AInfo->release = nullptr;
  return XML_STATUS_OK;
}

struct TCallbacks {
  static void XMLCALL Start(void* u, const XML_Char* name, const XML_Char** atts) {
    auto& b = Builder(u);
    if (!b.StartElement(name, atts, static_cast<int>(XML_GetCurrentLineNumber(Parser(u)))))
      XML_StopParser(Parser(u), XML_FALSE);
  }
  static void XMLCALL End(void* u, const XML_Char*) { Builder(u).EndElement(); }
  static void XMLCALL Chars(void* u, const XML_Char* s, int len) {
    Builder(u).Text(std::string_view(s, static_cast<size_t>(len)));
  }
  static void XMLCALL StartCData(void* u) { Builder(u).StartCData(); }
  static void XMLCALL EndCData(void* u) { Builder(u).EndCData(); }
  static void XMLCALL Comment(void* u, const XML_Char* data) { Builder(u).Comment(data); }
  static void XMLCALL Declaration(void* u, const XML_Char*, const XML_Char* encoding, int) {
    Builder(u).Declaration(encoding);
  }
  static void XMLCALL Doctype(void* u, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Builder(u).fFailure = "document type declarations are not allowed";
    XML_StopParser(Parser(u), XML_FALSE);
  }
};

}  // namespace


// ---------------------------------------------------------------------------------------------
// The plain form, read by a direct scan. Whatever the scan does not recognise declines the whole
// text (ParsePlainForm answers false) and expat reads it from the start: the scan never accepts
// what expat would refuse, and builds exactly the tree expat's events would.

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

// Decodes character data (AAttribute false) or an attribute value into AOut: the five named
// entities, line ends in text as LF; false for anything else the scan leaves to expat (another
// reference, a control character, a tab or line end in an attribute value, "]]>" in text, a
// byte that is not a well-formed allowed character). ALine counts the line ends passed.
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

// A cursor over the text with the line it stands on.
struct TPlainCursor {
  std::string_view Text;
  size_t At = 0;
  int Line = 1;

  bool AtEnd() const { return At >= Text.size(); }
  char Peek(size_t AOffset = 0) const { return At + AOffset < Text.size() ? Text[At + AOffset] : '\0'; }
  bool Skip(std::string_view AWord) {
    if (Text.substr(At, AWord.size()) != AWord) return false;
    At += AWord.size();
    return true;
  }
  // Skips blanks; returns how many.
  size_t SkipBlanks() {
    const size_t start = At;
    for (; At < Text.size() && IsPlainBlank(Text[At]); ++At)
      if (EndsLine(Text, At)) ++Line;
    return At - start;
  }
  // A name in its plain form, or empty.
  std::string_view Name() {
    if (!IsPlainNameStart(static_cast<unsigned char>(Peek()))) return {};
    const size_t start = At;
    while (At < Text.size() && IsPlainNameChar(static_cast<unsigned char>(Text[At]))) ++At;
    return Text.substr(start, At - start);
  }
  // Blanks, "=", blanks and a quoted value (returned raw, quotes removed); false when absent.
  bool QuotedValue(std::string_view& AValue) {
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
};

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

// More attributes than this on one element are left to expat (the duplicate check compares
// each name with those before it).
constexpr size_t cMaxPlainAttributes = 32;

}  // namespace

bool TXMLTreeBuilder::ParsePlainForm(std::string_view AText) {
  TPlainCursor cursor{AText};
  std::string encoding, decoded;
  const bool declared = AText.starts_with("<?xml");
  if (declared && !ReadPlainDeclaration(cursor, encoding)) return false;
  while (!cursor.AtEnd()) {
    if (cursor.Peek() != '<') {
      const size_t end = std::min(AText.find('<', cursor.At), AText.size());
      const std::string_view raw = AText.substr(cursor.At, end - cursor.At);
      if (fOpen.empty()) {
        // Outside the root only blanks.
        if (cursor.SkipBlanks() != raw.size()) return false;
        continue;
      }
      if (!DecodePlainText(raw, false, decoded, cursor.Line)) return false;
      Text(decoded);
      cursor.At = end;
      continue;
    }
    if (fRootDone) return false;  // markup after the root: expat judges it
    if (cursor.Peek(1) == '/') {
      cursor.At += 2;
      if (fOpen.empty() || cursor.Name() != fOpen.back()->ElementName) return false;
      cursor.SkipBlanks();
      if (!cursor.Skip(">")) return false;
      EndElement();
      continue;
    }
    const int line = cursor.Line;
    ++cursor.At;
    const std::string_view name = cursor.Name();
    if (name.empty()) return false;  // a comment, CDATA, a declaration or instruction, or malformed
    TXMLElement* element = OpenElement(name, line);
    if (element == nullptr) return false;
    for (;;) {
      const size_t blanks = cursor.SkipBlanks();
      if (cursor.Skip(">")) break;
      if (cursor.Skip("/>")) {
        EndElement();
        break;
      }
      std::string_view attribute = blanks > 0 ? cursor.Name() : std::string_view();
      std::string_view raw;
      if (attribute.empty() || !cursor.QuotedValue(raw) || element->fAttributes.size() >= cMaxPlainAttributes)
        return false;
      for (const TXMLAttribute& earlier : element->fAttributes)
        if (earlier.AttributeName == attribute) return false;
      int valueLines = 0;
      if (!DecodePlainText(raw, true, decoded, valueLines)) return false;
      AddAttribute(*element, attribute, decoded);
    }
  }
  if (!fRootDone || !fOpen.empty()) return false;
  if (declared) Declaration(encoding.empty() ? nullptr : encoding.c_str());
  return true;
}

void TXMLTreeBuilder::Parse(std::string_view AText) {
  if (ParsePlainForm(AText)) return;
  ResetTree();
  ParseWithExpat(AText);
}

void TXMLTreeBuilder::ParseWithExpat(std::string_view AText) {
  TParserHandle handle(XML_ParserCreate(nullptr));
  if (!handle) throw std::bad_alloc();
  XML_Parser parser = handle.get();
  XML_SetUserData(parser, this);
  XML_UseParserAsHandlerArg(parser);
  XML_SetElementHandler(parser, TCallbacks::Start, TCallbacks::End);
  XML_SetCharacterDataHandler(parser, TCallbacks::Chars);
  XML_SetCdataSectionHandler(parser, TCallbacks::StartCData, TCallbacks::EndCData);
  XML_SetCommentHandler(parser, TCallbacks::Comment);
  XML_SetXmlDeclHandler(parser, TCallbacks::Declaration);
  XML_SetStartDoctypeDeclHandler(parser, TCallbacks::Doctype);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetUnknownEncodingHandler(parser, UnknownEncoding, nullptr);

  // expat takes int lengths: feed very large texts in pieces.
  constexpr size_t cChunk = size_t{1} << 30;
  XML_Status status = XML_STATUS_OK;
  size_t offset = 0;
  do {
    const size_t size = std::min(cChunk, AText.size() - offset);
    const bool last = offset + size == AText.size();
    status = XML_Parse(parser, AText.data() + offset, static_cast<int>(size), last ? XML_TRUE : XML_FALSE);
    offset += size;
  } while (status == XML_STATUS_OK && offset < AText.size());

  if (status != XML_STATUS_OK) {
    const std::string detail = !fFailure.empty() ? fFailure : XML_ErrorString(XML_GetErrorCode(parser));
    const int line = static_cast<int>(XML_GetCurrentLineNumber(parser));
    const std::string message =
        FormatXMLParseError(detail, line, LineExcerpt(AText, line, XML_GetCurrentByteIndex(parser)));
    XMLDebugOutput(message);
    throw EXMLParseError(message);
  }
}

bool TXMLTreeBuilder::StartElement(const char* AName, const char** AAttributes, int ALine) {
  TXMLElement* element = OpenElement(AName, ALine);
  if (element == nullptr) return false;
  for (const char** attribute = AAttributes; attribute[0] != nullptr; attribute += 2)
    AddAttribute(*element, attribute[0], attribute[1]);
  return true;
}

TXMLElement* TXMLTreeBuilder::OpenElement(std::string_view AName, int ALine) {
  if (fOpen.size() >= static_cast<size_t>(cMaxXMLNesting)) {
    fFailure = "elements nested deeper than " + std::to_string(cMaxXMLNesting) + " levels";
    return nullptr;
  }
  TXMLElement* element = nullptr;
  if (fOpen.empty()) {
    element = &fRoot;
    element->ElementName = AName;
    element->fAttributes.clear();
  } else {
    element = fOpen.back()->AddChild(std::string_view());
    element->ElementName = AName;
  }
  element->SourceLine = ALine;
  fOpen.push_back(element);
  return element;
}

void TXMLTreeBuilder::AddAttribute(TXMLElement& AElement, std::string_view AName, std::string_view AValue) {
  AElement.fAttributes.push_back({std::string(AName), std::string(AValue)});
}

void TXMLTreeBuilder::ResetTree() {
  fRoot.fChildren.clear();
  fRoot.fAttributes.clear();
  fRoot.fElementData.clear();
  fOpen.clear();
  fRootDone = false;
  fCData = nullptr;
  fFailure.clear();
}

void TXMLTreeBuilder::EndElement() {
  // After a refused start tag the parser may still report the end of that element.
  if (!fFailure.empty() || fOpen.empty()) return;
  TXMLElement* element = fOpen.back();
  // Blanks between child elements are layout, not text.
  if (!element->fChildren.empty() && IsAllBlank(element->fElementData)) element->fElementData.clear();
  fOpen.pop_back();
  if (fOpen.empty()) fRootDone = true;
}

void TXMLTreeBuilder::Text(std::string_view AText) {
  if (fCData != nullptr)
    fCData->fElementData.append(AText);
  else if (!fOpen.empty())
    fOpen.back()->fElementData.append(AText);
}

void TXMLTreeBuilder::StartCData() {
  if (!fOpen.empty()) fCData = fOpen.back()->AddCDataSection({});
}

void TXMLTreeBuilder::EndCData() {
  if (fCData != nullptr) fCData->fElementData = TrimMarkerLineBreaks(std::move(fCData->fElementData));
  fCData = nullptr;
}

void TXMLTreeBuilder::Comment(std::string_view AText) {
  const std::string text = TrimMarkerLineBreaks(std::string(AText));
  if (!fOpen.empty())
    fOpen.back()->AddCommentSection(text);
  else if (!fRootDone && fDocument != nullptr)
    fDocument->AddDocumentComment(text);
}

void TXMLTreeBuilder::Declaration(const char* AEncoding) {
  if (AEncoding != nullptr && fDocument != nullptr) fDocument->FCharset = AEncoding;
}
