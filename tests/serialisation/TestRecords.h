// Records and lists used by the serialisation tests: one field of every encoding.
#pragma once

#include <memory>
#include <string>

#include "serialisation/RecordFields.h"
#include "serialisation/TypedLists.h"

// Enum fields are written by the name at their ordinal, so the name list below must keep this
// declaration order, separated by "|".
enum TTestTrusteeType : uint8_t { ttPublic, ttUser, ttGroup, ttOrganization, ttOwner, ttCollaborator };
inline constexpr std::string_view TTestTrusteeType_EnumValues =
    "ttPublic|ttUser|ttGroup|ttOrganization|ttOwner|ttCollaborator";

// TESSARIN_FIELDS lists the fields that are serialised, in the order they are written.
class TS_TestObject : public TRecord<TS_TestObject> {
 public:
  std::string ObjectGUID;
  std::string ObjectType;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, ObjectGUID), TESSARIN_FIELD(String, ObjectType))
};
// Declares _TS_TestObjectList, used by TS_TestAll::Flat and by the list tests.
TESSARIN_DECLARE_LIST(TS_TestObject);

class TS_TestRight : public TRecord<TS_TestRight> {
 public:
  // ttPublic, ordinal 0, is the value a newly created item carries.
  TTestTrusteeType TrusteeType = ttPublic;
  std::string TrusteeGUID;
  int32_t AccessRights = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(Enum, TrusteeType, TTestTrusteeType_EnumValues), TESSARIN_FIELD(String, TrusteeGUID),
                  TESSARIN_FIELD(Integer, AccessRights))
};
TESSARIN_DECLARE_LIST(TS_TestRight);

// A record derived from another record: the base fields come first.
class TS_TestEntry : public TRecord<TS_TestEntry, TS_TestRight> {
 public:
  std::string ObjectGUID;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, ObjectGUID))
};

// A record registered under an external name, for polymorphic values.
class TS_TestSpecialObject : public TRecord<TS_TestSpecialObject, TS_TestObject> {
 public:
  // Level follows ObjectGUID and ObjectType, which are inherited from TS_TestObject.
  int32_t Level = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(Integer, Level))
};

// Every encoding once.
class TS_TestAll : public TRecord<TS_TestAll> {
 public:
  std::string Text;
  int32_t Number = 0;
  TBoolean Flag = 0;
  TTestTrusteeType Kind = ttPublic;
  TDateTime Stamp = 0;
  TDateTime Day = 0;
  TDateTime Clock = 0;
  float Ratio = 0;
  double Measure = 0;
  int64_t Big = 0;
  TCurrency Price = 0;
  TS_TestObject Nested;
  // Records and Flat hold records of the same kind, but one is written as an encoded array and the
  // other as a plain list.
  _TS_TestRightList Records;
  _TS_TestObjectList Flat;
  _StringList Names;
  // Tags and Labels share one type, so the field kind alone sets how each is written.
  TStrings Tags;
  TStrings Labels;
  // Shape may hold a derived record such as TS_TestSpecialObject, the polymorphic case that
  // registration serves.
  std::unique_ptr<TS_TestObject> Shape;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Text), TESSARIN_FIELD(Integer, Number), TESSARIN_FIELD(Boolean, Flag),
                  TESSARIN_FIELD(Enum, Kind, TTestTrusteeType_EnumValues), TESSARIN_FIELD(DateTime, Stamp),
                  TESSARIN_FIELD(Date, Day), TESSARIN_FIELD(Time, Clock), TESSARIN_FIELD(Single, Ratio),
                  TESSARIN_FIELD(Double, Measure), TESSARIN_FIELD(Int64, Big), TESSARIN_FIELD(Currency, Price),
                  TESSARIN_FIELD(Object, Nested), TESSARIN_FIELD(EncodedArray, Records),
                  TESSARIN_FIELD(List, Flat), TESSARIN_FIELD(EncodedArray, Names), TESSARIN_FIELD(Strings, Tags),
                  TESSARIN_FIELD(EncodedStrings, Labels), TESSARIN_FIELD(PolyObject, Shape))
};

// Registers TS_TestSpecialObject as "special" once per test program.
void RegisterTestSerializables();
