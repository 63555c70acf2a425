// Builds an element tree from XML text with expat. No document type declaration is accepted, so
// no external or internal entity is ever loaded or expanded; only the predefined entities and
// character references are decoded. Nesting is limited to cMaxXMLNesting elements; besides
// expat's own encodings, the single-byte ones of serialisation/XmlEncodings.h are read.
//
// The plain form every service reply and most requests have (UTF-8, elements, attributes, text
// with the five named entities, no comments, CDATA, processing instructions or character
// references) is read by a direct scan first, which builds the same tree at a fraction of
// expat's cost; any text outside that form, including every malformed one, is left to expat, so
// what is accepted and every error stay exactly expat's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "serialisation/ParseBudget.h"

class TXMLElement;
class TXMLDocument;
class TXMLCDataSection;

class TXMLTreeBuilder {
 public:
  // ARoot receives the root element's name, attributes, text and children; ADocument (may be
  // null, else the same object as ARoot) receives the charset and the comments before the root.
  // AParseLimit: the bytes of memory the tree may take (ParseBudget.h; 0: no limit). Past it the
  // parse fails with the detail ParseBudgetExceededText.
  TXMLTreeBuilder(TXMLElement& ARoot, TXMLDocument* ADocument, size_t AParseLimit = 0)
      : fRoot(ARoot), fDocument(ADocument), fBudget(AParseLimit) {}
  // Throws EXMLParseError (message from FormatXMLParseError) on malformed text.
  void Parse(std::string_view AText);
  // The two readers alone, for tests that compare them (each on a fresh builder): the direct
  // scan (false when the text is not in the plain form; the tree is then partly built) and
  // expat (throws as Parse).
  bool ParsePlainForm(std::string_view AText);
  void ParseWithExpat(std::string_view AText);

  // expat callbacks (user data is the builder).
  // False (with Failure set) for an element nested deeper than cMaxXMLNesting: the parser stops.
  bool StartElement(const char* AName, const char** AAttributes, int ALine);
  // The element a start tag opens, or null (with Failure set) beyond cMaxXMLNesting.
  TXMLElement* OpenElement(std::string_view AName, int ALine);
  // False (with Failure set) past the memory budget.
  bool AddAttribute(TXMLElement& AElement, std::string_view AName, std::string_view AValue);
  void EndElement();
  bool Text(std::string_view AText);
  void StartCData();
  void EndCData();
  void Comment(std::string_view AText);
  void Declaration(const char* AEncoding);
  // A failure found by a callback; stops the parser with this detail text.
  std::string Failure;

 private:
  // Back to an empty tree after a declined direct scan.
  void ResetTree();
  // Charges ABytes to the budget; false (with Failure set) once it is spent.
  bool Charge(size_t ABytes);

  TXMLElement& fRoot;
  TXMLDocument* fDocument;
  std::vector<TXMLElement*> fOpen;
  bool fRootDone = false;
  TXMLCDataSection* fCData = nullptr;
  TParseBudget fBudget;
};
