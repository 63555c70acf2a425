// Serialisable records: the TSerializable base, class references and the registry of external
// names for polymorphic values, the abstract TSerializer with every typed read and write built
// on ReadString/WriteString, the "not set" sentinels, and the abstract base of typed lists.
//
// A record never writes itself field by field by hand: it declares its fields once
// (serialisation/RecordFields.h) and the four data operations follow from that table.
#pragma once

#include <cstdint>
#include <climits>
#include <functional>
#include <memory>
#include <stdexcept>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "serialisation/DateTimeText.h"

// The JSON object model of records: members keep their insertion (declaration) order.
using TJSONObject = nlohmann::ordered_json;

// A Boolean field that can also hold the "not set" value NilBoolean: 0 false, 1 true, 255 nil.
using TBoolean = uint8_t;
// Currency values (four decimals are significant).
using TCurrency = double;
// A plain string list (string-list fields, names read from an element).
using TStrings = std::vector<std::string>;

// "Not set" sentinels.
inline const std::string NilString = std::string("\xFF" "NIL" "\xFF");
inline constexpr int32_t NilInteger = INT32_MIN;
inline constexpr TBoolean NilBoolean = 255;
inline constexpr double NilReal = -1.17e38;
inline constexpr TDateTime NilDateTime = 0;

class TSerializable;
class TSerializer;
class TAbstractList;

// A class reference: the run-time class of a record, able to construct a new instance.
struct TSerializableClass {
  std::string Name;                               // "TS_ACL"
  const std::type_info* Type;                     // exact class
  std::unique_ptr<TSerializable> (*Factory)();    // null for classes that cannot be built
  // A new instance (AutoInitialize already called); null when the class cannot be built.
  std::unique_ptr<TSerializable> Create() const;
};

// The class reference of T (one instance per class, created on first use).
template <class T>
const TSerializableClass& ClassOf();
// The class name of a C++ type as shown in texts ("TS_ACL").
std::string SerializableClassName(const std::type_info& AType);

// Base of every record. Not thread-safe: a record belongs to one thread.
class TSerializable {
 public:
  using TSerializableNotifyEvent = std::function<void(TSerializable&)>;

  TSerializable() = default;
  TSerializable(const TSerializable&) = default;
  TSerializable& operator=(const TSerializable&) = default;
  TSerializable(TSerializable&&) = default;
  TSerializable& operator=(TSerializable&&) = default;
  // Fires FOnDestroy first.
  virtual ~TSerializable();

  // Hooks for set-up and tear-down beyond member initialisers; the class factory
  // (TSerializableClass::Create) calls AutoInitialize after construction. Base: nothing.
  virtual void AutoInitialize() {}
  virtual void AutoFinalize() {}
  // Write/read the record's fields through a serializer, or as members of a JSON object.
  // Base: nothing.
  virtual void Serialize(TSerializer& ASerializer) const;
  virtual void DeSerialize(TSerializer& ASerializer);
  virtual void SerializeJSON(TJSONObject& AObject) const;
  virtual void DeSerializeJSON(const TJSONObject& AObject);
  // "XML" + ClassName().
  virtual std::string TagName() const;
  // The class name shown in texts: the demangled C++ class name unless overridden.
  virtual std::string ClassName() const;

  TSerializableNotifyEvent FOnDestroy;
};

using TSerializableClassRef = const TSerializableClass*;

// Registered external names ("schema" -> TXMLVariantSchema), consulted only by polymorphic reads
// and writes. Register during library start-up; lookups afterwards are read-only.
void RegisterSerializable(std::string_view AExternalName, const TSerializableClass& AClass);
// The class registered under AExternalName, or ADefault.
const TSerializableClass* FindRegisteredSerializable(std::string_view AExternalName, const TSerializableClass* ADefault);
// The external name of ARecord's exact class, or "".
std::string FindRegisteredExternalName(const TSerializable& ARecord);
void UnregisterSerializables();

// Writes and reads named values. The base turns every typed operation into ReadString/WriteString
// (XML texts, sentinels and defaults below); the structural operations (objects, lists, string
// lists) and the text primitives do nothing in the base and are implemented by the XML element
// and the text serializers (serialisation/SystemXML.h).
//
// Typed reads take the field by reference: with an empty text the field stays unchanged; the text
// NilString sets the type's nil value; bad text gives 0 (never throws).
class TSerializer : public TSerializable {
 public:
  bool XMLDateTimeFormat = true;
  bool ShortXMLTag = false;
  bool Encoded = false;  // whether type attributes are written
  int Indent = 0;        // nesting level of text output, four blanks per level

  // Text primitives of text serializers. Base: nothing (ParseError raises EXMLParseError).
  virtual void Put(std::string_view AText);
  virtual void PutLn(std::string_view AText);
  virtual void Flush();
  [[noreturn]] virtual void ParseError(std::string_view AMessage);
  // Four blanks per Indent level.
  std::string Indentation() const;

  // A date-time as its XML text of the given form; NilString for the zero date.
  virtual std::string DTtoStr(TDateTime AValue, TDateTimeFormat AFormat);
  virtual TDateTime StrtoDT(std::string_view AText, TDateTimeFormat AFormat);
  virtual bool ChildExist(std::string_view AName);

  virtual std::string ReadString(std::string_view AName);
  virtual void WriteString(std::string_view AName, std::string_view AValue);
  virtual void ReadInteger(std::string_view AName, int32_t& AValue);
  virtual void WriteInteger(std::string_view AName, int32_t AValue);
  virtual void ReadBoolean(std::string_view AName, TBoolean& AValue);
  virtual void WriteBoolean(std::string_view AName, TBoolean AValue);
  virtual void ReadFloat(std::string_view AName, float& AValue);
  virtual void WriteFloat(std::string_view AName, float AValue);
  virtual void ReadDouble(std::string_view AName, double& AValue);
  virtual void WriteDouble(std::string_view AName, double AValue);
  virtual void ReadDateTime(std::string_view AName, TDateTime& AValue);
  virtual void WriteDateTime(std::string_view AName, TDateTime AValue);
  virtual void ReadDate(std::string_view AName, TDateTime& AValue);
  virtual void WriteDate(std::string_view AName, TDateTime AValue);
  virtual void ReadTime(std::string_view AName, TDateTime& AValue);
  virtual void WriteTime(std::string_view AName, TDateTime AValue);
  // Enumerations by member name; ANames holds the member names separated by "|".
  virtual void ReadEnum(std::string_view AName, int& AOrdinal, std::string_view ANames);
  virtual void WriteEnum(std::string_view AName, int AOrdinal, std::string_view ANames);
  virtual void ReadInt64(std::string_view AName, int64_t& AValue);
  virtual void WriteInt64(std::string_view AName, int64_t AValue);
  virtual void ReadCurrency(std::string_view AName, TCurrency& AValue);
  virtual void WriteCurrency(std::string_view AName, TCurrency AValue);

  // Structural operations. Base: nothing.
  virtual void ReadObject(std::string_view AName, TSerializable& ARecord);
  virtual void WriteObject(std::string_view AName, const TSerializable* ARecord);
  // Builds the class named by the value's xsi:type (or ABaseClass) and reads it into ARecord.
  virtual void ReadPolyObject(std::string_view AName, std::unique_ptr<TSerializable>& ARecord,
                              const TSerializableClass& ABaseClass);
  virtual void WritePolyObject(std::string_view AName, const TSerializable* ARecord);
  virtual void WriteEncodedArray(std::string_view AName, const TAbstractList& AList);
  virtual void ReadEncodedArray(std::string_view AName, TAbstractList& AList);
  virtual void ReadList(std::string_view AName, TAbstractList& AList);
  virtual void WriteList(std::string_view AName, const TAbstractList& AList);
  virtual void ReadPolyList(std::string_view AName, TAbstractList& AList);
  virtual void WritePolyList(std::string_view AName, const TAbstractList& AList);
  virtual void ReadStrings(std::string_view AName, TStrings& AList);
  virtual void WriteStrings(std::string_view AName, const TStrings& AList);
  virtual void WriteEncodedStrings(std::string_view AName, const TStrings& AList);
  virtual void ReadEncodedStrings(std::string_view AName, TStrings& AList);
  virtual void ReadNames(TStrings& AList);
  virtual void ReadNamesAndValues(TStrings& AList);
};

// The name used by list items that are written as the text of their own element.
inline constexpr std::string_view cListItemName = "_listitem_";

// Raised for an index outside 0..Count-1: "Index error: <list class>.<operation>(<index>)".
class EListIndexError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

// Base of all typed lists (serialisation/TypedLists.h). Object lists own their items.
class TAbstractList : public TSerializable {
 public:
  // AListClassName is the name in index errors ("_TS_ACLList"); AMemberTypeName is "String",
  // "Integer", "Pointer" or the record class name; AMemberClass is null for scalar lists.
  TAbstractList(std::string AListClassName, std::string AMemberTypeName, const TSerializableClass* AMemberClass);

  const TSerializableClass* MemberClass;
  std::string MemberTypeName;

  std::string ClassName() const override { return fListClassName; }

  // Removes every item (object lists free them: the list owns its items).
  virtual void Clear() = 0;
  // Same as Clear; kept for the owners of list fields.
  void FreeAll() { Clear(); }
  // Appends a new member-class instance (object lists) or an empty/zero value; returns its index.
  virtual int AddNewItem() = 0;
  // Removes the item at AIndex and closes the gap (an object item is freed).
  virtual void Delete(int AIndex) = 0;
  // Item AIndex into/from a serializer: a record writes its fields, a scalar (AName "_listitem_")
  // is the serializer's own text.
  virtual void SerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) const = 0;
  virtual void DeSerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) = 0;
  // Appends item AIndex to the JSON array AArray / reads item AIndex from one array element.
  virtual void SerializeItemJSON(int AIndex, TJSONObject& AArray) const = 0;
  virtual void DeSerializeItemJSON(int AIndex, const TJSONObject& AElement) = 0;
  virtual int GetProperty_Count() const = 0;
  virtual void SetProperty_Count(int ACount) = 0;
  int Count() const { return GetProperty_Count(); }

  // Object lists only (others return null / refuse): the record at AIndex, and appending an
  // already built record (used by polymorphic reads). AddObject returns -1 when the record is not
  // of the member class.
  virtual const TSerializable* ObjectAt(int AIndex) const;
  virtual int AddObject(std::unique_ptr<TSerializable> ARecord);

 protected:
  // Throws EListIndexError unless 0 <= AIndex < Count().
  void CheckIndex(std::string_view AOperation, int AIndex) const;

 private:
  std::string fListClassName;
};

template <class T>
const TSerializableClass& ClassOf() {
  static const TSerializableClass info = [] {
    TSerializableClass result{};
    result.Name = SerializableClassName(typeid(T));
    result.Type = &typeid(T);
    if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
      result.Factory = []() -> std::unique_ptr<TSerializable> { return std::make_unique<T>(); };
    } else {
      result.Factory = nullptr;
    }
    return result;
  }();
  return info;
}
