// Element trees from XML text, tokenised by expat.
#include "serialisation/XmlTreeBuilder.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "serialisation/PlainXmlScan.h"
#include "serialisation/SystemXML.h"
#include "serialisation/XmlEncodings.h"

namespace {

// Frees the expat parser when the handle leaves scope. This includes the exception thrown after a
// failed parse, so every exit from ParseWithExpat releases it.
struct TParserDeleter {
  void operator()(XML_Parser AParser) const { XML_ParserFree(AParser); }
};
using TParserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, TParserDeleter>;

// Handlers receive the parser (XML_UseParserAsHandlerArg); the builder is its user data.
XML_Parser Parser(void* AArg) { return static_cast<XML_Parser>(AArg); }
// Handlers get the parser as their argument because ParseWithExpat calls
// XML_UseParserAsHandlerArg. The builder is then recovered from the user data, which is set before
// any handler can run.
TXMLTreeBuilder& Builder(void* AArg) { return *static_cast<TXMLTreeBuilder*>(XML_GetUserData(Parser(AArg))); }

// One line break directly after the opening and before the closing marker is not content.
std::string TrimMarkerLineBreaks(std::string AText) {
  // The CRLF pair is tested before the lone LF, so "\r\nx\r\n" gives "x". Only one break is taken
  // at each end, so "\n\nx\n" gives "\nx".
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

// Also true for an empty text, so an element with children but no text keeps an empty text.
bool IsAllBlank(std::string_view AText) {
  for (const char c : AText)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// Lines count from 1, and a line past the last break gives an empty view. On the last line find
// answers npos, and substr clamps the length to the rest of the text.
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

// UTF-8 continuation bytes have the form 10xxxxxx. Masking the top two bits with 0xC0 must leave
// 0x80.
bool IsContinuationByte(char AChar) { return (static_cast<unsigned char>(AChar) & 0xC0) == 0x80; }

// The line of an error as quoted in the message: whole when short, else the part around the
// error's byte position APosition in AText, "..." marking each cut (a request may be one line of
// megabytes, and the message goes into the log and the error page).
std::string LineExcerpt(std::string_view AText, int ALine, XML_Index APosition) {
  constexpr size_t cMaxQuoted = 200;
  const std::string_view line = LineText(AText, ALine);
  if (line.size() <= cMaxQuoted) return std::string(line);
  // Valid because LineText answers a view into AText itself.
  const size_t lineStart = static_cast<size_t>(line.data() - AText.data());
  // A negative byte index (expat answers -1 when it has no position) counts as the start of the
  // text.
  const size_t position = APosition < 0 ? 0 : static_cast<size_t>(APosition);
  const size_t column = std::min(position > lineStart ? position - lineStart : 0, line.size());
  // The window is centred on the error but kept inside the line. For a 1000-byte line starting at
  // 0: position 700 gives start 600 and end 800, quoted with "..." on both sides. Position 950
  // gives start min(850, 800) = 800 and end 1000, with no closing "...".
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
  // A name without a table is refused, and expat then reports the unknown encoding. With no data,
  // convert or release, the 256-entry table alone maps each byte.
  const TSingleByteMap* map = SingleByteEncodingMap(AName);
  if (map == nullptr) return XML_STATUS_ERROR;
  std::copy(map->begin(), map->end(), AInfo->map);
  AInfo->data = nullptr;
  AInfo->convert = nullptr;
  AInfo->release = nullptr;
  return XML_STATUS_OK;
}

// A handler whose builder call fails stops the parser. XML_Parse then answers an error, and
// ParseWithExpat reports Failure rather than expat's own text.
struct TCallbacks {
  static void XMLCALL Start(void* AUserData, const XML_Char* AName, const XML_Char** AAttributes) {
    auto& b = Builder(AUserData);
    if (!b.StartElement(AName, AAttributes, static_cast<int>(XML_GetCurrentLineNumber(Parser(AUserData)))))
      XML_StopParser(Parser(AUserData), XML_FALSE);
  }
  static void XMLCALL End(void* AUserData, const XML_Char*) { Builder(AUserData).EndElement(); }
  static void XMLCALL Chars(void* AUserData, const XML_Char* AChars, int ALength) {
    if (!Builder(AUserData).Text(std::string_view(AChars, static_cast<size_t>(ALength))))
      XML_StopParser(Parser(AUserData), XML_FALSE);
  }
  // StartCData and Comment answer nothing, so Failure is tested after the call to find a refused
  // charge.
  static void XMLCALL StartCData(void* AUserData) {
    Builder(AUserData).StartCData();
    if (!Builder(AUserData).Failure.empty()) XML_StopParser(Parser(AUserData), XML_FALSE);
  }
  static void XMLCALL EndCData(void* AUserData) { Builder(AUserData).EndCData(); }
  static void XMLCALL Comment(void* AUserData, const XML_Char* AData) {
    Builder(AUserData).Comment(AData);
    if (!Builder(AUserData).Failure.empty()) XML_StopParser(Parser(AUserData), XML_FALSE);
  }
  // Only the encoding is kept; the version and the standalone flag are dropped.
  static void XMLCALL Declaration(void* AUserData, const XML_Char*, const XML_Char* AEncoding, int) {
    Builder(AUserData).Declaration(AEncoding);
  }
  // Any DOCTYPE at all is refused, which is what keeps entity declarations out of every document.
  static void XMLCALL Doctype(void* AUserData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Builder(AUserData).Failure = "document type declarations are not allowed";
    XML_StopParser(Parser(AUserData), XML_FALSE);
  }
};

}  // namespace


namespace {

// The tree builder as the plain scan's sink.
class TTreeSink {
 public:
  static constexpr bool cTracksLines = true;

  // Holds references to the builder's open-element stack and root flag. It sees them change as
  // EndElement runs, and it must not outlive the builder.
  explicit TTreeSink(TXMLTreeBuilder& ABuilder, const std::vector<TXMLElement*>& AOpen, const bool& ARootDone)
      : fBuilder(ABuilder), fOpen(AOpen), fRootDone(ARootDone) {}
  // Remembers the new element for the Attribute calls that follow. Null comes from the nesting
  // limit or the budget.
  bool Open(std::string_view AName, int ALine) { return (fElement = fBuilder.OpenElement(AName, ALine)) != nullptr; }
  bool Attribute(std::string_view AName, std::string_view AValue) {
    // False declines the text, both past cMaxPlainAttributes and on a repeated name. Parse then
    // reads it again with expat, so the error for a duplicate attribute is expat's.
    if (fElement->AttributesCount() >= static_cast<int>(cMaxPlainAttributes)) return false;
    for (const TXMLAttribute& earlier : fElement->Attributes())
      if (earlier.AttributeName == AName) return false;
    return fBuilder.AddAttribute(*fElement, AName, AValue);
  }
  bool Text(std::string_view AText) { return fBuilder.Text(AText); }
  // fBlanks is reused on each call and receives the decoded blanks, which are then added as
  // ordinary text.
  bool Blanks(std::string_view ARaw) {
    DecodePlainBlanks(ARaw, fBlanks);
    return Text(fBlanks);
  }
  // Always true; EndElement does its own checks against a stray close.
  bool Close() {
    fBuilder.EndElement();
    return true;
  }
  bool HasOpen() const { return !fOpen.empty(); }
  // Only meaningful while HasOpen is true.
  std::string_view OpenName() const { return fOpen.back()->ElementName; }
  bool RootDone() const { return fRootDone; }
  void Declaration(const char* AEncoding) { fBuilder.Declaration(AEncoding); }

 private:
  TXMLTreeBuilder& fBuilder;
  const std::vector<TXMLElement*>& fOpen;
  const bool& fRootDone;
  TXMLElement* fElement = nullptr;
  std::string fBlanks;
};

}  // namespace

// The sink works on this builder's own state. A false answer can leave a partly built tree behind.
bool TXMLTreeBuilder::ParsePlainForm(std::string_view AText) {
  TTreeSink sink(*this, fOpen, fRootDone);
  return ScanPlainXML(AText, sink);
}

// The scan runs first. When it declines, ResetTree must clear the partial tree, Failure and the
// spent budget, or expat would add to the leftovers and count them twice.
void TXMLTreeBuilder::Parse(std::string_view AText) {
  if (ParsePlainForm(AText)) return;
  ResetTree();
  ParseWithExpat(AText);
}

void TXMLTreeBuilder::ParseWithExpat(std::string_view AText) {
  // A parser that cannot be created is reported as bad_alloc.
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
    // A stop by a handler leaves expat with its own abort code, so a Failure set by the builder is
    // preferred.
    const std::string detail = !Failure.empty() ? Failure : XML_ErrorString(XML_GetErrorCode(parser));
    const int line = static_cast<int>(XML_GetCurrentLineNumber(parser));
    const std::string message =
        FormatXMLParseError(detail, line, LineExcerpt(AText, line, XML_GetCurrentByteIndex(parser)));
    XMLDebugOutput(message);
    throw EXMLParseError(message);
  }
}

// expat passes attributes as name/value pairs ending with a null name.
bool TXMLTreeBuilder::StartElement(const char* AName, const char** AAttributes, int ALine) {
  TXMLElement* element = OpenElement(AName, ALine);
  if (element == nullptr) return false;
  for (const char** attribute = AAttributes; attribute[0] != nullptr; attribute += 2)
    if (!AddAttribute(*element, attribute[0], attribute[1])) return false;
  return true;
}

TXMLElement* TXMLTreeBuilder::OpenElement(std::string_view AName, int ALine) {
  // With cMaxXMLNesting at 3, root, child and grandchild open. The fourth level is refused.
  if (fOpen.size() >= static_cast<size_t>(cMaxXMLNesting)) {
    Failure = "elements nested deeper than " + std::to_string(cMaxXMLNesting) + " levels";
    return nullptr;
  }
  // An element with its slot in the parent's list (growth included) and its name.
  if (!Charge((fOpen.empty() ? 0 : sizeof(TXMLElement) + 16 + 2 * sizeof(void*)) + StringHeapBytes(AName.size())))
    return nullptr;
  TXMLElement* element = nullptr;
  // The root is the caller's fRoot, already allocated, so the charge above counts only its name.
  // Its attributes are cleared because the object may hold an earlier document's.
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

bool TXMLTreeBuilder::AddAttribute(TXMLElement& AElement, std::string_view AName, std::string_view AValue) {
  // The estimate covers the attribute, its slot in the vector, and the heap of both strings.
  if (!Charge(sizeof(TXMLAttribute) + 8 + StringHeapBytes(AName.size()) + StringHeapBytes(AValue.size())))
    return false;
  AElement.fAttributes.push_back({std::string(AName), std::string(AValue)});
  return true;
}

bool TXMLTreeBuilder::Charge(size_t ABytes) {
  if (fBudget.Charge(ABytes)) return true;
  // Only the first failure is kept, so a later budget overrun does not hide an earlier detail.
  if (Failure.empty()) Failure = ParseBudgetExceededText(fBudget.Limit());
  return false;
}

void TXMLTreeBuilder::ResetTree() {
  fRoot.fChildren.clear();
  fRoot.fAttributes.clear();
  fRoot.fElementData.clear();
  fOpen.clear();
  fRootDone = false;
  fCData = nullptr;
  Failure.clear();
  // The budget is rebuilt with the same limit, so what the declined scan charged is not counted
  // against expat's pass.
  fBudget = TParseBudget(fBudget.Limit());
}

void TXMLTreeBuilder::EndElement() {
  // After a refused start tag the parser may still report the end of that element.
  if (!Failure.empty() || fOpen.empty()) return;
  TXMLElement* element = fOpen.back();
  // Blanks between child elements are layout, not text.
  if (!element->fChildren.empty() && IsAllBlank(element->fElementData)) element->fElementData.clear();
  fOpen.pop_back();
  // Once the root closes, later comments go to neither the tree nor the document.
  if (fOpen.empty()) fRootDone = true;
}

bool TXMLTreeBuilder::Text(std::string_view AText) {
  // Text inside a CDATA section goes to that section, else to the innermost open element. Text
  // outside the root is dropped and still answers true.
  std::string* target = fCData != nullptr ? &fCData->fElementData
                        : !fOpen.empty()  ? &fOpen.back()->fElementData
                                          : nullptr;
  if (target == nullptr) return true;
  // What the string's buffer grows by.
  const size_t before = StringHeapBytes(target->capacity());
  target->append(AText);
  return Charge(StringHeapBytes(target->capacity()) - before);
}

void TXMLTreeBuilder::StartCData() {
  // On a refused charge no section is added. The handler sees Failure and stops the parser.
  if (!Charge(sizeof(TXMLCDataSection) + 16 + 2 * sizeof(void*))) return;
  if (!fOpen.empty()) fCData = fOpen.back()->AddCDataSection({});
}

void TXMLTreeBuilder::EndCData() {
  if (fCData != nullptr) fCData->fElementData = TrimMarkerLineBreaks(std::move(fCData->fElementData));
  fCData = nullptr;
}

void TXMLTreeBuilder::Comment(std::string_view AText) {
  // The charge comes before the trimming. A comment after the root closes is charged but kept
  // nowhere.
  if (!Charge(sizeof(TXmlCommentSection) + 16 + 2 * sizeof(void*) + StringHeapBytes(std::string_view(AText).size())))
    return;
  const std::string text = TrimMarkerLineBreaks(std::string(AText));
  if (!fOpen.empty())
    fOpen.back()->AddCommentSection(text);
  else if (!fRootDone && fDocument != nullptr)
    fDocument->AddDocumentComment(text);
}

void TXMLTreeBuilder::Declaration(const char* AEncoding) {
  // expat gives a null encoding when the declaration names none, and the charset is then left as
  // it was.
  if (AEncoding != nullptr && fDocument != nullptr) fDocument->FCharset = AEncoding;
}
