#include "serialisation/XmlFlatDocument.h"

#include "serialisation/PlainXmlScan.h"
#include "serialisation/SystemXML.h"
#include "serialisation/TypedLists.h"

namespace {

std::string_view CutAtBlank(std::string_view AName) { return AName.substr(0, AName.find(' ')); }

std::string_view WithoutPrefix(std::string_view AName) {
  const size_t colon = AName.find(':');
  return colon == std::string_view::npos ? AName : AName.substr(colon + 1);
}

bool IsAllBlank(std::string_view AText) {
  for (const char c : AText)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  return true;
}

// TXMLElement's rule: AQuery is already cut at its blank; with ":" the full name is compared,
// without the name without prefix.
bool NameMatches(std::string_view AName, std::string_view AQuery) {
  if (AQuery.find(':') != std::string_view::npos) return AName == AQuery;
  return WithoutPrefix(AName) == AQuery;
}

}  // namespace

// The flat document as the plain scan's sink. Texts go into the decoded buffer. Blanks around
// child elements are layout (the element tree drops them when the element's text is blanks
// only): they are dropped as they come, and an element that then gets other text is declined
// (the tree keeps those blanks in such mixed text). An element whose text comes in pieces with
// its children's texts between them has its text moved to the end as it grows, and a document
// whose buffer would outgrow twice its text is declined (so no input makes that copying more
// than linear).
class TFlatSink {
 public:
  static constexpr bool cTracksLines = false;  // a flat document keeps no source lines

  explicit TFlatSink(TXMLFlatDocument& ADocument)
      : fDocument(ADocument), fMaxDecoded(2 * ADocument.fText.size() + 64) {}

  bool Open(std::string_view AName, int) {
    if (fOpen.size() >= static_cast<size_t>(cMaxXMLNesting)) return false;
    auto& elements = fDocument.fElements;
    if (fOpen.empty() && !elements.empty()) return false;  // a second root
    const auto index = static_cast<TXMLFlatDocument::TIndex>(elements.size());
    TXMLFlatDocument::TElement element;
    element.Name = AName;
    element.LocalName = WithoutPrefix(AName);
    element.FirstAttribute = static_cast<uint32_t>(fDocument.fAttributes.size());
    elements.push_back(element);
    if (!fOpen.empty()) {
      TXMLFlatDocument::TElement& parent = elements[fOpen.back()];
      // The blanks before the first child were layout.
      if (!parent.PendingBlanks.empty()) {
        parent.PendingBlanks = {};
        parent.LayoutDropped = true;
      }
      if (parent.LastChild == TXMLFlatDocument::cNoElement)
        parent.FirstChild = index;
      else
        elements[parent.LastChild].NextSibling = index;
      parent.LastChild = index;
    }
    fOpen.push_back(index);
    return true;
  }

  bool Attribute(std::string_view AName, std::string_view AValue) {
    TXMLFlatDocument::TElement& element = fDocument.fElements[fOpen.back()];
    if (element.AttributeCount >= cMaxPlainAttributes) return false;
    for (uint32_t i = 0; i < element.AttributeCount; ++i)
      if (fDocument.fAttributes[element.FirstAttribute + i].Name == AName) return false;
    fDocument.fAttributes.push_back({AName, Append(AValue)});
    ++element.AttributeCount;
    return true;
  }

  // Blanks after a child, with no other text yet, are layout and go; the first blanks of an
  // element wait (raw) until a child makes them layout or other text or the element's end makes
  // them its text.
  bool Blanks(std::string_view ARaw) {
    TXMLFlatDocument::TElement& element = fDocument.fElements[fOpen.back()];
    if (element.Data.Length == 0 && element.PendingBlanks.empty()) {
      if (element.FirstChild != TXMLFlatDocument::cNoElement)
        element.LayoutDropped = true;
      else
        element.PendingBlanks = ARaw;
      return true;
    }
    if (!TakePendingBlanks(element)) return false;
    DecodePlainBlanks(ARaw, fBlanks);
    return AppendText(element, fBlanks);
  }

  bool Text(std::string_view AText) {
    TXMLFlatDocument::TElement& element = fDocument.fElements[fOpen.back()];
    // Other text next to blanks dropped as layout: the tree would keep those blanks.
    if (element.LayoutDropped) return false;
    return TakePendingBlanks(element) && AppendText(element, AText);
  }

  bool Close() {
    TXMLFlatDocument::TElement& element = fDocument.fElements[fOpen.back()];
    if (!TakePendingBlanks(element)) return false;
    // Blanks between child elements are layout, not text.
    if (element.FirstChild != TXMLFlatDocument::cNoElement && IsAllBlank(fDocument.Span(element.Data)))
      element.Data = {};
    fOpen.pop_back();
    return true;
  }

  bool HasOpen() const { return !fOpen.empty(); }
  std::string_view OpenName() const { return fDocument.fElements[fOpen.back()].Name; }
  bool RootDone() const { return fOpen.empty() && !fDocument.fElements.empty(); }
  void Declaration(const char*) {}

 private:
  TXMLFlatDocument::TSpan Append(std::string_view AText) {
    const TXMLFlatDocument::TSpan span{static_cast<uint32_t>(fDocument.fDecoded.size()),
                                       static_cast<uint32_t>(AText.size())};
    fDocument.fDecoded.append(AText);
    return span;
  }

  // The waiting first blanks become the element's text.
  bool TakePendingBlanks(TXMLFlatDocument::TElement& AElement) {
    if (AElement.PendingBlanks.empty()) return true;
    DecodePlainBlanks(AElement.PendingBlanks, fBlanks);
    AElement.PendingBlanks = {};
    return AppendText(AElement, fBlanks);
  }

  bool AppendText(TXMLFlatDocument::TElement& AElement, std::string_view AText) {
    if (AText.empty()) return true;
    TXMLFlatDocument::TSpan& data = AElement.Data;
    std::string& decoded = fDocument.fDecoded;
    if (data.Length > 0 && data.Start + data.Length != decoded.size()) {
      // Not at the end any more: the text so far moves there.
      if (decoded.size() + data.Length > fMaxDecoded) return false;
      const std::string earlier = decoded.substr(data.Start, data.Length);
      data = Append(earlier);
    }
    if (data.Length == 0) data.Start = static_cast<uint32_t>(decoded.size());
    decoded.append(AText);
    data.Length += static_cast<uint32_t>(AText.size());
    return decoded.size() <= fMaxDecoded;
  }

  TXMLFlatDocument& fDocument;
  const size_t fMaxDecoded;
  std::vector<TXMLFlatDocument::TIndex> fOpen;
  std::string fBlanks;
};

bool TXMLFlatDocument::Parse(std::string AText) {
  Clear();
  fText = std::move(AText);
  // Offsets are 32 bits wide; longer texts go the general way.
  if (fText.size() > UINT32_MAX / 4) return false;
  fDecoded.reserve(fText.size());
  // About what a reply's layout gives (an element per line), so the arrays seldom grow.
  fElements.reserve(fText.size() / 64 + 8);
  fAttributes.reserve(fText.size() / 64 + 8);
  TFlatSink sink(*this);
  if (ScanPlainXML(fText, sink)) return true;
  fDecoded.clear();
  fElements.clear();
  fAttributes.clear();
  return false;
}

void TXMLFlatDocument::Clear() {
  fText.clear();
  fDecoded.clear();
  fElements.clear();
  fAttributes.clear();
}

TXMLFlatDocument::TIndex TXMLFlatDocument::Child(TIndex AElement, std::string_view AName, int AIndex) const {
  // NameMatches, with the query's form decided once.
  const std::string_view query = CutAtBlank(AName);
  const bool full = query.find(':') != std::string_view::npos;
  int found = 0;
  for (TIndex child = FirstChild(AElement); child != cNoElement; child = fElements[child].NextSibling)
    if ((full ? fElements[child].Name : fElements[child].LocalName) == query && found++ == AIndex) return child;
  return cNoElement;
}

std::string_view TXMLFlatDocument::Data(TIndex AElement) const {
  return AElement == cNoElement ? std::string_view() : Span(fElements[AElement].Data);
}

std::string_view TXMLFlatDocument::Attribute(TIndex AElement, std::string_view AName) const {
  if (AElement == cNoElement) return {};
  const TElement& element = fElements[AElement];
  for (uint32_t i = 0; i < element.AttributeCount; ++i)
    if (fAttributes[element.FirstAttribute + i].Name == AName) return Span(fAttributes[element.FirstAttribute + i].Value);
  return {};
}

// TXMLFlatReader: each operation as TXMLElement's of the same name (serialisation/SystemXML.cpp).

const TSerializableClass* TXMLFlatReader::TypeClass(TXMLFlatDocument::TIndex AElement,
                                                    const TSerializableClass* ADefault) const {
  const std::string_view type = fDocument.Attribute(AElement, "xsi:type");
  if (type.empty()) return ADefault;
  return FindRegisteredSerializable(WithoutPrefix(type), ADefault);
}

std::string TXMLFlatReader::TagName() const {
  return fElement == TXMLFlatDocument::cNoElement ? std::string() : std::string(WithoutPrefix(fDocument.Name(fElement)));
}

bool TXMLFlatReader::ChildExist(std::string_view AName) {
  return fDocument.Child(fElement, AName) != TXMLFlatDocument::cNoElement;
}

std::string TXMLFlatReader::ReadString(std::string_view AName) {
  if (AName == cListItemName) return std::string(fDocument.Data(fElement));
  return std::string(fDocument.Data(fDocument.Child(fElement, AName)));
}

void TXMLFlatReader::ReadObject(std::string_view AName, TSerializable& ARecord) {
  const TXMLFlatDocument::TIndex child = fDocument.Child(fElement, AName);
  if (child == TXMLFlatDocument::cNoElement) return;
  TXMLFlatReader reader(fDocument, child);
  ARecord.DeSerialize(reader);
}

void TXMLFlatReader::ReadPolyObject(std::string_view AName, std::unique_ptr<TSerializable>& ARecord,
                                    const TSerializableClass& ABaseClass) {
  const TXMLFlatDocument::TIndex child = fDocument.Child(fElement, AName);
  if (child == TXMLFlatDocument::cNoElement) return;
  std::unique_ptr<TSerializable> record = TypeClass(child, &ABaseClass)->Create();
  if (!record) return;
  TXMLFlatReader reader(fDocument, child);
  record->DeSerialize(reader);
  ARecord = std::move(record);
}

void TXMLFlatReader::ReadEncodedArray(std::string_view AName, TAbstractList& AList) {
  AList.Clear();
  const TXMLFlatDocument::TIndex holder = fDocument.Child(fElement, AName);
  if (holder == TXMLFlatDocument::cNoElement) return;
  for (auto child = fDocument.FirstChild(holder); child != TXMLFlatDocument::cNoElement;
       child = fDocument.NextSibling(child)) {
    const int index = AList.AddNewItem();
    TXMLFlatReader reader(fDocument, child);
    AList.DeSerializeItem(cListItemName, index, reader);
  }
}

void TXMLFlatReader::ReadList(std::string_view AName, TAbstractList& AList) {
  AList.Clear();
  const std::string_view query = CutAtBlank(AName);
  for (auto child = fDocument.FirstChild(fElement); child != TXMLFlatDocument::cNoElement;
       child = fDocument.NextSibling(child)) {
    if (!NameMatches(fDocument.Name(child), query)) continue;
    const int index = AList.AddNewItem();
    TXMLFlatReader reader(fDocument, child);
    AList.DeSerializeItem(cListItemName, index, reader);
  }
}

void TXMLFlatReader::ReadPolyList(std::string_view AName, TAbstractList& AList) {
  if (AList.MemberClass == nullptr) {
    ReadList(AName, AList);
    return;
  }
  AList.Clear();
  const std::string_view query = CutAtBlank(AName);
  for (auto child = fDocument.FirstChild(fElement); child != TXMLFlatDocument::cNoElement;
       child = fDocument.NextSibling(child)) {
    if (!NameMatches(fDocument.Name(child), query)) continue;
    TXMLFlatReader reader(fDocument, child);
    std::unique_ptr<TSerializable> record = TypeClass(child, AList.MemberClass)->Create();
    if (record) record->DeSerialize(reader);
    if (!record || AList.AddObject(std::move(record)) < 0) {
      // Unknown or unsuitable class: read the list's own member class instead.
      const int index = AList.AddNewItem();
      AList.DeSerializeItem(cListItemName, index, reader);
    }
  }
}

void TXMLFlatReader::ReadStrings(std::string_view AName, TStrings& AList) {
  AList.clear();
  const std::string_view query = CutAtBlank(AName);
  for (auto child = fDocument.FirstChild(fElement); child != TXMLFlatDocument::cNoElement;
       child = fDocument.NextSibling(child))
    if (NameMatches(fDocument.Name(child), query)) AList.emplace_back(fDocument.Data(child));
}

void TXMLFlatReader::ReadEncodedStrings(std::string_view AName, TStrings& AList) {
  AList.clear();
  const TXMLFlatDocument::TIndex holder = fDocument.Child(fElement, AName);
  for (auto child = fDocument.FirstChild(holder); child != TXMLFlatDocument::cNoElement;
       child = fDocument.NextSibling(child))
    AList.emplace_back(fDocument.Data(child));
}

void TXMLFlatReader::ReadNames(TStrings& AList) {
  AList.clear();
  for (auto child = fDocument.FirstChild(fElement); child != TXMLFlatDocument::cNoElement;
       child = fDocument.NextSibling(child))
    AList.emplace_back(fDocument.Name(child));
}

void TXMLFlatReader::ReadNamesAndValues(TStrings& AList) {
  AList.clear();
  for (auto child = fDocument.FirstChild(fElement); child != TXMLFlatDocument::cNoElement;
       child = fDocument.NextSibling(child))
    AList.push_back(std::string(fDocument.Name(child)) + "=" + std::string(fDocument.Data(child)));
}
