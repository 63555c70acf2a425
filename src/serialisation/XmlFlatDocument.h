// A plain-form XML document (serialisation/PlainXmlScan.h) held compactly for reading: its
// elements in one array, names pointing into the kept text, decoded texts in one buffer; no
// element is allocated on its own. TXMLFlatReader reads records from an element exactly as
// TXMLElement does (the same lookups by name, the same typed conversions), so a reply read here
// fills a record as the element tree of the same text would. A text not in the plain form is not
// taken (Parse answers false): read it into a TXMLDocument instead.
//
//   TXMLFlatDocument reply;
//   if (reply.Parse(std::move(text))) { TXMLFlatReader(reply, reply.Child(...)).ReadObject(...); }
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serialisation/SystemSerialiser.h"

class TXMLFlatDocument {
 public:
  // An element index; cNoElement stands for "none" (a reader over it reads as an empty element).
  using TIndex = int32_t;
  static constexpr TIndex cNoElement = -1;

  TXMLFlatDocument() = default;
  // Names point into the kept text: a document is neither copied nor moved.
  TXMLFlatDocument(const TXMLFlatDocument&) = delete;
  TXMLFlatDocument& operator=(const TXMLFlatDocument&) = delete;

  // Takes the text and reads it; false (no elements, the text kept) when it is not in the plain
  // form.
  bool Parse(std::string AText);
  void Clear();
  // The text last given to Parse.
  const std::string& Text() const { return fText; }

  TIndex Root() const { return fElements.empty() ? cNoElement : 0; }
  // The AIndex-th child of AElement that a TXMLElement lookup of AName finds (the name cut at
  // its first blank; without ":" compared with the child's name without prefix, with ":" with
  // its full name), or cNoElement.
  TIndex Child(TIndex AElement, std::string_view AName, int AIndex = 0) const;
  TIndex FirstChild(TIndex AElement) const { return AElement == cNoElement ? cNoElement : fElements[AElement].FirstChild; }
  TIndex NextSibling(TIndex AElement) const { return fElements[AElement].NextSibling; }
  std::string_view Name(TIndex AElement) const { return fElements[AElement].Name; }
  // The element's own text (unescaped), "" for cNoElement.
  std::string_view Data(TIndex AElement) const;
  // The value of the attribute of exactly that name, "" when absent.
  std::string_view Attribute(TIndex AElement, std::string_view AName) const;

 private:
  friend class TFlatSink;
  struct TSpan {
    uint32_t Start = 0, Length = 0;
  };
  struct TElement {
    std::string_view Name, LocalName;  // LocalName: without prefix
    TSpan Data;
    uint32_t FirstAttribute = 0, AttributeCount = 0;
    TIndex FirstChild = cNoElement, LastChild = cNoElement, NextSibling = cNoElement;
    bool LayoutDropped = false;       // blanks around its children were dropped unstored
    std::string_view PendingBlanks;   // first blanks, raw, until a child or text decides
  };
  struct TAttribute {
    std::string_view Name;
    TSpan Value;
  };
  std::string_view Span(TSpan ASpan) const { return std::string_view(fDecoded).substr(ASpan.Start, ASpan.Length); }

  std::string fText;
  std::string fDecoded;
  std::vector<TElement> fElements;
  std::vector<TAttribute> fAttributes;
};

// Reads records from one element of a flat document, as TXMLElement reads them.
class TXMLFlatReader : public TSerializer {
 public:
  TXMLFlatReader(const TXMLFlatDocument& ADocument, TXMLFlatDocument::TIndex AElement)
      : fDocument(ADocument), fElement(AElement) {}

  std::string TagName() const override;
  bool ChildExist(std::string_view AName) override;
  std::string ReadString(std::string_view AName) override;
  void ReadObject(std::string_view AName, TSerializable& ARecord) override;
  void ReadPolyObject(std::string_view AName, std::unique_ptr<TSerializable>& ARecord,
                      const TSerializableClass& ABaseClass) override;
  void ReadEncodedArray(std::string_view AName, TAbstractList& AList) override;
  void ReadList(std::string_view AName, TAbstractList& AList) override;
  void ReadPolyList(std::string_view AName, TAbstractList& AList) override;
  void ReadStrings(std::string_view AName, TStrings& AList) override;
  void ReadEncodedStrings(std::string_view AName, TStrings& AList) override;
  void ReadNames(TStrings& AList) override;
  void ReadNamesAndValues(TStrings& AList) override;

 private:
  // The class named by the element's xsi:type attribute (registered), else ADefault.
  const TSerializableClass* TypeClass(TXMLFlatDocument::TIndex AElement, const TSerializableClass* ADefault) const;

  const TXMLFlatDocument& fDocument;
  TXMLFlatDocument::TIndex fElement;
};
