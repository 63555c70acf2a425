// The walkers that turn a record's field table into its four data operations.
#include "serialisation/RecordFields.h"

#include "diagnostics/SystemExceptions.h"
#include "runtime/StringUtils.h"
#include "serialisation/JsonFunctions.h"
#include "serialisation/NumberText.h"

void RaiseInvalidValue(std::string_view AName) {
  RaiseClientError("Invalid value for \"%s\"", {AName}, 101, llDebug);
}

namespace {

// The ordinal of the enumeration member named AText (names compare case-sensitively, as
// ReadEnum does); a text that names no member is refused.
int OrdinalOfName(const TFieldDef& f, std::string_view AText) {
  const std::vector<std::string> names = SplitString(f.EnumNames, '|');
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == AText) return static_cast<int>(i);
  RaiseInvalidValue(f.Name);
}

// AOrdinal when it is a member's ordinal (0 to the number of members - 1); otherwise refused.
int CheckedOrdinal(const TFieldDef& f, int32_t AOrdinal) {
  const size_t members = SplitString(f.EnumNames, '|').size();
  if (AOrdinal < 0 || static_cast<size_t>(AOrdinal) >= members) RaiseInvalidValue(f.Name);
  return AOrdinal;
}

template <class T>
T& Member(const TFieldDef& AField, const TSerializable& ARecord) {
  // The walkers only read through this in the const operations.
  return *static_cast<T*>(AField.Address(const_cast<TSerializable&>(ARecord)));
}

void SerializeField(const TFieldDef& f, const TSerializable& r, TSerializer& s) {
  const std::string_view name = f.Name;
  switch (f.Kind) {
    case TFieldKind::String: s.WriteString(name, Member<std::string>(f, r)); break;
    case TFieldKind::Integer: s.WriteInteger(name, Member<int32_t>(f, r)); break;
    case TFieldKind::Boolean: s.WriteBoolean(name, Member<TBoolean>(f, r)); break;
    case TFieldKind::Enum: s.WriteEnum(name, f.GetOrdinal(r), f.EnumNames); break;
    case TFieldKind::DateTime: s.WriteDateTime(name, Member<TDateTime>(f, r)); break;
    case TFieldKind::Date: s.WriteDate(name, Member<TDateTime>(f, r)); break;
    case TFieldKind::Time: s.WriteTime(name, Member<TDateTime>(f, r)); break;
    case TFieldKind::Single: s.WriteFloat(name, Member<float>(f, r)); break;
    case TFieldKind::Double: s.WriteDouble(name, Member<double>(f, r)); break;
    case TFieldKind::Int64: s.WriteInt64(name, Member<int64_t>(f, r)); break;
    case TFieldKind::Currency: s.WriteCurrency(name, Member<TCurrency>(f, r)); break;
    case TFieldKind::Object: s.WriteObject(name, &Member<TSerializable>(f, r)); break;
    case TFieldKind::EncodedArray: s.WriteEncodedArray(name, Member<TAbstractList>(f, r)); break;
    case TFieldKind::List: s.WriteList(name, Member<TAbstractList>(f, r)); break;
    case TFieldKind::PolyList: s.WritePolyList(name, Member<TAbstractList>(f, r)); break;
    case TFieldKind::Strings: s.WriteStrings(name, Member<TStrings>(f, r)); break;
    case TFieldKind::EncodedStrings: s.WriteEncodedStrings(name, Member<TStrings>(f, r)); break;
    case TFieldKind::PolyObject: s.WritePolyObject(name, f.GetObject(r)); break;
  }
}

void DeSerializeField(const TFieldDef& f, TSerializable& r, TSerializer& s) {
  const std::string_view name = f.Name;
  switch (f.Kind) {
    case TFieldKind::String: Member<std::string>(f, r) = s.ReadString(name); break;
    case TFieldKind::Integer: s.ReadInteger(name, Member<int32_t>(f, r)); break;
    case TFieldKind::Boolean: s.ReadBoolean(name, Member<TBoolean>(f, r)); break;
    case TFieldKind::Enum: {
      // ReadEnum's rule (a missing or empty text keeps the field), except that a text naming no
      // member is refused instead of read as the first member.
      const std::string text = s.ReadString(name);
      if (!text.empty()) f.SetOrdinal(r, OrdinalOfName(f, text));
      break;
    }
    case TFieldKind::DateTime: s.ReadDateTime(name, Member<TDateTime>(f, r)); break;
    case TFieldKind::Date: s.ReadDate(name, Member<TDateTime>(f, r)); break;
    case TFieldKind::Time: s.ReadTime(name, Member<TDateTime>(f, r)); break;
    case TFieldKind::Single: s.ReadFloat(name, Member<float>(f, r)); break;
    case TFieldKind::Double: s.ReadDouble(name, Member<double>(f, r)); break;
    case TFieldKind::Int64: s.ReadInt64(name, Member<int64_t>(f, r)); break;
    case TFieldKind::Currency: s.ReadCurrency(name, Member<TCurrency>(f, r)); break;
    case TFieldKind::Object: s.ReadObject(name, Member<TSerializable>(f, r)); break;
    case TFieldKind::EncodedArray: s.ReadEncodedArray(name, Member<TAbstractList>(f, r)); break;
    case TFieldKind::List: s.ReadList(name, Member<TAbstractList>(f, r)); break;
    case TFieldKind::PolyList: s.ReadPolyList(name, Member<TAbstractList>(f, r)); break;
    case TFieldKind::Strings: s.ReadStrings(name, Member<TStrings>(f, r)); break;
    case TFieldKind::EncodedStrings: s.ReadEncodedStrings(name, Member<TStrings>(f, r)); break;
    case TFieldKind::PolyObject: {
      std::unique_ptr<TSerializable> value;
      s.ReadPolyObject(name, value, *f.BaseClass);
      if (value) f.SetObject(r, std::move(value));
      break;
    }
  }
}

TJSONObject BooleanToJSON(TBoolean AValue) { return AValue == 0 ? 0 : (AValue == NilBoolean ? 255 : 1); }

void SerializeFieldJSON(const TFieldDef& f, const TSerializable& r, TJSONObject& o) {
  TJSONObject& out = o[f.Name];
  switch (f.Kind) {
    case TFieldKind::String: out = Member<std::string>(f, r); break;
    case TFieldKind::Integer: out = Member<int32_t>(f, r); break;
    case TFieldKind::Boolean: out = BooleanToJSON(Member<TBoolean>(f, r)); break;
    case TFieldKind::Enum: out = f.GetOrdinal(r); break;
    case TFieldKind::DateTime: out = DateTimeToJSONString(Member<TDateTime>(f, r)); break;
    case TFieldKind::Date: out = DateTimeToXMLText(Member<TDateTime>(f, r), dtf_date); break;
    case TFieldKind::Time: out = DateTimeToXMLText(Member<TDateTime>(f, r), dtf_time); break;
    case TFieldKind::Single: out = static_cast<double>(Member<float>(f, r)); break;
    case TFieldKind::Double: out = Member<double>(f, r); break;
    case TFieldKind::Int64: out = Member<int64_t>(f, r); break;
    case TFieldKind::Currency: out = Member<TCurrency>(f, r); break;
    case TFieldKind::Object: out = CreateJSONObject(&Member<TSerializable>(f, r)); break;
    case TFieldKind::EncodedArray:
    case TFieldKind::List:
    case TFieldKind::PolyList: out = CreateJSONList(&Member<TAbstractList>(f, r)); break;
    case TFieldKind::Strings:
    case TFieldKind::EncodedStrings: out = CreateJSONStrings(&Member<TStrings>(f, r)); break;
    case TFieldKind::PolyObject: out = CreateJSONObject(f.GetObject(r)); break;
  }
}

// A JSON number or numeric text as a double; NilReal for a missing or null member.
double JSONToDouble(const TFieldDef& f, const TJSONObject* m) {
  if (m == nullptr || m->is_null()) return NilReal;
  if (m->is_number()) return m->get<double>();
  if (m->is_boolean()) return m->get<bool>() ? 1 : 0;
  if (m->is_string()) return TextToDouble(m->get_ref<const std::string&>()).value_or(0);
  RaiseJSONInvalidType(f.Name, "number");
}

int64_t JSONToInt64(const TFieldDef& f, const TJSONObject& m) {
  if (m.is_number_unsigned()) return static_cast<int64_t>(m.get<uint64_t>());
  if (m.is_number_integer()) return m.get<int64_t>();
  if (m.is_number_float()) return static_cast<int64_t>(m.get<double>());
  if (m.is_boolean()) return m.get<bool>() ? 1 : 0;
  if (m.is_string()) return TextToInt64(m.get_ref<const std::string&>()).value_or(0);
  RaiseJSONInvalidType(f.Name, "number");
}

// A present, non-null member that must be of the given kind.
const TJSONObject* Structured(const TFieldDef& f, const TJSONObject* m, bool AArray) {
  if (m == nullptr) return nullptr;
  if (AArray ? !m->is_array() : !m->is_object()) RaiseJSONInvalidType(f.Name, AArray ? "array" : "object");
  return m;
}

void DeSerializeFieldJSON(const TFieldDef& f, TSerializable& r, const TJSONObject& o) {
  const TJSONObject* m = JSONMember(o, f.Name);
  const bool present = m != nullptr && !m->is_null();
  switch (f.Kind) {
    case TFieldKind::String: Member<std::string>(f, r) = JSONObjectToString(m); break;
    case TFieldKind::Integer: Member<int32_t>(f, r) = JSONObjectToInteger(m); break;
    case TFieldKind::Boolean: Member<TBoolean>(f, r) = JSONObjectToBoolean(m); break;
    case TFieldKind::Enum:
      if (present) f.SetOrdinal(r, CheckedOrdinal(f, JSONValueToInteger(*m)));
      break;
    case TFieldKind::DateTime:
    case TFieldKind::Date:
    case TFieldKind::Time: Member<TDateTime>(f, r) = JSONObjectToDateTime(m); break;
    case TFieldKind::Single: Member<float>(f, r) = static_cast<float>(JSONToDouble(f, m)); break;
    case TFieldKind::Double: Member<double>(f, r) = JSONToDouble(f, m); break;
    case TFieldKind::Int64:
      if (present) Member<int64_t>(f, r) = JSONToInt64(f, *m);
      break;
    case TFieldKind::Currency:
      if (present) Member<TCurrency>(f, r) = JSONToDouble(f, m);
      break;
    case TFieldKind::Object:
      if (const TJSONObject* value = Structured(f, m, false)) ReadJSONObject(*value, &Member<TSerializable>(f, r));
      break;
    case TFieldKind::EncodedArray:
    case TFieldKind::List:
    case TFieldKind::PolyList:
      if (const TJSONObject* value = Structured(f, m, true)) ReadJSONList(*value, &Member<TAbstractList>(f, r));
      break;
    case TFieldKind::Strings:
    case TFieldKind::EncodedStrings:
      if (const TJSONObject* value = Structured(f, m, true)) ReadJSONStrings(*value, &Member<TStrings>(f, r));
      break;
    case TFieldKind::PolyObject:
      if (const TJSONObject* value = Structured(f, m, false)) {
        std::unique_ptr<TSerializable> object = f.BaseClass->Create();
        if (!object) break;
        object->DeSerializeJSON(*value);
        f.SetObject(r, std::move(object));
      }
      break;
  }
}

}  // namespace

void SerializeFields(const TFieldTable& AFields, const TSerializable& ARecord, TSerializer& ASerializer) {
  for (const TFieldDef& field : AFields) SerializeField(field, ARecord, ASerializer);
}

void DeSerializeFields(const TFieldTable& AFields, TSerializable& ARecord, TSerializer& ASerializer) {
  for (const TFieldDef& field : AFields) DeSerializeField(field, ARecord, ASerializer);
}

void SerializeFieldsJSON(const TFieldTable& AFields, const TSerializable& ARecord, TJSONObject& AObject) {
  if (!AObject.is_object()) AObject = TJSONObject::object();
  for (const TFieldDef& field : AFields) SerializeFieldJSON(field, ARecord, AObject);
}

void DeSerializeFieldsJSON(const TFieldTable& AFields, TSerializable& ARecord, const TJSONObject& AObject) {
  for (const TFieldDef& field : AFields) DeSerializeFieldJSON(field, ARecord, AObject);
}
