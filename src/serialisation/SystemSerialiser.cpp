// TSerializable, class references and external names, the typed operations of TSerializer and
// the common part of typed lists.
#include "serialisation/SystemSerialiser.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>

#include "runtime/StringUtils.h"
#include "runtime/TypeName.h"
#include "serialisation/NumberText.h"
#include "serialisation/SystemXML.h"

// Class references and records

std::string SerializableClassName(const std::type_info& AType) { return DemangledTypeName(AType); }

// Returns null when the class reference has no factory, which ClassOf leaves unset for abstract or
// non-default-constructible classes. Every instance that is built gets AutoInitialize before it is
// handed back, so polymorphic reads always receive initialised records.
std::unique_ptr<TSerializable> TSerializableClass::Create() const {
  if (Factory == nullptr) return nullptr;
  std::unique_ptr<TSerializable> result = Factory();
  result->AutoInitialize();
  return result;
}

// By the time this runs, the derived destructors have finished, so the handler sees only the
// TSerializable part of the record, and virtual calls made on it resolve to the base versions.
TSerializable::~TSerializable() {
  if (FOnDestroy) FOnDestroy(*this);
}

// A record class that overrides none of these four writes nothing and leaves its fields untouched
// on reading.
void TSerializable::Serialize(TSerializer&) const {}
void TSerializable::DeSerialize(TSerializer&) {}
void TSerializable::SerializeJSON(TJSONObject&) const {}
void TSerializable::DeSerializeJSON(const TJSONObject&) {}
// For a class whose ClassName is "TS_ACL" this gives "XMLTS_ACL".
std::string TSerializable::TagName() const { return "XML" + ClassName(); }
// typeid of the dereferenced object gives the dynamic type, so a derived record reports its own
// name even when reached through a base reference.
std::string TSerializable::ClassName() const { return DemangledTypeName(typeid(*this)); }

// Registered external names

namespace {

// One registry entry: an external name paired with a class reference that the registry does not
// own.
struct TSerializableRegistration {
  std::string ExternalName;
  const TSerializableClass* Class;
};

// Every function below holds Lock for its whole scan or change of Entries.
struct TRegistry {
  std::mutex Lock;
  std::vector<TSerializableRegistration> Entries;
};

// A function-local static is built on first use, so registrations made while other files' static
// objects are being initialised find a ready registry whatever the initialisation order.
TRegistry& Registry() {
  static TRegistry registry;
  return registry;
}

}  // namespace

// Names are not checked for duplicates. Lookup by name returns the first entry, so a later
// registration under a name already in use is never found.
void RegisterSerializable(std::string_view AExternalName, const TSerializableClass& AClass) {
  TRegistry& registry = Registry();
  std::lock_guard lock(registry.Lock);
  registry.Entries.push_back({std::string(AExternalName), &AClass});
}

// Linear scan in registration order; the first matching name wins. ADefault, which may be null, is
// returned when no entry matches.
const TSerializableClass* FindRegisteredSerializable(std::string_view AExternalName,
                                                     const TSerializableClass* ADefault) {
  TRegistry& registry = Registry();
  std::lock_guard lock(registry.Lock);
  for (const auto& entry : registry.Entries)
    if (entry.ExternalName == AExternalName) return entry.Class;
  return ADefault;
}

// Compares exact type_info, so a subclass of a registered class gets "" unless it is registered
// itself. A class registered under several names yields the first of them.
std::string FindRegisteredExternalName(const TSerializable& ARecord) {
  TRegistry& registry = Registry();
  std::lock_guard lock(registry.Lock);
  for (const auto& entry : registry.Entries)
    if (*entry.Class->Type == typeid(ARecord)) return entry.ExternalName;
  return {};
}

// After this, every polymorphic lookup falls back to its default class and no xsi:type is written.
void UnregisterSerializables() {
  TRegistry& registry = Registry();
  std::lock_guard lock(registry.Lock);
  registry.Entries.clear();
}

// TSerializer: text primitives and structural operations do nothing in the base

void TSerializer::Put(std::string_view) {}
void TSerializer::PutLn(std::string_view) {}
void TSerializer::Flush() {}
void TSerializer::ParseError(std::string_view AMessage) { throw EXMLParseError(FormatXMLParseError(AMessage, 0, {})); }
// A negative Indent counts as 0; Indent 3 gives 12 blanks.
std::string TSerializer::Indentation() const { return std::string(static_cast<size_t>(Indent > 0 ? Indent : 0) * 4, ' '); }
// The base reports every name as absent.
bool TSerializer::ChildExist(std::string_view) { return false; }
// An empty result is what every typed read treats as "leave the field unchanged", so reading
// through the base serializer changes nothing.
std::string TSerializer::ReadString(std::string_view) { return {}; }
void TSerializer::WriteString(std::string_view, std::string_view) {}
void TSerializer::ReadObject(std::string_view, TSerializable&) {}
void TSerializer::WriteObject(std::string_view, const TSerializable*) {}
void TSerializer::ReadPolyObject(std::string_view, std::unique_ptr<TSerializable>&, const TSerializableClass&) {}
void TSerializer::WritePolyObject(std::string_view, const TSerializable*) {}
void TSerializer::WriteEncodedArray(std::string_view, const TAbstractList&) {}
void TSerializer::ReadEncodedArray(std::string_view, TAbstractList&) {}
void TSerializer::ReadList(std::string_view, TAbstractList&) {}
void TSerializer::WriteList(std::string_view, const TAbstractList&) {}
void TSerializer::ReadPolyList(std::string_view, TAbstractList&) {}
void TSerializer::WritePolyList(std::string_view, const TAbstractList&) {}
void TSerializer::ReadStrings(std::string_view, TStrings&) {}
void TSerializer::WriteStrings(std::string_view, const TStrings&) {}
void TSerializer::WriteEncodedStrings(std::string_view, const TStrings&) {}
void TSerializer::ReadEncodedStrings(std::string_view, TStrings&) {}
void TSerializer::ReadNames(TStrings&) {}
void TSerializer::ReadNamesAndValues(TStrings&) {}

// TSerializer: typed operations on top of ReadString / WriteString

std::string TSerializer::DTtoStr(TDateTime AValue, TDateTimeFormat AFormat) {
  // An empty text maps to NilString, which the element serializer's WriteString drops, so a zero
  // date writes no child at all.
  std::string text = DateTimeToXMLText(AValue, AFormat);
  return text.empty() ? NilString : text;
}

// The requested form is ignored: XMLTextToDateTime parses the text whatever form it is in.
TDateTime TSerializer::StrtoDT(std::string_view AText, TDateTimeFormat) { return XMLTextToDateTime(AText); }

void TSerializer::ReadInteger(std::string_view AName, int32_t& AValue) {
  const std::string text = ReadString(AName);
  if (text.empty()) return;
  // "42" gives 42, NilString gives NilInteger, and text that StrToIntDef cannot read gives its
  // default of 0.
  AValue = text == NilString ? NilInteger : StrToIntDef(text, 0);
}

void TSerializer::WriteInteger(std::string_view AName, int32_t AValue) {
  // NilInteger (INT32_MIN) goes out as NilString, so element serializers omit the field instead of
  // writing the number.
  WriteString(AName, AValue == NilInteger ? NilString : std::to_string(AValue));
}

void TSerializer::ReadBoolean(std::string_view AName, TBoolean& AValue) {
  const std::string text = ReadString(AName);
  if (text.empty()) return;
  if (text == NilString)
    AValue = NilBoolean;
  else
    AValue = (text == "true" || text == "1") ? 1 : 0;
}

void TSerializer::WriteBoolean(std::string_view AName, TBoolean AValue) {
  // Any value other than 0 and NilBoolean is written as "true"; for example 2 becomes "true" and
  // reads back as 1.
  WriteString(AName, AValue == NilBoolean ? NilString : (AValue != 0 ? "true" : "false"));
}

void TSerializer::ReadFloat(std::string_view AName, float& AValue) {
  const std::string text = ReadString(AName);
  if (text.empty()) return;
  // The sentinel is compared and produced as a float. -1.17e38 lies inside float range, so the
  // cast keeps it finite.
  AValue = text == NilString ? static_cast<float>(NilReal) : static_cast<float>(TextToDouble(text).value_or(0));
}

void TSerializer::WriteFloat(std::string_view AName, float AValue) {
  WriteString(AName, AValue == static_cast<float>(NilReal) ? NilString : SingleToText(AValue));
}

void TSerializer::ReadDouble(std::string_view AName, double& AValue) {
  const std::string text = ReadString(AName);
  if (text.empty()) return;
  AValue = text == NilString ? NilReal : TextToDouble(text).value_or(0);
}

void TSerializer::WriteDouble(std::string_view AName, double AValue) {
  const std::string text = DoubleToText(AValue);
  // The test compares formatted texts rather than values, so any double whose text equals that of
  // NilReal is written as NilString.
  WriteString(AName, text == DoubleToText(NilReal) ? NilString : text);
}

void TSerializer::ReadDateTime(std::string_view AName, TDateTime& AValue) {
  const std::string text = ReadString(AName);
  // Unlike the other reads, an empty text here sets the field to 0 (NilDateTime) instead of
  // leaving it unchanged. The same holds for ReadDate and ReadTime.
  AValue = text.empty() ? 0 : StrtoDT(text, dtf_datetime);
}
void TSerializer::WriteDateTime(std::string_view AName, TDateTime AValue) {
  WriteString(AName, DTtoStr(AValue, dtf_datetime));
}
void TSerializer::ReadDate(std::string_view AName, TDateTime& AValue) {
  const std::string text = ReadString(AName);
  AValue = text.empty() ? 0 : StrtoDT(text, dtf_date);
}
void TSerializer::WriteDate(std::string_view AName, TDateTime AValue) { WriteString(AName, DTtoStr(AValue, dtf_date)); }
void TSerializer::ReadTime(std::string_view AName, TDateTime& AValue) {
  const std::string text = ReadString(AName);
  AValue = text.empty() ? 0 : StrtoDT(text, dtf_time);
}
void TSerializer::WriteTime(std::string_view AName, TDateTime AValue) { WriteString(AName, DTtoStr(AValue, dtf_time)); }

// With ANames "Red|Green|Blue", the text "Blue" gives 2 and an unknown text such as "Pink" gives
// 0. An empty text leaves AOrdinal unchanged.
void TSerializer::ReadEnum(std::string_view AName, int& AOrdinal, std::string_view ANames) {
  const std::string text = ReadString(AName);
  if (text.empty()) return;
  const std::vector<std::string> names = SplitString(ANames, '|');
  AOrdinal = 0;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) {
      AOrdinal = static_cast<int>(i);
      return;
    }
}

void TSerializer::WriteEnum(std::string_view AName, int AOrdinal, std::string_view ANames) {
  const std::vector<std::string> names = SplitString(ANames, '|');
  if (names.empty()) return;
  // Out-of-range ordinals are clamped rather than refused: with three names, -1 writes "Red" and 5
  // writes "Blue".
  const size_t index = AOrdinal < 0 ? 0 : std::min(static_cast<size_t>(AOrdinal), names.size() - 1);
  WriteString(AName, names[index]);
}

void TSerializer::ReadInt64(std::string_view AName, int64_t& AValue) {
  const std::string text = ReadString(AName);
  if (text.empty()) return;
  // There is no nil sentinel for 64-bit values. Text that TextToInt64 cannot read gives 0.
  AValue = TextToInt64(text).value_or(0);
}

// Every value is written, including zero and negative values; nothing is treated as "not set".
void TSerializer::WriteInt64(std::string_view AName, int64_t AValue) { WriteString(AName, std::to_string(AValue)); }

void TSerializer::ReadCurrency(std::string_view AName, TCurrency& AValue) {
  const std::string text = ReadString(AName);
  if (text.empty()) return;
  // The text is parsed as a plain double with no NilString check; unreadable text gives 0.
  AValue = TextToDouble(text).value_or(0);
}

void TSerializer::WriteCurrency(std::string_view AName, TCurrency AValue) { WriteString(AName, CurrencyToText(AValue)); }

// TAbstractList

TAbstractList::TAbstractList(std::string AListClassName, std::string AMemberTypeName,
                             const TSerializableClass* AMemberClass)
    : MemberClass(AMemberClass), MemberTypeName(std::move(AMemberTypeName)), fListClassName(std::move(AListClassName)) {}

// The base refuses objects: null here and -1 from AddObject. ReadPolyList then falls back to
// AddNewItem and DeSerializeItem.
const TSerializable* TAbstractList::ObjectAt(int) const { return nullptr; }
int TAbstractList::AddObject(std::unique_ptr<TSerializable>) { return -1; }

// Valid indices are 0..Count-1. For the list "_TS_ACLList", the operation "Delete" and index 5 the
// message is "Index error: _TS_ACLList.Delete(5)".
void TAbstractList::CheckIndex(std::string_view AOperation, int AIndex) const {
  if (AIndex >= 0 && AIndex < GetProperty_Count()) return;
  throw EListIndexError("Index error: " + fListClassName + "." + std::string(AOperation) + "(" +
                        std::to_string(AIndex) + ")");
}
