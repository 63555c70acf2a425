// The walkers that turn a record's field table into its four data operations.
#include "serialisation/RecordFields.h"

#include "diagnostics/SystemExceptions.h"
#include "runtime/StringUtils.h"
#include "serialisation/JsonFunctions.h"
#include "serialisation/NumberText.h"

// Both enumeration readers below call this, for the serializer path and for JSON. It is declared
// [[noreturn]] in the header, which is why OrdinalOfName can end without a return.
void RaiseInvalidValue(std::string_view AName) {
  RaiseClientError("Invalid value for \"%s\"", {AName}, 101, llDebug);
}

namespace {

// The ordinal of the enumeration member named AText (names compare case-sensitively, as
// ReadEnum does); a text that names no member is refused.
int OrdinalOfName(const TFieldDef& AField, std::string_view AText) {
  // The names are split again on every call, and a member's ordinal is its position in the list.
  // With "ttPublic|ttUser", the text "ttUser" gives 1. The texts "ttuser" and " ttUser" match
  // nothing and reach the refusal below.
  const std::vector<std::string> names = SplitString(AField.EnumNames, '|');
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == AText) return static_cast<int>(i);
  RaiseInvalidValue(AField.Name);
}

// AOrdinal when it is a member's ordinal (0 to the number of members - 1); otherwise refused.
int CheckedOrdinal(const TFieldDef& AField, int32_t AOrdinal) {
  // Only the member count matters here. With three names, 0, 1 and 2 are returned unchanged, while
  // -1 and 3 are refused with the field's name.
  const size_t members = SplitString(AField.EnumNames, '|').size();
  if (AOrdinal < 0 || static_cast<size_t>(AOrdinal) >= members) RaiseInvalidValue(AField.Name);
  return AOrdinal;
}

// T must be the canonical type the field's builder gave Address, such as int32_t for an fkInteger
// field. Address only returns void*, so nothing checks the cast.
template <class T>
T& Member(const TFieldDef& AField, const TSerializable& ARecord) {
  // The walkers only read through this in the const operations.
  return *static_cast<T*>(AField.Address(const_cast<TSerializable&>(ARecord)));
}

// Each kind maps to exactly one serializer write under the field's wire name. Enumerations pass
// the ordinal together with the '|' name list so the writer can emit the name. PolyObject passes
// the owned pointer as it is held, which may be null.
void SerializeField(const TFieldDef& AField, const TSerializable& ARecord, TSerializer& ASerializer) {
  const std::string_view name = AField.Name;
  switch (AField.Kind) {
    case TFieldKind::fkString: ASerializer.WriteString(name, Member<std::string>(AField, ARecord)); break;
    case TFieldKind::fkInteger: ASerializer.WriteInteger(name, Member<int32_t>(AField, ARecord)); break;
    case TFieldKind::fkBoolean: ASerializer.WriteBoolean(name, Member<TBoolean>(AField, ARecord)); break;
    case TFieldKind::fkEnum: ASerializer.WriteEnum(name, AField.GetOrdinal(ARecord), AField.EnumNames); break;
    case TFieldKind::fkDateTime: ASerializer.WriteDateTime(name, Member<TDateTime>(AField, ARecord)); break;
    case TFieldKind::fkDate: ASerializer.WriteDate(name, Member<TDateTime>(AField, ARecord)); break;
    case TFieldKind::fkTime: ASerializer.WriteTime(name, Member<TDateTime>(AField, ARecord)); break;
    case TFieldKind::fkSingle: ASerializer.WriteFloat(name, Member<float>(AField, ARecord)); break;
    case TFieldKind::fkDouble: ASerializer.WriteDouble(name, Member<double>(AField, ARecord)); break;
    case TFieldKind::fkInt64: ASerializer.WriteInt64(name, Member<int64_t>(AField, ARecord)); break;
    case TFieldKind::fkCurrency: ASerializer.WriteCurrency(name, Member<TCurrency>(AField, ARecord)); break;
    case TFieldKind::fkObject: ASerializer.WriteObject(name, &Member<TSerializable>(AField, ARecord)); break;
    case TFieldKind::fkEncodedArray: ASerializer.WriteEncodedArray(name, Member<TAbstractList>(AField, ARecord)); break;
    case TFieldKind::fkList: ASerializer.WriteList(name, Member<TAbstractList>(AField, ARecord)); break;
    case TFieldKind::fkPolyList: ASerializer.WritePolyList(name, Member<TAbstractList>(AField, ARecord)); break;
    case TFieldKind::fkStrings: ASerializer.WriteStrings(name, Member<TStrings>(AField, ARecord)); break;
    case TFieldKind::fkEncodedStrings: ASerializer.WriteEncodedStrings(name, Member<TStrings>(AField, ARecord)); break;
    case TFieldKind::fkPolyObject: ASerializer.WritePolyObject(name, AField.GetObject(ARecord)); break;
  }
}

// This mirrors SerializeField kind for kind. Most kinds hand the member to the serializer's
// reader, which writes into it in place, so what an absent element leaves behind is that reader's
// rule.
void DeSerializeField(const TFieldDef& AField, TSerializable& ARecord, TSerializer& ASerializer) {
  const std::string_view name = AField.Name;
  switch (AField.Kind) {
    case TFieldKind::fkString: Member<std::string>(AField, ARecord) = ASerializer.ReadString(name); break;
    case TFieldKind::fkInteger:
      // A required number that is missing or empty is "not given", as an absent JSON member is.
      if (AField.Required && ASerializer.ReadString(name).empty())
        Member<int32_t>(AField, ARecord) = NilInteger;
      else
        ASerializer.ReadInteger(name, Member<int32_t>(AField, ARecord));
      break;
    case TFieldKind::fkBoolean: ASerializer.ReadBoolean(name, Member<TBoolean>(AField, ARecord)); break;
    case TFieldKind::fkEnum: {
      // ReadEnum's rule (a missing or empty text keeps the field), except that a text naming no
      // member is refused instead of read as the first member.
      const std::string text = ASerializer.ReadString(name);
      // With names "ttPublic|ttUser", the text "ttUser" sets ordinal 1. An empty text leaves the
      // field as it was, and "other" raises RaiseInvalidValue.
      if (!text.empty()) AField.SetOrdinal(ARecord, OrdinalOfName(AField, text));
      break;
    }
    case TFieldKind::fkDateTime: ASerializer.ReadDateTime(name, Member<TDateTime>(AField, ARecord)); break;
    case TFieldKind::fkDate: ASerializer.ReadDate(name, Member<TDateTime>(AField, ARecord)); break;
    case TFieldKind::fkTime: ASerializer.ReadTime(name, Member<TDateTime>(AField, ARecord)); break;
    case TFieldKind::fkSingle: ASerializer.ReadFloat(name, Member<float>(AField, ARecord)); break;
    case TFieldKind::fkDouble: ASerializer.ReadDouble(name, Member<double>(AField, ARecord)); break;
    case TFieldKind::fkInt64: ASerializer.ReadInt64(name, Member<int64_t>(AField, ARecord)); break;
    case TFieldKind::fkCurrency: ASerializer.ReadCurrency(name, Member<TCurrency>(AField, ARecord)); break;
    case TFieldKind::fkObject: ASerializer.ReadObject(name, Member<TSerializable>(AField, ARecord)); break;
    case TFieldKind::fkEncodedArray: ASerializer.ReadEncodedArray(name, Member<TAbstractList>(AField, ARecord)); break;
    case TFieldKind::fkList: ASerializer.ReadList(name, Member<TAbstractList>(AField, ARecord)); break;
    case TFieldKind::fkPolyList: ASerializer.ReadPolyList(name, Member<TAbstractList>(AField, ARecord)); break;
    case TFieldKind::fkStrings: ASerializer.ReadStrings(name, Member<TStrings>(AField, ARecord)); break;
    case TFieldKind::fkEncodedStrings: ASerializer.ReadEncodedStrings(name, Member<TStrings>(AField, ARecord)); break;
    // BaseClass is dereferenced without a check. FieldPolyObject is the builder that sets it.
    case TFieldKind::fkPolyObject: {
      std::unique_ptr<TSerializable> value;
      ASerializer.ReadPolyObject(name, value, *AField.BaseClass);
      // A null result keeps the current object. SetObject also drops an object that is not of the
      // member's class, so the record never holds a mistyped pointer.
      if (value) AField.SetObject(ARecord, std::move(value));
      break;
    }
  }
}

// The encoding maps 0 to 0 and NilBoolean to 255. Every other value becomes 1, so a stored 2 is
// written as 1.
TJSONObject BooleanToJSON(TBoolean AValue) { return AValue == 0 ? 0 : (AValue == NilBoolean ? 255 : 1); }

void SerializeFieldJSON(const TFieldDef& AField, const TSerializable& ARecord, TJSONObject& AObject) {
  // operator[] creates the member or reuses an existing one. Because TRecord writes base class
  // fields first, a derived field with the same wire name overwrites the base value.
  TJSONObject& out = AObject[AField.Name];
  switch (AField.Kind) {
    case TFieldKind::fkString: out = Member<std::string>(AField, ARecord); break;
    case TFieldKind::fkInteger: out = Member<int32_t>(AField, ARecord); break;
    case TFieldKind::fkBoolean: out = BooleanToJSON(Member<TBoolean>(AField, ARecord)); break;
    case TFieldKind::fkEnum: out = AField.GetOrdinal(ARecord); break;
    case TFieldKind::fkDateTime: out = DateTimeToJSONString(Member<TDateTime>(AField, ARecord)); break;
    case TFieldKind::fkDate: out = DateTimeToXMLText(Member<TDateTime>(AField, ARecord), dtf_date); break;
    case TFieldKind::fkTime: out = DateTimeToXMLText(Member<TDateTime>(AField, ARecord), dtf_time); break;
    // The float is widened to double before it is stored.
    case TFieldKind::fkSingle: out = static_cast<double>(Member<float>(AField, ARecord)); break;
    case TFieldKind::fkDouble: out = Member<double>(AField, ARecord); break;
    case TFieldKind::fkInt64: out = Member<int64_t>(AField, ARecord); break;
    case TFieldKind::fkCurrency: out = Member<TCurrency>(AField, ARecord); break;
    case TFieldKind::fkObject: out = CreateJSONObject(&Member<TSerializable>(AField, ARecord)); break;
    case TFieldKind::fkEncodedArray:
    case TFieldKind::fkList:
    case TFieldKind::fkPolyList: out = CreateJSONList(&Member<TAbstractList>(AField, ARecord)); break;
    case TFieldKind::fkStrings:
    case TFieldKind::fkEncodedStrings: out = CreateJSONStrings(&Member<TStrings>(AField, ARecord)); break;
    case TFieldKind::fkPolyObject: out = CreateJSONObject(AField.GetObject(ARecord)); break;
  }
}

// A JSON number or numeric text as a double; NilReal for a missing or null member.
double JSONToDouble(const TFieldDef& AField, const TJSONObject* AMember) {
  // A missing or null member gives NilReal. Numbers pass through, true becomes 1 and false becomes
  // 0. Text is parsed, so "2.5" gives 2.5, but text that does not parse gives 0 rather than
  // NilReal. Arrays and objects are refused as "number".
  if (AMember == nullptr || AMember->is_null()) return NilReal;
  if (AMember->is_number()) return AMember->get<double>();
  if (AMember->is_boolean()) return AMember->get<bool>() ? 1 : 0;
  if (AMember->is_string()) return TextToDouble(AMember->get_ref<const std::string&>()).value_or(0);
  RaiseJSONInvalidType(AField.Name, "number");
}

int64_t JSONToInt64(const TFieldDef& AField, const TJSONObject& AMember) {
  // Unsigned is tested first so that a value stored unsigned is read as uint64_t. A float is
  // truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. Text that does not parse gives 0.
  if (AMember.is_number_unsigned()) return static_cast<int64_t>(AMember.get<uint64_t>());
  if (AMember.is_number_integer()) return AMember.get<int64_t>();
  if (AMember.is_number_float()) return static_cast<int64_t>(AMember.get<double>());
  if (AMember.is_boolean()) return AMember.get<bool>() ? 1 : 0;
  if (AMember.is_string()) return TextToInt64(AMember.get_ref<const std::string&>()).value_or(0);
  RaiseJSONInvalidType(AField.Name, "number");
}

// A present, non-null member that must be of the given kind (null: as if absent).
const TJSONObject* Structured(const TFieldDef& AField, const TJSONObject* AMember, bool AArray) {
  // A null or missing member returns nullptr, and the callers skip such a field. A present member
  // of the wrong shape is refused, so a string where a list is declared raises with "array".
  if (AMember == nullptr || AMember->is_null()) return nullptr;
  if (AArray ? !AMember->is_array() : !AMember->is_object()) RaiseJSONInvalidType(AField.Name, AArray ? "array" : "object");
  return AMember;
}

void DeSerializeFieldJSON(const TFieldDef& AField, TSerializable& ARecord, const TJSONObject& AObject) {
  // m is null when the member is missing. present also excludes a JSON null, and the kinds below
  // treat both alike.
  const TJSONObject* m = JSONMember(AObject, AField.Name);
  const bool present = m != nullptr && !m->is_null();
  switch (AField.Kind) {
    // Absent (missing or null) as a missing SOAP element reads: a text as "", an optional number
    // unchanged, a required one as NilInteger (RecordFields.h).
    case TFieldKind::fkString: Member<std::string>(AField, ARecord) = present ? JSONObjectToString(m) : std::string(); break;
    case TFieldKind::fkInteger:
      // An absent optional integer is left untouched. A required one still calls
      // JSONObjectToInteger with the null or missing member, and that conversion decides the value
      // it gets.
      if (present || AField.Required) Member<int32_t>(AField, ARecord) = JSONObjectToInteger(m);
      break;
    // Unlike the numbers that are read only when present, booleans and date-times are always
    // assigned. An absent member therefore replaces the field with whatever the conversion returns
    // for no member.
    case TFieldKind::fkBoolean: Member<TBoolean>(AField, ARecord) = JSONObjectToBoolean(m); break;
    case TFieldKind::fkEnum:
      // JSON carries an enumeration as its ordinal, not its name. With three members, 5 is
      // refused, and a missing member leaves the field as it was.
      if (present) AField.SetOrdinal(ARecord, CheckedOrdinal(AField, JSONValueToInteger(*m)));
      break;
    case TFieldKind::fkDateTime:
    case TFieldKind::fkDate:
    case TFieldKind::fkTime: Member<TDateTime>(AField, ARecord) = JSONObjectToDateTime(m); break;
    // This narrows the double to float. An absent member stores NilReal converted to float.
    case TFieldKind::fkSingle: Member<float>(AField, ARecord) = static_cast<float>(JSONToDouble(AField, m)); break;
    case TFieldKind::fkDouble: Member<double>(AField, ARecord) = JSONToDouble(AField, m); break;
    case TFieldKind::fkInt64:
      if (present) Member<int64_t>(AField, ARecord) = JSONToInt64(AField, *m);
      break;
    case TFieldKind::fkCurrency:
      // A currency is read as a double, by the same rules as JSONToDouble, and then assigned to
      // TCurrency.
      if (present) Member<TCurrency>(AField, ARecord) = JSONToDouble(AField, m);
      break;
    case TFieldKind::fkObject:
      // The nested record is a value member, so it is filled in place. An absent member leaves its
      // current contents.
      if (const TJSONObject* value = Structured(AField, m, false)) ReadJSONObject(*value, &Member<TSerializable>(AField, ARecord));
      break;
    case TFieldKind::fkEncodedArray:
    case TFieldKind::fkList:
    case TFieldKind::fkPolyList:
      if (const TJSONObject* value = Structured(AField, m, true)) ReadJSONList(*value, &Member<TAbstractList>(AField, ARecord));
      break;
    case TFieldKind::fkStrings:
    case TFieldKind::fkEncodedStrings:
      if (const TJSONObject* value = Structured(AField, m, true)) ReadJSONStrings(*value, &Member<TStrings>(AField, ARecord));
      break;
    case TFieldKind::fkPolyObject:
      if (const TJSONObject* value = Structured(AField, m, false)) {
        // A fresh instance of the declared base class is built; the JSON does not choose a
        // subclass. If Create yields nothing, the old object stays. Otherwise the new object
        // replaces it only after it has been read in full.
        std::unique_ptr<TSerializable> object = AField.BaseClass->Create();
        if (!object) break;
        object->DeSerializeJSON(*value);
        AField.SetObject(ARecord, std::move(object));
      }
      break;
  }
}

}  // namespace

void SerializeFields(const TFieldTable& AFields, const TSerializable& ARecord, TSerializer& ASerializer) {
  // Fields are visited in table order. TRecord calls this after its base class has written its own
  // fields.
  for (const TFieldDef& field : AFields) SerializeField(field, ARecord, ASerializer);
}

void DeSerializeFields(const TFieldTable& AFields, TSerializable& ARecord, TSerializer& ASerializer) {
  for (const TFieldDef& field : AFields) DeSerializeField(field, ARecord, ASerializer);
}

void SerializeFieldsJSON(const TFieldTable& AFields, const TSerializable& ARecord, TJSONObject& AObject) {
  // Any non-object value is replaced by an empty object so that operator[] in SerializeFieldJSON
  // can add members. An existing object, such as one the base class has just filled, keeps its
  // members.
  if (!AObject.is_object()) AObject = TJSONObject::object();
  for (const TFieldDef& field : AFields) SerializeFieldJSON(field, ARecord, AObject);
}

void DeSerializeFieldsJSON(const TFieldTable& AFields, TSerializable& ARecord, const TJSONObject& AObject) {
  // The record is not cleared first. Each field's handling of an absent member decides whether it
  // keeps its value.
  for (const TFieldDef& field : AFields) DeSerializeFieldJSON(field, ARecord, AObject);
}
