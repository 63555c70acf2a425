// The streaming text serializers: line output into a string or the debug output, and forward
// reading of named values from parsed text.
#include <istream>
#include <iterator>

#include "serialisation/SystemXML.h"

// Reading state: the parsed text flattened in document order, each node with the end of its
// subtree, a cursor and the end of the scope being read.
struct TXMLTextSerializer::TReadState {
  // Owns the parsed tree; Nodes points into it, so it must outlive them.
  std::unique_ptr<TXMLElement> Root;
  std::vector<const TXMLElement*> Nodes;
  // Ends[i] is one past Nodes[i]'s last descendant, so jumping to it skips the subtree: a root
  // with leaf children a and b gives Nodes root,a,b and Ends 3,2,3.
  std::vector<size_t> Ends;
  // Cursor and Limit bound the half-open range still searched; ReadObject and ReadList narrow
  // Limit to a subtree and then restore it.
  size_t Cursor = 0;
  size_t Limit = 0;

  void Flatten(const TXMLElement& AElement) {
    const size_t index = Nodes.size();
    Nodes.push_back(&AElement);
    // The slot is reserved before recursing so that index stays valid; it is filled once the
    // children are flattened.
    Ends.push_back(0);
    for (int i = 0; i < AElement.ChildCount(); ++i) {
      const TXMLElement* child = AElement.GetProperty_ChildrenByIndex(i);
      // Text and other non-element nodes are left out of Nodes.
      if (child->NodeKind() == TXMLElement::TNodeKind::nkElement) Flatten(*child);
    }
    Ends[index] = Nodes.size();
  }

  // The next element named AName inside the scope, or npos.
  size_t Find(std::string_view AName) const {
    // A flat scan, so descendants match as well as direct children; either the full or the tag
    // name may match.
    for (size_t i = Cursor; i < Limit; ++i)
      if (Nodes[i]->ElementName == AName || Nodes[i]->TagName() == AName) return i;
    return std::string::npos;
  }
};

TXMLTextSerializer::TXMLTextSerializer() = default;
TXMLTextSerializer::~TXMLTextSerializer() = default;

// Text waits in fPending until PutLn or Flush emits it.
void TXMLTextSerializer::Put(std::string_view AText) { fPending += AText; }

void TXMLTextSerializer::PutLn(std::string_view AText) {
  fPending += AText;
  EmitLine(fPending, true);
  fPending.clear();
}

void TXMLTextSerializer::Flush() {
  // Emits a partial line without a break; does nothing when empty.
  if (fPending.empty()) return;
  EmitLine(fPending, false);
  fPending.clear();
}

void TXMLTextSerializer::ParseError(std::string_view AMessage) {
  int line = 0;
  std::string lineText;
  if (fRead && fRead->Cursor < fRead->Nodes.size()) {
    line = fRead->Nodes[fRead->Cursor]->SourceLine;
    lineText = "<" + fRead->Nodes[fRead->Cursor]->ElementName + ">";
  }
  const std::string message = FormatXMLParseError(AMessage, line, lineText);
  XMLDebugOutput(message);
  throw EXMLParseError(message);
}

void TXMLTextSerializer::WriteString(std::string_view AName, std::string_view AValue) {
  // NilString writes nothing at all; an empty value writes a self-closing tag.
  if (AValue == NilString) return;
  const std::string name(AName);
  if (AValue.empty())
    PutLn(Indentation() + "<" + name + " />");
  else
    PutLn(Indentation() + "<" + name + ">" + XMLEscape(AValue) + "</" + name + ">");
}

void TXMLTextSerializer::WriteObject(std::string_view AName, const TSerializable* ARecord) {
  if (ARecord == nullptr) return;
  const std::string name(AName);
  PutLn(Indentation() + "<" + name + ">");
  ++Indent;
  try {
    ARecord->Serialize(*this);
  } catch (...) {
    --Indent;
    throw;
  }
  --Indent;
  PutLn(Indentation() + "</" + name + ">");
}

void TXMLTextSerializer::WriteList(std::string_view AName, const TAbstractList& AList) {
  const std::string name(AName);
  PutLn(Indentation() + "<" + name + ">");
  ++Indent;
  for (int i = 0; i < AList.Count(); ++i) {
    // Item elements take the holder's own name. Null slots of record lists are skipped; scalar
    // lists, having no member class, write through SerializeItem.
    if (const TSerializable* item = AList.ObjectAt(i))
      WriteObject(AName, item);
    else if (AList.MemberClass == nullptr)
      AList.SerializeItem(AName, i, *this);
  }
  --Indent;
  PutLn(Indentation() + "</" + name + ">");
}

void TXMLTextSerializer::WriteEncodedArray(std::string_view AName, const TAbstractList& AList) {
  const std::string name(AName);
  PutLn(Indentation() + "<" + name + ">");
  ++Indent;
  for (int i = 0; i < AList.Count(); ++i) {
    // Same as WriteList, but each item element is named "item".
    if (const TSerializable* item = AList.ObjectAt(i))
      WriteObject("item", item);
    else if (AList.MemberClass == nullptr)
      AList.SerializeItem("item", i, *this);
  }
  --Indent;
  PutLn(Indentation() + "</" + name + ">");
}

TXMLTextSerializer::TReadState& TXMLTextSerializer::ReadState() {
  // The whole pending text is parsed on the first read and then consumed; if nothing parsed (empty
  // root name), Nodes stays empty and every Find fails.
  if (!fRead) {
    fRead = std::make_unique<TReadState>();
    fRead->Root = std::make_unique<TXMLElement>();
    fRead->Root->Setproperty_Value(PendingText());
    ConsumeText();
    if (!fRead->Root->ElementName.empty()) fRead->Flatten(*fRead->Root);
    fRead->Limit = fRead->Nodes.size();
  }
  return *fRead;
}

std::string TXMLTextSerializer::ReadString(std::string_view AName) {
  TReadState& state = ReadState();
  const size_t index = state.Find(AName);
  if (index == std::string::npos)
    throw EXMLParseError("Reached EOF - Unable to find string tag name \"" + std::string(AName) + "\"");
  // The cursor moves past the found element's subtree, so the next read continues after it.
  state.Cursor = state.Ends[index];
  return state.Nodes[index]->Getproperty_ElementData();
}

void TXMLTextSerializer::ReadObject(std::string_view AName, TSerializable& ARecord) {
  TReadState& state = ReadState();
  const size_t index = state.Find(AName);
  if (index == std::string::npos)
    throw EXMLParseError("Reached EOF - Unable to find object tag name \"" + std::string(AName) + "\"");
  const size_t outerLimit = state.Limit;
  // The scope narrows to the element's descendants (index+1 up to Ends[index]); afterwards the
  // cursor skips the subtree and the outer limit returns.
  state.Cursor = index + 1;
  state.Limit = state.Ends[index];
  ARecord.DeSerialize(*this);
  state.Cursor = state.Ends[index];
  state.Limit = outerLimit;
}

void TXMLTextSerializer::ReadList(std::string_view AName, TAbstractList& AList) {
  TReadState& state = ReadState();
  const size_t holder = state.Find(AName);
  if (holder == std::string::npos)
    throw EXMLParseError("Reached EOF - Unable to find object tag name \"" + std::string(AName) + "\"");
  AList.Clear();
  const size_t outerLimit = state.Limit;
  // Stepping by Ends visits only the holder's direct children, whatever their names: holder 4 with
  // Ends 8 and children 5 (Ends 7) and 7 visits 5 and 7.
  for (size_t child = holder + 1; child < state.Ends[holder]; child = state.Ends[child]) {
    const int index = AList.AddNewItem();
    // A scalar item's Find must match its own element, so the cursor starts on it; a record's
    // fields are searched inside it.
    state.Cursor = AList.MemberClass == nullptr ? child : child + 1;
    state.Limit = state.Ends[child];
    AList.DeSerializeItem(state.Nodes[child]->ElementName, index, *this);
  }
  state.Cursor = state.Ends[holder];
  state.Limit = outerLimit;
}

// ReadList already takes every child whatever its name, so it covers "item" elements.
void TXMLTextSerializer::ReadEncodedArray(std::string_view AName, TAbstractList& AList) { ReadList(AName, AList); }

// Concrete text serializers

void TXMLStringSerializer::SetBuffer(std::string_view AText) {
  fInput = AText;
  // A new buffer is read from its start.
  fInputPos = 0;
}

std::string_view TXMLStringSerializer::PendingText() const { return std::string_view(fInput).substr(fInputPos); }

// After consuming, PendingText is empty.
void TXMLStringSerializer::ConsumeText() { fInputPos = fInput.size(); }

void TXMLStringSerializer::EmitLine(std::string_view ALine, bool ALineBreak) {
  fOutput += ALine;
  // Lines are joined with CR LF.
  if (ALineBreak) fOutput += "\r\n";
}

TXMLTextStreamReader::TXMLTextStreamReader(std::istream& AStream)
    : fInput(std::istreambuf_iterator<char>(AStream), std::istreambuf_iterator<char>()) {}

std::string_view TXMLTextStreamReader::PendingText() const {
  return fConsumed ? std::string_view() : std::string_view(fInput);
}

void TXMLTextStreamReader::ConsumeText() { fConsumed = true; }

// The line-break flag is ignored; each emitted piece goes to the debug output whole.
void TXMLDebug::EmitLine(std::string_view ALine, bool) { XMLDebugOutput(ALine); }
