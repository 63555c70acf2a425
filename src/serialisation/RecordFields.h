// Declaring a record's fields once: a static table of (wire name, member, encoding) per record
// class, from which the four data operations (XML through a serializer, and JSON) follow, base
// class fields first.
//
//   class TS_ACLObject : public TRecord<TS_ACLObject> {
//    public:
//     std::string ObjectGUID;
//     TACLTrusteeType TrusteeType = ttPublic;
//     TESSARIN_FIELDS(TESSARIN_FIELD(String, ObjectGUID),
//                     TESSARIN_FIELD(Enum, TrusteeType, TACLTrusteeType_EnumValues))
//   };
//   TESSARIN_DECLARE_LIST(TS_ACLObject);  // class _TS_ACLObjectList (serialisation/TypedLists.h)
//
// Encodings (XML through the serializer call / JSON member):
//   String        WriteString/ReadString        JSON string; missing or null reads NilString
//   Integer       WriteInteger/ReadInteger      number; missing, null or "" reads NilInteger
//   Boolean       WriteBoolean/ReadBoolean      number 1/0 (255 for nil); missing reads NilBoolean
//   Enum          WriteEnum/ReadEnum by name    number (ordinal); read only when present; a
//                 name or ordinal that is no member is refused (RaiseInvalidValue)
//   DateTime      WriteDateTime/ReadDateTime    string with the XML text; missing reads 0
//   Date, Time    WriteDate/WriteTime           as DateTime
//   Single,Double WriteFloat/WriteDouble        number; missing or null reads NilReal
//   Int64         WriteInt64/ReadInt64          number; read only when present
//   Currency      WriteCurrency/ReadCurrency    number; read only when present
//   Object        WriteObject/ReadObject        object; read only when present, must be an object
//   EncodedArray  WriteEncodedArray ("item"s)   array; read only when present, must be an array
//   List          WriteList (flat)              array, as EncodedArray
//   PolyList      WritePolyList (xsi:type)      array, as EncodedArray
//   Strings       WriteStrings (flat)           array of strings; read only when present
//   EncodedStrings WriteEncodedStrings          array of strings, as Strings
//   PolyObject    WritePolyObject (xsi:type)    object, as Object (built from the member's class)
//
// Nested records and lists are value members (created and freed with the record); a polymorphic
// object is a std::unique_ptr member.
//
// Each field also says what its values are (the enumeration's type name, the nested record's
// shape, a list's item kind), so that the interface documents (hosting/ServiceDescription.h) are
// generated from the same declaration, with the text and the need a declaration may add:
//
//   TESSARIN_FIELD(String, UserGUID).Require("The user the rights are granted to.")
//   TESSARIN_FIELD(String, ObjectType).Describe("The objects' type; absent: empty.")
//
// An absent value (a JSON member that is missing or null; a SOAP element that is missing) reads
// alike on both endpoints: a text as "", a record or list as empty, an enumeration and an
// optional number keep the field's initial value; a required number (Require) reads NilInteger,
// "not given", also from an empty SOAP element. Whether an empty value is refused is the
// operation's check; Require says that it is (the documents then mark the member required).
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "serialisation/SystemSerialiser.h"

enum class TFieldKind {
  fkString, fkInteger, fkBoolean, fkEnum, fkDateTime, fkDate, fkTime, fkSingle, fkDouble, fkInt64, fkCurrency,
  fkObject, fkEncodedArray, fkList, fkPolyList, fkStrings, fkEncodedStrings, fkPolyObject
};

struct TRecordShape;

// One declared field. Address gives the member in a record as the kind's canonical type
// (std::string, int32_t, TBoolean, TDateTime, float, double, int64_t, TCurrency, TSerializable,
// TAbstractList, TStrings); enumerations and polymorphic objects use their own accessors.
struct TFieldDef {
  std::string Name;
  TFieldKind Kind = TFieldKind::fkString;
  std::function<void*(TSerializable&)> Address;
  std::string EnumNames;                                       // Enum: "ttPublic|ttUser|..."
  std::function<int(const TSerializable&)> GetOrdinal;         // Enum
  std::function<void(TSerializable&, int)> SetOrdinal;         // Enum
  const TSerializableClass* BaseClass = nullptr;               // PolyObject
  std::function<const TSerializable*(const TSerializable&)> GetObject;             // PolyObject
  std::function<void(TSerializable&, std::unique_ptr<TSerializable>)> SetObject;   // PolyObject
  // What the values are, for interface descriptions only: the enumeration's type name (Enum); the
  // kind of a list's items (fkString, fkInteger or fkObject; the lists and string lists); the
  // record's shape (Object, PolyObject: the declared class; lists of records: the item class).
  std::string TypeName;
  TFieldKind ItemKind = TFieldKind::fkString;
  const TRecordShape& (*Shape)() = nullptr;
  // The field's text in the interface documents, and whether the service refuses a request that
  // leaves it out (a required number then reads NilInteger when absent, see above).
  std::string Description;
  bool Required = false;

  TFieldDef&& Describe(std::string_view AText) && {
    Description = AText;
    return std::move(*this);
  }
  TFieldDef&& Require(std::string_view AText) && {
    Description = AText;
    Required = true;
    return std::move(*this);
  }
};

using TFieldTable = std::vector<TFieldDef>;

// A record class as an interface description shows it: its class name and its field tables, base
// class first (the order its fields are written in).
struct TRecordShape {
  std::string Name;
  std::vector<const TFieldTable*> Tables;
};

// The shape of record class T (one instance per class, made on first use).
template <class T>
const TRecordShape& RecordShapeOf();

// The refusal of a value a field does not admit (an enumeration name or ordinal that is no member
// of the enumeration): the client error "Invalid value for "<AName>"" with code 101 (invalid
// input) at llDebug. Raised while a request is bound, before anything runs.
[[noreturn]] void RaiseInvalidValue(std::string_view AName);

// The walkers behind the generated operations (one call per field in table order).
void SerializeFields(const TFieldTable& AFields, const TSerializable& ARecord, TSerializer& ASerializer);
void DeSerializeFields(const TFieldTable& AFields, TSerializable& ARecord, TSerializer& ASerializer);
void SerializeFieldsJSON(const TFieldTable& AFields, const TSerializable& ARecord, TJSONObject& AObject);
void DeSerializeFieldsJSON(const TFieldTable& AFields, TSerializable& ARecord, const TJSONObject& AObject);

// Base of a record class TSelf with the fields TSelf::FieldTable(); TBase is TSerializable or
// another record (its fields come first).
template <class TSelf, class TBase = TSerializable>
class TRecord : public TBase {
 public:
  using TRecordSelf = TSelf;
  using TRecordBase = TBase;
  using TBase::TBase;

  void Serialize(TSerializer& ASerializer) const override {
    TBase::Serialize(ASerializer);
    SerializeFields(TSelf::FieldTable(), *this, ASerializer);
  }
  void DeSerialize(TSerializer& ASerializer) override {
    TBase::DeSerialize(ASerializer);
    DeSerializeFields(TSelf::FieldTable(), *this, ASerializer);
  }
  void SerializeJSON(TJSONObject& AObject) const override {
    TBase::SerializeJSON(AObject);
    SerializeFieldsJSON(TSelf::FieldTable(), *this, AObject);
  }
  void DeSerializeJSON(const TJSONObject& AObject) override {
    TBase::DeSerializeJSON(AObject);
    DeSerializeFieldsJSON(TSelf::FieldTable(), *this, AObject);
  }
};

namespace field_detail {
// Appends the field tables of record class T (a TRecord), base class first, to ATables (a class
// that declares no table of its own adds none).
template <class T>
void AppendFieldTables(std::vector<const TFieldTable*>& ATables) {
  if constexpr (!std::is_same_v<T, TSerializable>) {
    using TBase = typename T::TRecordBase;
    AppendFieldTables<TBase>(ATables);
    if constexpr (!std::is_same_v<TBase, TSerializable>) {
      if (&T::FieldTable() == &TBase::FieldTable()) return;
    }
    ATables.push_back(&T::FieldTable());
  }
}
}  // namespace field_detail

template <class T>
const TRecordShape& RecordShapeOf() {
  static const TRecordShape shape = [] {
    TRecordShape result;
    result.Name = ClassOf<T>().Name;
    field_detail::AppendFieldTables<T>(result.Tables);
    return result;
  }();
  return shape;
}

// Declares the record's field table inside its class body.
#define TESSARIN_FIELDS(...)                          \
  static const TFieldTable& FieldTable() {            \
    static const TFieldTable fieldTable{__VA_ARGS__}; \
    return fieldTable;                                \
  }

// One field whose wire name is the member's name: TESSARIN_FIELD(Integer, AccessRights),
// TESSARIN_FIELD(Enum, TrusteeType, TACLTrusteeType_EnumValues).
#define TESSARIN_FIELD(Kind, Member, ...) Field##Kind(#Member, &TRecordSelf::Member __VA_OPT__(, ) __VA_ARGS__)

// Field builders (a different wire name than the member's: call them directly).
namespace field_detail {
template <class TCanonical, class R, class M>
TFieldDef ValueField(std::string AName, TFieldKind AKind, M R::*AMember) {
  static_assert(std::derived_from<R, TSerializable>, "fields belong to a TSerializable");
  TFieldDef def;
  def.Name = std::move(AName);
  def.Kind = AKind;
  def.Address = [AMember](TSerializable& ARecord) -> void* {
    return static_cast<TCanonical*>(&(static_cast<R&>(ARecord).*AMember));
  };
  return def;
}

// A list field: its items' kind (and record shape) from the list class's item type.
template <class TCanonical, class R, class L>
TFieldDef ListField(std::string AName, TFieldKind AKind, L R::*AMember) {
  using TItem = typename L::TItem;
  TFieldDef def = ValueField<TCanonical>(std::move(AName), AKind, AMember);
  if constexpr (std::is_same_v<TItem, std::string>) {
    def.ItemKind = TFieldKind::fkString;
  } else if constexpr (std::is_same_v<TItem, int32_t>) {
    def.ItemKind = TFieldKind::fkInteger;
  } else {
    static_assert(std::derived_from<TItem, TSerializable>, "a serialised list holds strings, integers or records");
    def.ItemKind = TFieldKind::fkObject;
    def.Shape = &RecordShapeOf<TItem>;
  }
  return def;
}
}  // namespace field_detail

template <class R>
TFieldDef FieldString(std::string AName, std::string R::*AMember) {
  return field_detail::ValueField<std::string>(std::move(AName), TFieldKind::fkString, AMember);
}
template <class R>
TFieldDef FieldInteger(std::string AName, int32_t R::*AMember) {
  return field_detail::ValueField<int32_t>(std::move(AName), TFieldKind::fkInteger, AMember);
}
template <class R>
TFieldDef FieldBoolean(std::string AName, TBoolean R::*AMember) {
  return field_detail::ValueField<TBoolean>(std::move(AName), TFieldKind::fkBoolean, AMember);
}
template <class R>
TFieldDef FieldDateTime(std::string AName, TDateTime R::*AMember) {
  return field_detail::ValueField<TDateTime>(std::move(AName), TFieldKind::fkDateTime, AMember);
}
template <class R>
TFieldDef FieldDate(std::string AName, TDateTime R::*AMember) {
  return field_detail::ValueField<TDateTime>(std::move(AName), TFieldKind::fkDate, AMember);
}
template <class R>
TFieldDef FieldTime(std::string AName, TDateTime R::*AMember) {
  return field_detail::ValueField<TDateTime>(std::move(AName), TFieldKind::fkTime, AMember);
}
template <class R>
TFieldDef FieldSingle(std::string AName, float R::*AMember) {
  return field_detail::ValueField<float>(std::move(AName), TFieldKind::fkSingle, AMember);
}
template <class R>
TFieldDef FieldDouble(std::string AName, double R::*AMember) {
  return field_detail::ValueField<double>(std::move(AName), TFieldKind::fkDouble, AMember);
}
template <class R>
TFieldDef FieldInt64(std::string AName, int64_t R::*AMember) {
  return field_detail::ValueField<int64_t>(std::move(AName), TFieldKind::fkInt64, AMember);
}
template <class R>
TFieldDef FieldCurrency(std::string AName, TCurrency R::*AMember) {
  return field_detail::ValueField<TCurrency>(std::move(AName), TFieldKind::fkCurrency, AMember);
}
template <class R, class M>
  requires std::derived_from<M, TSerializable>
TFieldDef FieldObject(std::string AName, M R::*AMember) {
  TFieldDef def = field_detail::ValueField<TSerializable>(std::move(AName), TFieldKind::fkObject, AMember);
  def.Shape = &RecordShapeOf<M>;
  return def;
}
template <class R, class L>
  requires std::derived_from<L, TAbstractList>
TFieldDef FieldEncodedArray(std::string AName, L R::*AMember) {
  return field_detail::ListField<TAbstractList>(std::move(AName), TFieldKind::fkEncodedArray, AMember);
}
template <class R, class L>
  requires std::derived_from<L, TAbstractList>
TFieldDef FieldList(std::string AName, L R::*AMember) {
  return field_detail::ListField<TAbstractList>(std::move(AName), TFieldKind::fkList, AMember);
}
template <class R, class L>
  requires std::derived_from<L, TAbstractList>
TFieldDef FieldPolyList(std::string AName, L R::*AMember) {
  return field_detail::ListField<TAbstractList>(std::move(AName), TFieldKind::fkPolyList, AMember);
}
template <class R>
TFieldDef FieldStrings(std::string AName, TStrings R::*AMember) {
  return field_detail::ValueField<TStrings>(std::move(AName), TFieldKind::fkStrings, AMember);
}
template <class R>
TFieldDef FieldEncodedStrings(std::string AName, TStrings R::*AMember) {
  return field_detail::ValueField<TStrings>(std::move(AName), TFieldKind::fkEncodedStrings, AMember);
}
template <class R, class E>
  requires std::is_enum_v<E>
TFieldDef FieldEnum(std::string AName, E R::*AMember, std::string_view ANames) {
  TFieldDef def;
  def.Name = std::move(AName);
  def.Kind = TFieldKind::fkEnum;
  def.EnumNames = ANames;
  def.TypeName = SerializableClassName(typeid(E));
  def.GetOrdinal = [AMember](const TSerializable& ARecord) {
    return static_cast<int>(static_cast<const R&>(ARecord).*AMember);
  };
  def.SetOrdinal = [AMember](TSerializable& ARecord, int AOrdinal) {
    static_cast<R&>(ARecord).*AMember = static_cast<E>(AOrdinal);
  };
  return def;
}
template <class R, class T>
  requires std::derived_from<T, TSerializable>
TFieldDef FieldPolyObject(std::string AName, std::unique_ptr<T> R::*AMember) {
  TFieldDef def;
  def.Name = std::move(AName);
  def.Kind = TFieldKind::fkPolyObject;
  def.BaseClass = &ClassOf<T>();
  def.Shape = &RecordShapeOf<T>;
  def.GetObject = [AMember](const TSerializable& ARecord) -> const TSerializable* {
    return (static_cast<const R&>(ARecord).*AMember).get();
  };
  def.SetObject = [AMember](TSerializable& ARecord, std::unique_ptr<TSerializable> AValue) {
    T* typed = dynamic_cast<T*>(AValue.get());
    if (typed == nullptr) return;  // not of the member's class: dropped
    AValue.release();
    (static_cast<R&>(ARecord).*AMember).reset(typed);
  };
  return def;
}
