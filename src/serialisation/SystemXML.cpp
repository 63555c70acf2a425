// The XML element tree: lookup, editing, text output, the element as a serializer, documents
// and SOAP envelopes.
#include "serialisation/SystemXML.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "serialisation/TypedLists.h"
#include "serialisation/XmlTreeBuilder.h"
#include "runtime/SafeText.h"

namespace {

// "item a=\"1\"" gives "item"; a name without a blank is returned whole, since substr with npos
// takes the rest.
std::string_view CutAtBlank(std::string_view AName) { return AName.substr(0, AName.find(' ')); }

// Only the first colon counts: "SOAP-ENV:Body" gives "Body", and a name without a colon is
// returned as is.
std::string_view WithoutPrefix(std::string_view AName) {
  const size_t colon = AName.find(':');
  return colon == std::string_view::npos ? AName : AName.substr(colon + 1);
}

bool IsBlank(char AChar) { return AChar == ' ' || AChar == '\t' || AChar == '\r' || AChar == '\n'; }

// Whether a child of this name is what a lookup of AQuery (already cut at its blank) finds.
bool NameMatches(const TXMLElement& AChild, std::string_view AQuery) {
  // CDATA and comment children never match a name. A query with a prefix must match the full name
  // exactly ("x:Body" does not find "y:Body"); a query without one matches any prefix, so "Body"
  // finds both "Body" and "SOAP-ENV:Body".
  if (AChild.NodeKind() != TXMLElement::TNodeKind::nkElement) return false;
  if (AQuery.find(':') != std::string_view::npos) return AChild.ElementName == AQuery;
  return WithoutPrefix(AChild.ElementName) == AQuery;
}

// name=value pairs separated by blanks; one pair of surrounding double quotes is removed.
TXMLAttributes ParseAttributeText(std::string_view AText) {
  TXMLAttributes result;
  size_t pos = 0;
  while (pos < AText.size()) {
    while (pos < AText.size() && IsBlank(AText[pos])) ++pos;
    size_t end = pos;
    while (end < AText.size() && !IsBlank(AText[end])) ++end;
    // Only trailing blanks were left, so parsing stops.
    if (end == pos) break;
    const std::string_view word = AText.substr(pos, end - pos);
    const size_t equals = word.find('=');
    std::string_view value = equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
    // Quotes are removed only when both ends are double quotes; single-quoted values keep their
    // quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    result.push_back({std::string(word.substr(0, equals)), std::string(value)});
    pos = end;
  }
  return result;
}

// Attribute values are escaped so that any stored value gives well-formed text.
std::string EscapeAttribute(std::string_view AText) { return EscapeMarkupCharacters(AText, "&<\""); }

// Always yields at least one line. A trailing "\r" is dropped from each line, so "a\r\nb\n" gives
// "a", "b" and a final "", and an empty text gives one empty line.
std::vector<std::string_view> SplitLines(std::string_view AText) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    const size_t end = AText.find('\n', start);
    std::string_view line = AText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Raises the indentation level for one scope.
class TIndentScope {
 public:
  // The destructor restores Indent even when a Put inside the scope throws.
  explicit TIndentScope(TSerializer& AOut) : fOut(AOut) { ++fOut.Indent; }
  ~TIndentScope() { --fOut.Indent; }
  // Copying is forbidden because each copy would decrement Indent again when destroyed.
  TIndentScope(const TIndentScope&) = delete;
  TIndentScope& operator=(const TIndentScope&) = delete;

 private:
  TSerializer& fOut;
};

// Only the first matching mark is removed; the bytes that follow are passed on unchanged.
std::string_view SkipByteOrderMark(std::string_view AText) {
  static constexpr std::string_view cMarks[] = {
      std::string_view("\xEF\xBB\xBF", 3), std::string_view("\x00\x00\xFE\xFF", 4),
      std::string_view("\xFF\xFE\x00\x00", 4), std::string_view("\xFE\xFF", 2), std::string_view("\xFF\xFE", 2)};
  // The four-byte marks are tried before the two-byte marks that form their first bytes, so
  // "\xFF\xFE\x00\x00" is removed whole rather than as its two-byte prefix.
  for (const std::string_view mark : cMarks)
    if (AText.substr(0, mark.size()) == mark) return AText.substr(mark.size());
  return AText;
}

// Empty text counts as all blank, so the setters that use this clear the element and stop without
// parsing.
bool IsAllBlank(std::string_view AText) {
  for (const char c : AText)
    if (!IsBlank(c)) return false;
  return true;
}

// The class named by an element's xsi:type (prefix removed), or ADefault.
const TSerializableClass* TypeAttributeClass(const TXMLElement& AElement, const TSerializableClass* ADefault) {
  // A value such as "ns:schema" is looked up as "schema". A missing attribute and an unregistered
  // name both give ADefault.
  const std::string type = AElement.GetProperty_Attribute("xsi:type");
  if (type.empty()) return ADefault;
  return FindRegisteredSerializable(WithoutPrefix(type), ADefault);
}

void MarkPolymorphic(TXMLElement& AElement, const TSerializable* ARecord) {
  // xsi:type is set only for classes with a registered external name, but IsPolymorphic is set in
  // every case, even for a null record. WriteAttributes then keeps any xsi:type on this element
  // even when Encoded is off.
  if (ARecord != nullptr) {
    const std::string externalName = FindRegisteredExternalName(*ARecord);
    if (!externalName.empty()) AElement.SetProperty_Attribute("xsi:type", externalName);
  }
  AElement.IsPolymorphic = true;
}

// Recursive, as are the text writer and the text serializer's reading: the trees they walk come
// from the parser (at most cMaxXMLNesting deep) or from records (as deep as their declarations).
std::unique_ptr<TXMLElement> CloneElement(const TXMLElement& ASource) {
  std::unique_ptr<TXMLElement> copy;
  switch (ASource.NodeKind()) {
    case TXMLElement::TNodeKind::nkCData:
      copy = std::make_unique<TXMLCDataSection>(ASource.Getproperty_ElementData(),
                                                static_cast<const TXMLCDataSection&>(ASource).Inline);
      break;
    case TXMLElement::TNodeKind::nkComment:
      copy = std::make_unique<TXmlCommentSection>(ASource.Getproperty_ElementData());
      break;
    case TXMLElement::TNodeKind::nkElement:
      // ElementName holds no blank, so the constructor parses no attributes; they are copied one
      // by one below. Encoded is not copied: AdoptChild takes it from the new parent.
      copy = std::make_unique<TXMLElement>(ASource.ElementName, nullptr, ASource.Getproperty_ElementData());
      for (const TXMLAttribute& attribute : ASource.Attributes())
        copy->SetProperty_Attribute(attribute.AttributeName, attribute.AttributeData);
      copy->IsPolymorphic = ASource.IsPolymorphic;
      // Each child is cloned depth-first and handed to the copy, so the result owns a tree
      // independent of the source.
      for (int i = 0; i < ASource.ChildCount(); ++i) copy->AdoptChild(CloneElement(*ASource.GetProperty_ChildrenByIndex(i)));
      break;
  }
  return copy;
}

}  // namespace

std::string FormatXMLParseError(std::string_view ADetail, int ALine, std::string_view ALineText) {
  // FormatXMLParseError("bad", 3, "<a>") gives "XML Parse error ( bad ) in line : 3:\r\n<<<a>>>".
  return "XML Parse error ( " + std::string(ADetail) + " ) in line : " + std::to_string(ALine) + ":\r\n<<" +
         std::string(ALineText) + ">>";
}

// The environment is read on every call, so a variable set or removed while the program runs takes
// effect at the next message.
bool DebugOutputEnabled() { return std::getenv("TESSARIN_DEBUG_OUTPUT") != nullptr; }

void XMLDebugOutput(std::string_view AText) {
  if (!DebugOutputEnabled()) return;
  std::string line = LogSafeText(AText, ltfUtf8Lines);  // no request text drives the terminal
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Only characters named in ACharacters are replaced. A listed character other than the four
// handled below is copied unchanged. With "&<\"", the text a<b "c" gives a&lt;b &quot;c&quot;, and
// '>' stays as it is.
std::string EscapeMarkupCharacters(std::string_view AText, std::string_view ACharacters) {
  std::string result;
  result.reserve(AText.size());
  for (const char c : AText) {
    if (ACharacters.find(c) == std::string_view::npos) {
      result += c;
      continue;
    }
    switch (c) {
      case '&': result += "&amp;"; break;
      case '<': result += "&lt;"; break;
      case '>': result += "&gt;"; break;
      case '"': result += "&quot;"; break;
      default: result += c;
    }
  }
  return result;
}

// Used for element text, where a double quote needs no escape.
std::string XMLEscape(std::string_view AText) { return EscapeMarkupCharacters(AText, "&<>"); }

// Only the five named entities are decoded. Numeric references such as "&#65;" and any other '&'
// are copied literally. The text is decoded in a single pass, so "&amp;lt;" gives "&lt;", not "<".
std::string XMLUnescape(std::string_view AText) {
  static constexpr std::pair<std::string_view, char> cEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  std::string result;
  result.reserve(AText.size());
  size_t pos = 0;
  while (pos < AText.size()) {
    bool replaced = false;
    if (AText[pos] == '&') {
      for (const auto& [entity, character] : cEntities)
        if (AText.substr(pos, entity.size()) == entity) {
          result += character;
          pos += entity.size();
          replaced = true;
          break;
        }
    }
    if (!replaced) result += AText[pos++];
  }
  return result;
}

// TXMLElement: construction and lookup

TXMLElement::TXMLElement(std::string_view ANameAndAttributes, TXMLElement* AParent, std::string_view AData)
    : ElementName(CutAtBlank(ANameAndAttributes)), Parent(AParent), fElementData(AData) {
  // Everything after the first blank is parsed as attributes: "item a=\"1\" b" gives the name
  // "item" with attributes a=1 and b="".
  const size_t blank = ANameAndAttributes.find(' ');
  if (blank != std::string_view::npos) fAttributes = ParseAttributeText(ANameAndAttributes.substr(blank + 1));
}

// A tree may be deeper than the stack could hold destructor calls for: the children of every
// element are moved to a work list before it is freed, so each element dies without children.
// Frees the tree without recursion and without allocating (a destructor that allocates can only
// end in std::terminate when memory runs out): the vector of the element being taken apart becomes
// the work list, and the list it interrupts is parked in that element's own (now empty) vector,
// the parked elements chained through their Parent pointers.
TXMLElement::~TXMLElement() {
  std::vector<std::unique_ptr<TXMLElement>> pending = std::move(fChildren);
  TXMLElement* parked = nullptr;  // owned: each holds the rest of an interrupted work list
  // Trace for a root whose single child A has leaf children B and C. A is popped and has children,
  // so pending becomes [B,C], A's vector holds the root's remaining (empty) list, and A is parked.
  // B and C are freed as leaves. pending is then empty, so A's vector is resumed, A is deleted
  // childless, parked becomes null and the loop ends.
  for (;;) {
    while (!pending.empty()) {
      std::unique_ptr<TXMLElement> element = std::move(pending.back());
      pending.pop_back();
      if (element->fChildren.empty()) continue;  // freed here, with nothing below it
      pending.swap(element->fChildren);
      // Parent is reused as the chain link of parked elements. This is harmless only because a
      // parked element is already detached and about to be deleted.
      element->Parent = parked;
      parked = element.release();
    }
    if (parked == nullptr) break;
    pending = std::move(parked->fChildren);
    TXMLElement* const next = parked->Parent;
    delete parked;  // its children were taken: nothing below it
    parked = next;
  }
}

// The name and the element data are kept; the Setproperty_Value methods clear the data themselves.
void TXMLElement::Clear() {
  fChildren.clear();
  fAttributes.clear();
}

TXMLElement* TXMLElement::GetProperty_Children(std::string_view AName) const { return GetProperty_ChildIndexed(AName, 0); }

// AIndex counts only matching children: in [a, b, a], ("a", 1) finds the third child. A negative
// index never matches, because found starts at 0.
TXMLElement* TXMLElement::GetProperty_ChildIndexed(std::string_view AName, int AIndex) const {
  const std::string_view query = CutAtBlank(AName);
  int found = 0;
  for (const auto& child : fChildren)
    if (NameMatches(*child, query) && found++ == AIndex) return child.get();
  return nullptr;
}

// Counts with the same prefix rule as the lookups, so the result is the number of indices for
// which GetProperty_ChildIndexed succeeds.
int TXMLElement::ChildCountByName(std::string_view AName) const {
  const std::string_view query = CutAtBlank(AName);
  int count = 0;
  for (const auto& child : fChildren)
    if (NameMatches(*child, query)) ++count;
  return count;
}

bool TXMLElement::ChildExist(std::string_view AName) { return GetProperty_Children(AName) != nullptr; }

// Indexes over all children, CDATA and comments included, unlike the lookups by name.
TXMLElement* TXMLElement::GetProperty_ChildrenByIndex(int AIndex) const {
  if (AIndex < 0 || AIndex >= ChildCount()) return nullptr;
  return fChildren[static_cast<size_t>(AIndex)].get();
}

// A missing child and a child with empty data both give "", and the typed reads treat both as
// "leave the field unchanged".
std::string TXMLElement::GetProperty_ChildData(std::string_view AName) const {
  const TXMLElement* child = GetProperty_Children(AName);
  return child == nullptr ? std::string() : child->fElementData;
}

// Only the first matching child is updated. AName may carry attributes: the lookup ignores
// everything after the blank, and the full text is used only when a new child is added.
void TXMLElement::SetProperty_ChildData(std::string_view AName, std::string_view AData) {
  if (TXMLElement* child = GetProperty_Children(AName))
    child->fElementData = AData;
  else
    AddChild(AName, AData);
}

TXMLElement* TXMLElement::AddChild(std::string_view ANameAndAttributes, std::string_view AData) {
  return AdoptChild(std::make_unique<TXMLElement>(ANameAndAttributes, this, AData));
}

TXMLElement* TXMLElement::AdoptChild(std::unique_ptr<TXMLElement> AChild) {
  return InsertChild(ChildCount(), std::move(AChild));
}

// Takes ownership of AChild. The index is clamped, so -3 inserts first and 99 appends. Encoded is
// copied from this element only at insertion time, so later changes to this element's Encoded do
// not reach existing children.
TXMLElement* TXMLElement::InsertChild(int AIndex, std::unique_ptr<TXMLElement> AChild) {
  AChild->Parent = this;
  AChild->Encoded = Encoded;
  const size_t index = AIndex < 0 ? 0 : std::min(static_cast<size_t>(AIndex), fChildren.size());
  return fChildren.insert(fChildren.begin() + static_cast<std::ptrdiff_t>(index), std::move(AChild))->get();
}

// An index out of range is ignored; erasing the owner frees the child's whole subtree.
void TXMLElement::DeleteChild(int AIndex) {
  if (AIndex >= 0 && AIndex < ChildCount()) fChildren.erase(fChildren.begin() + AIndex);
}

TXMLCDataSection* TXMLElement::AddCDataSection(std::string_view AData, bool AInline) {
  // The cast holds because AdoptChild returns the very pointer it was handed, and that pointer is
  // a newly built TXMLCDataSection.
  return static_cast<TXMLCDataSection*>(AdoptChild(std::make_unique<TXMLCDataSection>(AData, AInline)));
}

TXmlCommentSection* TXMLElement::AddCommentSection(std::string_view AData) {
  return static_cast<TXmlCommentSection*>(AdoptChild(std::make_unique<TXmlCommentSection>(AData)));
}

// Attribute names are compared exactly, prefix included. An absent attribute and an empty value
// both give "".
std::string TXMLElement::GetProperty_Attribute(std::string_view AName) const {
  for (const TXMLAttribute& attribute : fAttributes)
    if (attribute.AttributeName == AName) return attribute.AttributeData;
  return {};
}

// An existing attribute keeps its position and gets the new value; a new one is appended, so
// output order follows first insertion.
void TXMLElement::SetProperty_Attribute(std::string_view AName, std::string_view AData) {
  for (TXMLAttribute& attribute : fAttributes)
    if (attribute.AttributeName == AName) {
      attribute.AttributeData = AData;
      return;
    }
  fAttributes.push_back({std::string(AName), std::string(AData)});
}

// Replaces every attribute, including xsi:type and the namespace declarations.
void TXMLElement::SetProperty_Attributes(std::string_view AText) { fAttributes = ParseAttributeText(AText); }

std::string TXMLElement::TagName() const { return std::string(WithoutPrefix(ElementName)); }

// TXMLElement: text

std::string TXMLElement::Getproperty_Value() const {
  // Renders this element and its subtree. Flush comes before Output so that text still held by the
  // serializer is included.
  TXMLStringSerializer out;
  Serialize(out);
  out.Flush();
  return out.Output();
}

// Children and data are cleared, but the name and attributes are kept; the builder then parses the
// text into this element.
void TXMLElement::Setproperty_Value(std::string_view AText) {
  const std::string_view text = SkipByteOrderMark(AText);
  fChildren.clear();
  fElementData.clear();
  if (IsAllBlank(text)) return;
  TXMLTreeBuilder(*this, nullptr).Parse(text);
}

void TXMLElement::Serialize(TSerializer& ASerializer) const { WriteText(ASerializer); }

void TXMLElement::DeSerialize(TSerializer& ASerializer) {
  // Only text serializers hold raw markup; with any other serializer the element is left
  // unchanged. The serializer's pending text is taken whole and parsed as this element's content.
  auto* text = dynamic_cast<TXMLTextSerializer*>(&ASerializer);
  if (text == nullptr) return;
  const std::string pending(text->PendingText());
  text->ConsumeText();
  Setproperty_Value(pending);
}

void TXMLElement::WriteAttributes(TSerializer& AOut) const {
  std::vector<const TXMLAttribute*> written;
  size_t length = 0;
  for (const TXMLAttribute& attribute : fAttributes) {
    // Any attribute whose name contains "xsi:type" is written only when the element is Encoded or
    // polymorphic.
    if (attribute.AttributeName.find("xsi:type") != std::string::npos && !Encoded && !IsPolymorphic) continue;
    written.push_back(&attribute);
    // The 4 covers the leading blank, '=' and the two quotes, so name "a" with value "1" counts 6.
    length += attribute.AttributeName.size() + attribute.AttributeData.size() + 4;
  }
  if (written.empty()) return;
  const TIndentScope indent(AOut);
  // Attributes whose estimated total exceeds 80 characters are put one per line after the first.
  // Two attributes of about 45 characters each wrap, with the second on its own line one level
  // deeper.
  const bool wrap = length > 80;
  for (size_t i = 0; i < written.size(); ++i) {
    const std::string text = written[i]->AttributeName + "=\"" + EscapeAttribute(written[i]->AttributeData) + "\"";
    if (i == 0 || !wrap) {
      AOut.Put(" " + text);
    } else {
      AOut.PutLn("");
      AOut.Put(AOut.Indentation() + text);
    }
  }
}

// Three shapes. With children: the open tag and escaped data share a line, the children follow one
// level deeper, and the close tag stands on its own line. With data only: one line. With neither:
// a self-closing " />".
void TXMLElement::WriteText(TSerializer& AOut) const {
  const std::string indentation = AOut.Indentation();
  AOut.Put(indentation + "<" + ElementName);
  WriteAttributes(AOut);
  if (!fChildren.empty()) {
    AOut.PutLn(">" + XMLEscape(fElementData));
    {
      const TIndentScope indent(AOut);
      for (const auto& child : fChildren) child->WriteText(AOut);
    }
    AOut.PutLn(indentation + "</" + ElementName + ">");
  } else if (!fElementData.empty()) {
    AOut.PutLn(">" + XMLEscape(fElementData) + "</" + ElementName + ">");
  } else {
    AOut.PutLn(" />");
  }
}

// Sections

TXMLCDataSection::TXMLCDataSection(std::string_view AData, bool AInline) : TXMLElement(), Inline(AInline) {
  // The data is stored raw; WriteText writes it without escaping.
  fElementData = AData;
}

// "a]]>b" becomes "a]]]]><![CDATA[>b": the first section ends after "a]]" and a second one begins
// with ">b", so a reader joining the sections gets the original text.
void TXMLCDataSection::WriteText(TSerializer& AOut) const {
  const std::string indentation = AOut.Indentation();
  // "]]>" inside the text would end the section early: it is split over two sections.
  const std::string text = [&] {
    std::string safe;
    size_t pos = 0;
    while (true) {
      const size_t end = fElementData.find("]]>", pos);
      if (end == std::string::npos) break;
      safe.append(fElementData, pos, end - pos).append("]]]]><![CDATA[>");
      pos = end + 3;
    }
    return safe.append(fElementData, pos, std::string::npos);
  }();
  if (Inline) {
    AOut.PutLn(indentation + "<![CDATA[" + text + "]]>");
    return;
  }
  AOut.PutLn(indentation + "<![CDATA[");
  // Each line is written at the current indentation, while empty lines are written empty, without
  // trailing blanks.
  for (const std::string_view line : SplitLines(text)) AOut.PutLn(line.empty() ? std::string() : indentation + std::string(line));
  AOut.PutLn(indentation + "]]>");
}

TXmlCommentSection::TXmlCommentSection(std::string_view AData) : TXMLElement() { fElementData = AData; }

void TXmlCommentSection::WriteText(TSerializer& AOut) const {
  const std::string indentation = AOut.Indentation();
  AOut.PutLn(indentation + "<!--");
  // "--" may not appear inside a comment.
  std::string text = fElementData;
  // The search resumes at the replaced spot, so a run of dashes is fully split: "---" becomes "-
  // --", then "- - -".
  for (size_t pos = text.find("--"); pos != std::string::npos; pos = text.find("--", pos)) text.replace(pos, 2, "- -");
  for (const std::string_view line : SplitLines(text)) AOut.PutLn(line.empty() ? std::string() : indentation + std::string(line));
  AOut.PutLn(indentation + "-->");
}

// TXMLElement as a serializer

std::string TXMLElement::ReadString(std::string_view AName) {
  // The name "_listitem_" reads this element's own data, which is how scalar list items are
  // stored; any other name reads the first matching child.
  if (AName == cListItemName) return fElementData;
  return GetProperty_ChildData(AName);
}

void TXMLElement::WriteString(std::string_view AName, std::string_view AValue) {
  // A nil value writes nothing, and an existing child of that name keeps its old data.
  if (AValue == NilString) return;
  if (AName == cListItemName)
    fElementData = AValue;
  else
    SetProperty_ChildData(AName, AValue);
}

void TXMLElement::ReadObject(std::string_view AName, TSerializable& ARecord) {
  // When the child is missing, the record is left as it was.
  if (TXMLElement* child = GetProperty_Children(AName)) ARecord.DeSerialize(*child);
}

void TXMLElement::WriteObject(std::string_view AName, const TSerializable* ARecord) {
  // A null record writes nothing. The first child of that name is reused, so writing twice under
  // one name overwrites rather than adding a second element.
  if (ARecord == nullptr) return;
  TXMLElement* child = GetProperty_Children(AName);
  if (child == nullptr) child = AddChild(AName);
  ARecord->Serialize(*child);
}

void TXMLElement::ReadPolyObject(std::string_view AName, std::unique_ptr<TSerializable>& ARecord,
                                 const TSerializableClass& ABaseClass) {
  TXMLElement* child = GetProperty_Children(AName);
  if (child == nullptr) return;
  // The class comes from the child's xsi:type, falling back to ABaseClass. If that class has no
  // factory, ARecord keeps its old value.
  std::unique_ptr<TSerializable> record = TypeAttributeClass(*child, &ABaseClass)->Create();
  if (!record) return;
  record->DeSerialize(*child);
  // ARecord is replaced only after the read finishes, so an exception thrown by DeSerialize leaves
  // the previous record in place.
  ARecord = std::move(record);
}

void TXMLElement::WritePolyObject(std::string_view AName, const TSerializable* ARecord) {
  if (ARecord == nullptr) return;
  TXMLElement* child = GetProperty_Children(AName);
  if (child == nullptr) child = AddChild(AName);
  // Marking before serializing lets the record's own writes see an element that already carries
  // xsi:type and the polymorphic flag.
  MarkPolymorphic(*child, ARecord);
  ARecord->Serialize(*child);
}

void TXMLElement::WriteEncodedArray(std::string_view AName, const TAbstractList& AList) {
  TXMLElement* holder = GetProperty_Children(AName);
  if (holder == nullptr) holder = AddChild(AName);
  // The holder's old items are dropped first, so repeated writes replace the array; the holder's
  // attributes and data are kept.
  holder->fChildren.clear();
  // Each entry gets its own "item" child and writes itself through "_listitem_", so a scalar
  // becomes the item's text.
  for (int i = 0; i < AList.Count(); ++i) AList.SerializeItem(cListItemName, i, *holder->AddChild("item"));
}

void TXMLElement::ReadEncodedArray(std::string_view AName, TAbstractList& AList) {
  // The list is emptied even when the holder is missing, so an absent array reads as empty.
  AList.Clear();
  const TXMLElement* holder = GetProperty_Children(AName);
  if (holder == nullptr) return;
  for (const auto& child : holder->fChildren) {
    // Item names are not checked: every element child is read, while CDATA and comments are
    // skipped.
    if (child->NodeKind() != TNodeKind::nkElement) continue;
    const int index = AList.AddNewItem();
    AList.DeSerializeItem(cListItemName, index, *child);
  }
}

void TXMLElement::WriteList(std::string_view AName, const TAbstractList& AList) {
  for (int i = 0; i < AList.Count(); ++i) {
    // Reuses the i-th child of that name when there is one and appends a new one otherwise.
    TXMLElement* child = GetProperty_ChildIndexed(AName, i);
    if (child == nullptr) child = AddChild(AName);
    AList.SerializeItem(cListItemName, i, *child);
  }
}

void TXMLElement::ReadList(std::string_view AName, TAbstractList& AList) {
  // Every child matching the name becomes a new item, in document order, and reads its value
  // through "_listitem_".
  AList.Clear();
  const std::string_view query = CutAtBlank(AName);
  for (const auto& child : fChildren) {
    if (!NameMatches(*child, query)) continue;
    const int index = AList.AddNewItem();
    AList.DeSerializeItem(cListItemName, index, *child);
  }
}

void TXMLElement::WritePolyList(std::string_view AName, const TAbstractList& AList) {
  for (int i = 0; i < AList.Count(); ++i) {
    TXMLElement* child = GetProperty_ChildIndexed(AName, i);
    if (child == nullptr) child = AddChild(AName);
    // ObjectAt is null for scalar lists; MarkPolymorphic then only sets the polymorphic flag.
    MarkPolymorphic(*child, AList.ObjectAt(i));
    AList.SerializeItem(cListItemName, i, *child);
  }
}

void TXMLElement::ReadPolyList(std::string_view AName, TAbstractList& AList) {
  // Scalar lists have no member class to build from, so they are read as a plain list.
  if (AList.MemberClass == nullptr) {
    ReadList(AName, AList);
    return;
  }
  AList.Clear();
  const std::string_view query = CutAtBlank(AName);
  for (const auto& child : fChildren) {
    if (!NameMatches(*child, query)) continue;
    std::unique_ptr<TSerializable> record = TypeAttributeClass(*child, AList.MemberClass)->Create();
    if (record) record->DeSerialize(*child);
    // When the xsi:type class cannot be built, or AddObject refuses it with -1 because it is not
    // of the member class, the child is read again into a fresh member-class item. In the refused
    // case the element is therefore read twice, the first record being discarded.
    if (!record || AList.AddObject(std::move(record)) < 0) {
      // Unknown or unsuitable class: read the list's own member class instead.
      const int index = AList.AddNewItem();
      AList.DeSerializeItem(cListItemName, index, *child);
    }
  }
}

// Each matching child's data is appended in order; CDATA and comment children are not matched.
void TXMLElement::ReadStrings(std::string_view AName, TStrings& AList) {
  AList.clear();
  const std::string_view query = CutAtBlank(AName);
  for (const auto& child : fChildren)
    if (NameMatches(*child, query)) AList.push_back(child->fElementData);
}

void TXMLElement::WriteStrings(std::string_view AName, const TStrings& AList) {
  for (size_t i = 0; i < AList.size(); ++i) {
    // Reuses the i-th child of that name or appends one, as WriteList does.
    TXMLElement* child = GetProperty_ChildIndexed(AName, static_cast<int>(i));
    if (child == nullptr) child = AddChild(AName);
    child->fElementData = AList[i];
  }
}

void TXMLElement::WriteEncodedStrings(std::string_view AName, const TStrings& AList) {
  TXMLElement* holder = GetProperty_Children(AName);
  if (holder == nullptr) holder = AddChild(AName);
  // The holder's old items are dropped, and each string becomes an "item" child; an empty string
  // is written as "<item />".
  holder->fChildren.clear();
  for (const std::string& item : AList) holder->AddChild("item", item);
}

void TXMLElement::ReadEncodedStrings(std::string_view AName, TStrings& AList) {
  AList.clear();
  const TXMLElement* holder = GetProperty_Children(AName);
  if (holder == nullptr) return;
  // Items are taken from every element child of the holder, whatever its name.
  for (const auto& child : holder->fChildren)
    if (child->NodeKind() == TNodeKind::nkElement) AList.push_back(child->fElementData);
}

void TXMLElement::ReadNames(TStrings& AList) {
  AList.clear();
  // Names keep their prefix, so a child "SOAP-ENV:Body" appears as "SOAP-ENV:Body".
  for (const auto& child : fChildren)
    if (child->NodeKind() == TNodeKind::nkElement) AList.push_back(child->ElementName);
}

void TXMLElement::ReadNamesAndValues(TStrings& AList) {
  AList.clear();
  // A child <a>1</a> gives "a=1". '=' inside names or data is not escaped, so such entries cannot
  // be split back unambiguously.
  for (const auto& child : fChildren)
    if (child->NodeKind() == TNodeKind::nkElement) AList.push_back(child->ElementName + "=" + child->fElementData);
}

// Documents

TXMLDocument::TXMLDocument() = default;

TXMLDocument::TXMLDocument(std::string_view ARootName) : TXMLElement(ARootName) {
  // Declares the xsd and xsi prefixes on the root, so xsi:type attributes written below it are
  // bound.
  SetProperty_Attribute("xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
  SetProperty_Attribute("xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
}

void TXMLDocument::Clear() {
  // Comments before the root are dropped as well as the root's children and attributes.
  TXMLElement::Clear();
  FComments.clear();
}

TXmlCommentSection* TXMLDocument::AddDocumentComment(std::string_view AData) {
  // The document owns these comments; Serialize writes them after the XML declaration and before
  // the root element.
  FComments.push_back(std::make_unique<TXmlCommentSection>(AData));
  return FComments.back().get();
}

std::string TXMLDocument::Getproperty_Value() const {
  TXMLStringSerializer out;
  Serialize(out);
  out.Flush();
  return out.Output();
}

void TXMLDocument::Setproperty_Value(std::string_view AText) {
  const std::string_view text = SkipByteOrderMark(AText);
  // Unlike TXMLElement::Setproperty_Value, this also drops attributes and document comments. The
  // builder receives the document itself and FParseMemoryLimit.
  FComments.clear();
  TXMLElement::Clear();
  fElementData.clear();
  if (IsAllBlank(text)) return;
  TXMLTreeBuilder(*this, this, FParseMemoryLimit).Parse(text);
}

void TXMLDocument::Serialize(TSerializer& ASerializer) const {
  // FCharset is only named in the declaration; the text itself is passed on as produced.
  ASerializer.PutLn("<?xml version=\"1.0\" encoding=\"" + FCharset + "\"?>");
  for (const auto& comment : FComments) comment->Serialize(ASerializer);
  TXMLElement::Serialize(ASerializer);
}

// SOAP envelopes

TSoapDocument::TSoapDocument(std::string_view ASoapBodyName)
    : TXMLDocument("SOAP-ENV:Envelope"), SoapBodyName(ASoapBodyName) {
  // Adds the SOAP-ENV declaration to the xsd and xsi declarations set by the base constructor.
  SetProperty_Attribute("xmlns:SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/");
}

void TSoapDocument::Clear() { TXMLDocument::Clear(); }

void TSoapDocument::Setproperty_Value(std::string_view AText) { TXMLDocument::Setproperty_Value(AText); }

TXMLElement* TSoapDocument::FindOrAdd(TXMLElement& AParent, std::string_view AUpper, std::string_view ALower,
                                      std::string_view ANewName) {
  // Tries the capitalised spelling, then the lower-case one, each matching any prefix; only when
  // both are missing is a child named ANewName appended.
  if (TXMLElement* found = AParent.GetProperty_Children(AUpper)) return found;
  if (TXMLElement* found = AParent.GetProperty_Children(ALower)) return found;
  return AParent.AddChild(ANewName);
}

TXMLElement* TSoapDocument::SoapHeader() {
  // "Header" matches any prefix, so an existing "soap:Header" is found too.
  if (TXMLElement* header = GetProperty_Children("Header")) return header;
  // A new header goes before the body, where SOAP expects it.
  return InsertChild(0, std::make_unique<TXMLElement>("SOAP-ENV:Header"));
}

TXMLElement* TSoapDocument::SoapBody() {
  if (TXMLElement* body = GetProperty_Children("Body")) return body;
  // A new body declares a default namespace for the message elements below it.
  return AddChild("SOAP-ENV:Body xmlns=\"http://tempuri.org/\"");
}

TXMLElement* TSoapDocument::SoapMessage() {
  TXMLElement* body = SoapBody();
  // SoapBodyName "ns:GetItem xmlns:ns=\"u\"" is looked up as "GetItem", and a new message element
  // is created from the full text, attributes included.
  const std::string_view name = WithoutPrefix(CutAtBlank(SoapBodyName));
  // Without a message name there is no message element: the body stands for it.
  if (SoapStyle == ssDocument || name.empty()) return body;
  if (TXMLElement* message = body->GetProperty_Children(name)) return message;
  return body->AddChild(SoapBodyName);
}

// Looking up the fault creates the body first when it is missing.
TXMLElement* TSoapDocument::SoapFault() { return FindOrAdd(*SoapBody(), "Fault", "fault", "SOAP-ENV:Fault"); }
// Each of these finds or creates its element inside the fault, creating the fault and the body
// first when needed.
TXMLElement* TSoapDocument::FaultCode() {
  return FindOrAdd(*SoapFault(), "FaultCode", "faultcode", "SOAP-ENV:FaultCode");
}
TXMLElement* TSoapDocument::FaultString() {
  return FindOrAdd(*SoapFault(), "FaultString", "faultstring", "SOAP-ENV:FaultString");
}
TXMLElement* TSoapDocument::FaultActor() {
  return FindOrAdd(*SoapFault(), "FaultActor", "faultactor", "SOAP-ENV:FaultActor");
}
TXMLElement* TSoapDocument::Faultdetail() {
  return FindOrAdd(*SoapFault(), "FaultDetail", "faultdetail", "SOAP-ENV:FaultDetail");
}

// The variant schema

const TXMLElement& TXMLVariantSchema::Element() const {
  // The parsed tree is cached and rebuilt only when XML differs from the text last parsed. The
  // fragment is wrapped in <schema> so that several top-level elements still parse under one root.
  if (!fElement || fParsedXML != XML) {
    auto element = std::make_unique<TXMLElement>("schema");
    // Blank XML yields an empty element, so serializing it adds nothing.
    if (!IsAllBlank(XML)) element->Setproperty_Value("<schema>" + XML + "</schema>");
    fElement = std::move(element);
    fParsedXML = XML;
  }
  return *fElement;
}

void TXMLVariantSchema::Serialize(TSerializer& ASerializer) const {
  // Only element targets are filled; with text serializers nothing is written.
  auto* target = dynamic_cast<TXMLElement*>(&ASerializer);
  if (target == nullptr) return;
  const TXMLElement& fragment = Element();
  // Children are cloned so that the cached tree stays unchanged and the target owns independent
  // copies.
  for (int i = 0; i < fragment.ChildCount(); ++i) target->AdoptChild(CloneElement(*fragment.GetProperty_ChildrenByIndex(i)));
}

// The source's children are rendered as text one after another and become XML; the source's own
// data and attributes are not kept.
void TXMLVariantSchema::DeSerialize(TSerializer& ASerializer) {
  auto* source = dynamic_cast<TXMLElement*>(&ASerializer);
  if (source == nullptr) return;
  TXMLStringSerializer out;
  for (int i = 0; i < source->ChildCount(); ++i) source->GetProperty_ChildrenByIndex(i)->Serialize(out);
  out.Flush();
  XML = out.Output();
}

void RegisterSystemXMLSerializables() {
  // call_once makes repeated calls register "schema" only once, avoiding a duplicate entry that
  // the lookups would never reach.
  static std::once_flag once;
  std::call_once(once, [] { RegisterSerializable("schema", ClassOf<TXMLVariantSchema>()); });
}

namespace {
// The framework's own external names are known from library load on.
const bool gSystemXMLRegistered = (RegisterSystemXMLSerializables(), true);
}  // namespace
