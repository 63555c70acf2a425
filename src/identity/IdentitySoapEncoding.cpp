/*
 * Turns serialisable records into an XML element tree in which each value element carries an
 * xsi:type attribute. TSoapTypedWriter receives the serializer's callbacks. Integer, boolean and
 * date-time writes store a pending type and let the base class turn the value into text, which
 * reaches WriteString; WriteString takes the pending type and clears it. Records, polymorphic
 * records, encoded arrays and string lists open child elements and recurse, through
 * WriteTypedRecord or through a fresh writer per array item.
 */
#include "identity/IdentitySoapEncoding.h"

namespace {

// Attribute text for a child name: `Name xsi:type="Type"`.
std::string TypedName(std::string_view AName, std::string_view AType) {
  // Example: AName "UserID" and AType "xsd:string" give `UserID xsi:type="xsd:string"`, and that
  // whole text is used as the child's name.
  return std::string(AName) + " xsi:type=\"" + std::string(AType) + "\"";
}

}  // namespace

// Only one leading "T" is removed: "TIDS_User" gives "IDS_User", "TTool" gives "Tool", and a name
// without a leading "T" is returned unchanged.
std::string SoapTypeName(const TSerializableClass& AClass) {
  const std::string& name = AClass.Name;
  return name.starts_with("T") ? name.substr(1) : name;
}

std::string SoapTypeName(const TSerializable& ARecord) {
  const std::string name = ARecord.ClassName();
  return name.starts_with("T") ? name.substr(1) : name;
}

void TSoapTypedWriter::AddValue(std::string_view AName, std::string_view AType, std::string_view AValue) {
  // A NilString value still produces the element, only with empty text.
  fTarget.AddChild(TypedName(AName, AType), AValue == NilString ? std::string_view() : AValue);
}

void TSoapTypedWriter::WriteString(std::string_view AName, std::string_view AValue) {
  // The pending type is cleared before any return, so a plain string written next is typed
  // "xsd:string" and does not inherit the previous integer or boolean type.
  const std::string_view type = fPendingType.empty() ? std::string_view("xsd:string") : fPendingType;
  fPendingType = {};
  // A list item (a string-list entry) is the text of the item element itself.
  if (AName == cListItemName) {
    // The pending type is dropped here, so an item carries no xsi:type of its own; the holder
    // element's type names the item type instead.
    fTarget.Setproperty_ElementData(AValue == NilString ? std::string_view() : AValue);
    return;
  }
  AddValue(AName, type, AValue);
}

// The typed writes reuse the base conversion to text and only set the type of the element.
void TSoapTypedWriter::WriteInteger(std::string_view AName, int32_t AValue) {
  // The type is read and cleared by WriteString once the base conversion has produced the text.
  fPendingType = "xsd:int";
  TSerializer::WriteInteger(AName, AValue);
}

void TSoapTypedWriter::WriteBoolean(std::string_view AName, TBoolean AValue) {
  fPendingType = "xsd:boolean";
  TSerializer::WriteBoolean(AName, AValue);
}

void TSoapTypedWriter::WriteDateTime(std::string_view AName, TDateTime AValue) {
  fPendingType = "xsd:dateTime";
  TSerializer::WriteDateTime(AName, AValue);
}

void TSoapTypedWriter::WriteObject(std::string_view AName, const TSerializable* ARecord) {
  // A null record adds no element at all.
  if (ARecord != nullptr) WriteTypedRecord(fTarget, AName, *ARecord);
}

void TSoapTypedWriter::WritePolyObject(std::string_view AName, const TSerializable* ARecord) {
  if (ARecord == nullptr) return;
  // The element names the record's actual type, and keeps it in any text form.
  WriteTypedRecord(fTarget, AName, *ARecord)->IsPolymorphic = true;
}

void TSoapTypedWriter::WriteEncodedArray(std::string_view AName, const TAbstractList& AList) {
  // Items of a record class get that class's SOAP type (for example "IDS_User"), a member type
  // named "Integer" gets "xsd:int", and anything else gets "xsd:string".
  const std::string itemType = AList.MemberClass            ? SoapTypeName(*AList.MemberClass)
                               : AList.MemberTypeName == "Integer" ? "xsd:int"
                                                                   : "xsd:string";
  TXMLElement* holder = fTarget.AddChild(TypedName(AName, itemType));
  for (int i = 0; i < AList.Count(); ++i) {
    // A new writer per item makes the "item" element the target and starts it with no pending
    // type, so cListItemName strings become the item's own text.
    TSoapTypedWriter item(*holder->AddChild("item"));
    AList.SerializeItem(cListItemName, i, item);
  }
}

void TSoapTypedWriter::WriteEncodedStrings(std::string_view AName, const TStrings& AList) {
  // String entries are added directly as "item" children rather than going through SerializeItem.
  TXMLElement* holder = fTarget.AddChild(TypedName(AName, "_StringList"));
  for (const std::string& value : AList) holder->AddChild("item", value == NilString ? std::string_view() : value);
}

TXMLElement* WriteTypedRecord(TXMLElement& AParent, std::string_view AName, const TSerializable& ARecord) {
  // The element exists before the record's members are written into it, in the order its Serialize
  // calls the writer.
  TXMLElement* element = AParent.AddChild(TypedName(AName, SoapTypeName(ARecord)));
  TSoapTypedWriter writer(*element);
  ARecord.Serialize(writer);
  return element;
}
