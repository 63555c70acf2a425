// The XML element tree (which is itself a serializer records write into and read from), its text
// output, its parser (expat: no DTD, no entity expansion), XML documents and SOAP envelopes.
//
// Parsing:  TXMLDocument doc; doc.Setproperty_Value(text);            // throws EXMLParseError
// Writing:  std::string text = doc.Getproperty_Value();               // lines end with CR LF
// A record:  record.Serialize(*element) / record.DeSerialize(*element).
#pragma once

#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "serialisation/SystemSerialiser.h"

// Malformed XML: "XML Parse error ( <detail> ) in line : <n>:" CR LF "<<" <line text> ">>".
class EXMLParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The deepest element nesting the parser accepts (the root is level 1), the same bound as for JSON
// request bodies. A deeper document is a parse error "elements nested deeper than 512 levels".
// Trees are freed without recursion whatever their depth; the walks that do recurse (writing,
// copying, reading records) see parsed trees only as deep as this, or trees built by code.
inline constexpr int cMaxXMLNesting = 512;

// Builds the parse-error message above (ALine counts from 1).
std::string FormatXMLParseError(std::string_view ADetail, int ALine, std::string_view ALineText);

// Escaping of element text: & < > become &amp; &lt; &gt; (quotes stay).
std::string XMLEscape(std::string_view AText);
// Writes those of the characters &, <, > and " that ACharacters names as entities.
std::string EscapeMarkupCharacters(std::string_view AText, std::string_view ACharacters);
// The five named entities amp lt gt apos quot become their characters; other "&" sequences stay.
std::string XMLUnescape(std::string_view AText);

struct TXMLAttribute {
  std::string AttributeName;
  std::string AttributeData;
};
using TXMLAttributes = std::vector<TXMLAttribute>;

class TXMLCDataSection;
class TXmlCommentSection;

// One element: name (prefix included), attributes in order, its own text (stored unescaped) and
// owned children (elements, CDATA sections, comments) in order. Lookups never fail: missing
// children read as "" or null. Not thread-safe.
class TXMLElement : public TSerializer {
 public:
  enum class TNodeKind { nkElement, nkCData, nkComment };

  TXMLElement() = default;
  // ANameAndAttributes: the text up to the first blank is the name, the rest attribute text
  // (name=value or name="value", blank-separated).
  explicit TXMLElement(std::string_view ANameAndAttributes, TXMLElement* AParent = nullptr,
                       std::string_view AData = {});
  ~TXMLElement() override;
  TXMLElement(const TXMLElement&) = delete;
  TXMLElement& operator=(const TXMLElement&) = delete;

  std::string ElementName;
  TXMLElement* Parent = nullptr;  // not owned
  bool IsPolymorphic = false;
  int SourceLine = 0;  // line of the start tag when parsed (1-based), else 0

  virtual TNodeKind NodeKind() const { return TNodeKind::nkElement; }
  // Frees children and attributes.
  virtual void Clear();

  // Children by name: the name is cut at its first blank; without ":" children are compared by
  // their name without prefix, with ":" by their full name (case-sensitive).
  TXMLElement* GetProperty_Children(std::string_view AName) const;
  TXMLElement* GetProperty_ChildIndexed(std::string_view AName, int AIndex) const;
  int ChildCountByName(std::string_view AName) const;
  bool ChildExist(std::string_view AName) override;
  TXMLElement* GetProperty_ChildrenByIndex(int AIndex) const;  // null when out of range
  int ChildCount() const { return static_cast<int>(fChildren.size()); }
  int AttributesCount() const { return static_cast<int>(fAttributes.size()); }
  const TXMLAttributes& Attributes() const { return fAttributes; }

  // Text of the matching child, or "".
  std::string GetProperty_ChildData(std::string_view AName) const;
  // Sets the matching child's text, or adds a child (name parsed as in the constructor).
  void SetProperty_ChildData(std::string_view AName, std::string_view AData);
  // Always adds a new child at the end.
  TXMLElement* AddChild(std::string_view ANameAndAttributes, std::string_view AData = {});
  // Adds a built element (or subtree) as the last child.
  TXMLElement* AdoptChild(std::unique_ptr<TXMLElement> AChild);
  // Inserts a built element before position AIndex (clamped to 0..ChildCount()).
  TXMLElement* InsertChild(int AIndex, std::unique_ptr<TXMLElement> AChild);
  // Removes and frees the child at AIndex (nothing when out of range).
  void DeleteChild(int AIndex);
  TXMLCDataSection* AddCDataSection(std::string_view AData, bool AInline = false);
  TXmlCommentSection* AddCommentSection(std::string_view AData);

  // Exact name match; "" when absent.
  std::string GetProperty_Attribute(std::string_view AName) const;
  // Replaces the value of the attribute of that exact name, or appends one.
  void SetProperty_Attribute(std::string_view AName, std::string_view AData);
  // Replaces all attributes by those parsed from the attribute text.
  void SetProperty_Attributes(std::string_view AText);

  const std::string& Getproperty_ElementData() const { return fElementData; }
  void Setproperty_ElementData(std::string_view AData) { fElementData = AData; }
  // The element written as text (CR LF line ends).
  virtual std::string Getproperty_Value() const;
  // Skips a leading byte-order mark, then parses the text into this element (the root takes
  // the text's name and attributes). Throws EXMLParseError.
  virtual void Setproperty_Value(std::string_view AText);

  // The name without prefix.
  std::string TagName() const override;
  // Writes this element as text into a text serializer (indentation from its Indent).
  void Serialize(TSerializer& ASerializer) const override;
  // Parses this element from the pending text of a text serializer (TXMLTextSerializer).
  void DeSerialize(TSerializer& ASerializer) override;

  // Serializer operations (records read and write their fields through these).
  std::string ReadString(std::string_view AName) override;
  void WriteString(std::string_view AName, std::string_view AValue) override;
  void ReadObject(std::string_view AName, TSerializable& ARecord) override;
  void WriteObject(std::string_view AName, const TSerializable* ARecord) override;
  void ReadPolyObject(std::string_view AName, std::unique_ptr<TSerializable>& ARecord,
                      const TSerializableClass& ABaseClass) override;
  void WritePolyObject(std::string_view AName, const TSerializable* ARecord) override;
  void WriteEncodedArray(std::string_view AName, const TAbstractList& AList) override;
  void ReadEncodedArray(std::string_view AName, TAbstractList& AList) override;
  void ReadList(std::string_view AName, TAbstractList& AList) override;
  void WriteList(std::string_view AName, const TAbstractList& AList) override;
  void ReadPolyList(std::string_view AName, TAbstractList& AList) override;
  void WritePolyList(std::string_view AName, const TAbstractList& AList) override;
  void ReadStrings(std::string_view AName, TStrings& AList) override;
  void WriteStrings(std::string_view AName, const TStrings& AList) override;
  void WriteEncodedStrings(std::string_view AName, const TStrings& AList) override;
  void ReadEncodedStrings(std::string_view AName, TStrings& AList) override;
  void ReadNames(TStrings& AList) override;
  void ReadNamesAndValues(TStrings& AList) override;

 protected:
  // Writes the element's lines (used by Serialize; sections override it).
  virtual void WriteText(TSerializer& AOut) const;
  void WriteAttributes(TSerializer& AOut) const;

  std::string fElementData;

 private:
  friend class TXMLTreeBuilder;
  TXMLAttributes fAttributes;
  std::vector<std::unique_ptr<TXMLElement>> fChildren;
};

// A nameless element whose text is a CDATA section; AInline writes it on one line.
class TXMLCDataSection : public TXMLElement {
 public:
  explicit TXMLCDataSection(std::string_view AData, bool AInline = false);
  TNodeKind NodeKind() const override { return TNodeKind::nkCData; }
  bool Inline;

 protected:
  void WriteText(TSerializer& AOut) const override;
};

// A nameless element whose text is a comment.
class TXmlCommentSection : public TXMLElement {
 public:
  explicit TXmlCommentSection(std::string_view AData);
  TNodeKind NodeKind() const override { return TNodeKind::nkComment; }

 protected:
  void WriteText(TSerializer& AOut) const override;
};

// A document: the element is the root; the comments that precede it and the charset of the
// declaration line are kept.
class TXMLDocument : public TXMLElement {
 public:
  // An empty root (takes the name of the parsed text).
  TXMLDocument();
  // A root of that name with xmlns:xsd and xmlns:xsi (in this order); charset "utf-8".
  explicit TXMLDocument(std::string_view ARootName);

  std::string FCharset = "utf-8";
  std::vector<std::unique_ptr<TXmlCommentSection>> FComments;
  // The memory in bytes the tree parsed by Setproperty_Value may take (serialisation/ParseBudget.h);
  // past it the parse fails. 0: no limit.
  size_t FParseMemoryLimit = 0;

  void Clear() override;
  TXmlCommentSection* AddDocumentComment(std::string_view AData);
  std::string Getproperty_Value() const override;
  void Setproperty_Value(std::string_view AText) override;
  // Declaration line, the comments before the root, then the root.
  void Serialize(TSerializer& ASerializer) const override;
};

enum TSOAPStyle { ssDocument, ssDocumentWrapped, ssRPC };

// A SOAP 1.1 envelope. The accessors find their element (names compared without prefix) or
// create it; the returned elements belong to the document.
class TSoapDocument : public TXMLDocument {
 public:
  // Root "SOAP-ENV:Envelope" with xmlns:xsd, xmlns:xsi, xmlns:SOAP-ENV; style ssRPC.
  explicit TSoapDocument(std::string_view ASoapBodyName = {});

  std::string SoapBodyName;  // message element name, possibly followed by a blank and attributes
  TSOAPStyle SoapStyle = ssRPC;

  void Clear() override;
  void Setproperty_Value(std::string_view AText) override;

  // Root child "Header", or a new "SOAP-ENV:Header" (inserted as the root's first child).
  TXMLElement* SoapHeader();
  // Root child "Body", or a new "SOAP-ENV:Body" with xmlns="http://tempuri.org/".
  TXMLElement* SoapBody();
  // ssDocument: the body; otherwise the body child named SoapBodyName (cut at its first blank,
  // without prefix), or a new one created from the whole SoapBodyName.
  TXMLElement* SoapMessage();
  void ValidateSoapMessage() { SoapMessage(); }
  // Body child "Fault"/"fault", or a new "SOAP-ENV:Fault"; its children likewise.
  TXMLElement* SoapFault();
  TXMLElement* FaultCode();
  TXMLElement* FaultString();
  TXMLElement* FaultActor();
  TXMLElement* Faultdetail();

 private:
  // The first child named AUpper or ALower (without prefix) of AParent, or a new child ANewName.
  static TXMLElement* FindOrAdd(TXMLElement& AParent, std::string_view AUpper, std::string_view ALower,
                                std::string_view ANewName);
};

// Streaming serializer over text (debug dumps and file readers, not the request path).
// Writing emits one line per value; reading scans forward through the parsed text.
class TXMLTextSerializer : public TSerializer {
 public:
  TXMLTextSerializer();
  ~TXMLTextSerializer() override;

  void Put(std::string_view AText) override;
  void PutLn(std::string_view AText) override;
  void Flush() override;
  // Raises EXMLParseError with the line of the current reading position.
  [[noreturn]] void ParseError(std::string_view AMessage) override;

  // The text still to be parsed (the element parser takes it whole).
  virtual std::string_view PendingText() const = 0;
  // Marks the pending text as consumed.
  virtual void ConsumeText() = 0;

  // Writing: <name>escaped value</name>, or <name /> for an empty value.
  void WriteString(std::string_view AName, std::string_view AValue) override;
  // Opening line, the record's fields one level deeper, closing line.
  void WriteObject(std::string_view AName, const TSerializable* ARecord) override;
  // Wraps the items, each written as an object named AName.
  void WriteList(std::string_view AName, const TAbstractList& AList) override;
  void WriteEncodedArray(std::string_view AName, const TAbstractList& AList) override;

  // Reading: scans forward (skipping other elements) to the element of that name.
  // "Reached EOF - Unable to find string tag name "<name>"" when there is none.
  std::string ReadString(std::string_view AName) override;
  // "Reached EOF - Unable to find object tag name "<name>"".
  void ReadObject(std::string_view AName, TSerializable& ARecord) override;
  void ReadList(std::string_view AName, TAbstractList& AList) override;
  void ReadEncodedArray(std::string_view AName, TAbstractList& AList) override;

 protected:
  // Emits one complete line (without line end handling: the subclass adds it).
  virtual void EmitLine(std::string_view ALine, bool ALineBreak) = 0;

 private:
  struct TReadState;
  TReadState& ReadState();
  std::string fPending;
  std::unique_ptr<TReadState> fRead;
};

// Output into one string (each line ended by CR LF); input from one string.
class TXMLStringSerializer : public TXMLTextSerializer {
 public:
  TXMLStringSerializer() = default;
  explicit TXMLStringSerializer(std::string_view AText) { SetBuffer(AText); }
  void SetBuffer(std::string_view AText);
  const std::string& Output() const { return fOutput; }
  std::string_view PendingText() const override;
  void ConsumeText() override;

 protected:
  void EmitLine(std::string_view ALine, bool ALineBreak) override;

 private:
  std::string fInput;
  size_t fInputPos = 0;
  std::string fOutput;
};

// Input read whole from a stream.
class TXMLTextStreamReader : public TXMLTextSerializer {
 public:
  explicit TXMLTextStreamReader(std::istream& AStream);
  std::string_view PendingText() const override;
  void ConsumeText() override;

 protected:
  void EmitLine(std::string_view, bool) override {}

 private:
  std::string fInput;
  bool fConsumed = false;
};

// Each emitted line goes to the debug output (standard error when TESSARIN_DEBUG_OUTPUT is set).
class TXMLDebug : public TXMLTextSerializer {
 public:
  std::string_view PendingText() const override { return {}; }
  void ConsumeText() override {}

 protected:
  void EmitLine(std::string_view ALine, bool ALineBreak) override;
};

// An XML fragment held as text, parsed on first use; registered under the external name "schema".
// It writes itself as the fragment's elements and reads the children it is given back as text.
class TXMLVariantSchema : public TSerializable {
 public:
  std::string XML;
  // The fragment parsed (a wrapper element whose children are the fragment's elements).
  const TXMLElement& Element() const;
  void Serialize(TSerializer& ASerializer) const override;
  void DeSerialize(TSerializer& ASerializer) override;

 private:
  mutable std::unique_ptr<TXMLElement> fElement;
  mutable std::string fParsedXML;
};

// Registers the framework's own external names ("schema"); idempotent.
void RegisterSystemXMLSerializables();

// Sends a text to the debug output channel (standard error when TESSARIN_DEBUG_OUTPUT is set).
void XMLDebugOutput(std::string_view AText);
// Whether that channel is on (a caller may then compose what it sends only when it is).
bool DebugOutputEnabled();
