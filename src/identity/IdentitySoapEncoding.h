// The typed wire form of identity-service records: every value element carries an xsi:type
// attribute (strings "xsd:string", integers "xsd:int", booleans "xsd:boolean", date-times
// "xsd:dateTime", records their SOAP type, encoded arrays the SOAP type of their items, encoded
// string lists "_StringList"); array entries are "item" elements. Members are written in
// declaration order, each one present (a value that is not set is written as an empty element).
#pragma once

#include <string>
#include <string_view>

#include "serialisation/SystemXML.h"

// The SOAP type of a record class: its class name without the leading "T" (TIDS_User ->
// "IDS_User").
std::string SoapTypeName(const TSerializableClass& AClass);
std::string SoapTypeName(const TSerializable& ARecord);

// A serializer that writes into an element tree with type attributes (see above). The target
// element must be encoded (TSerializer::Encoded) for the attributes to appear in its text.
class TSoapTypedWriter : public TSerializer {
 public:
  explicit TSoapTypedWriter(TXMLElement& ATarget) : fTarget(ATarget) {}

  void WriteString(std::string_view AName, std::string_view AValue) override;
  void WriteInteger(std::string_view AName, int32_t AValue) override;
  void WriteBoolean(std::string_view AName, TBoolean AValue) override;
  void WriteDateTime(std::string_view AName, TDateTime AValue) override;
  void WriteObject(std::string_view AName, const TSerializable* ARecord) override;
  void WritePolyObject(std::string_view AName, const TSerializable* ARecord) override;
  void WriteEncodedArray(std::string_view AName, const TAbstractList& AList) override;
  void WriteEncodedStrings(std::string_view AName, const TStrings& AList) override;

  TXMLElement& Target() { return fTarget; }

 private:
  // Adds the child AName with xsi:type AType holding AValue (NilString: empty).
  void AddValue(std::string_view AName, std::string_view AType, std::string_view AValue);
  TXMLElement& fTarget;
  std::string_view fPendingType;  // the type of the value the base conversion is writing
};

// Adds to AParent the child AName with xsi:type = the record's SOAP type and writes the record's
// members into it (typed). Returns the new element.
TXMLElement* WriteTypedRecord(TXMLElement& AParent, std::string_view AName, const TSerializable& ARecord);
