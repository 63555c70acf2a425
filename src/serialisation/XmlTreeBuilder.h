// Builds an element tree from XML text with expat. No document type declaration is accepted, so
// no external or internal entity is ever loaded or expanded; only the predefined entities and
// character references are decoded. Nesting is limited to cMaxXMLNesting elements; besides
// expat's own encodings, the single-byte ones of serialisation/XmlEncodings.h are read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class TXMLElement;
class TXMLDocument;
class TXMLCDataSection;

class TXMLTreeBuilder {
 public:
  // ARoot receives the root element's name, attributes, text and children; ADocument (may be
  // null, else the same object as ARoot) receives the charset and the comments before the root.
  TXMLTreeBuilder(TXMLElement& ARoot, TXMLDocument* ADocument) : fRoot(ARoot), fDocument(ADocument) {}
  // Throws EXMLParseError (message from FormatXMLParseError) on malformed text.
  void Parse(std::string_view AText);

  // expat callbacks (user data is the builder).
  // False (with Failure set) for an element nested deeper than cMaxXMLNesting: the parser stops.
  bool StartElement(const char* AName, const char** AAttributes, int ALine);
  void EndElement();
  void Text(std::string_view AText);
  void StartCData();
  void EndCData();
  void Comment(std::string_view AText);
  void Declaration(const char* AEncoding);
  // A failure found by a callback; stops the parser with this detail text.
  std::string Failure;

 private:
  TXMLElement& fRoot;
  TXMLDocument* fDocument;
  std::vector<TXMLElement*> fOpen;
  bool fRootDone = false;
  TXMLCDataSection* fCData = nullptr;
};
