// Typed lists: the owning record lists and the scalar lists.
#include "serialisation/TypedLists.h"

#include <stdexcept>

#include "serialisation/JsonFunctions.h"

// TObjectListBase

TObjectListBase::TObjectListBase(std::string AListClassName, const TSerializableClass& AMemberClass)
    : TAbstractList(std::move(AListClassName), AMemberClass.Name, &AMemberClass) {}

// The vector holds unique_ptrs, so clearing it frees every record the list owns.
void TObjectListBase::Clear() { fItems.clear(); }

int TObjectListBase::AddNewItem() {
  // Create builds a fresh instance of the member class; a null result throws. Otherwise the new
  // item is appended and its index (the former count, e.g. 3 for a list of 3) is returned.
  std::unique_ptr<TSerializable> item = MemberClass->Create();
  if (!item) throw std::logic_error(ClassName() + ": cannot create an item of class " + MemberTypeName);
  return AppendObject(std::move(item));
}

void TObjectListBase::Delete(int AIndex) {
  // Erasing frees the record and shifts later items down, so every index after AIndex drops by
  // one.
  CheckIndex("Delete", AIndex);
  fItems.erase(fItems.begin() + AIndex);
}

void TObjectListBase::SerializeItem(std::string_view, int AIndex, TSerializer& ASerializer) const {
  // A null slot left by growing the count writes nothing; "GetItems" is the operation named in
  // index errors.
  if (const TSerializable* item = GetObject("GetItems", AIndex)) item->Serialize(ASerializer);
}

void TObjectListBase::DeSerializeItem(std::string_view, int AIndex, TSerializer& ASerializer) {
  if (TSerializable* item = GetObject("GetItems", AIndex)) item->DeSerialize(ASerializer);
}

void TObjectListBase::SerializeItemJSON(int AIndex, TJSONObject& AArray) const {
  if (const TSerializable* item = GetObject("GetItems", AIndex)) AArray.push_back(CreateJSONObject(item));
}

void TObjectListBase::DeSerializeItemJSON(int AIndex, const TJSONObject& AElement) {
  TSerializable* item = GetObject("GetItems", AIndex);
  // A JSON null resets an existing item from an empty object; a null slot stays null.
  if (AElement.is_null()) {
    if (item) item->DeSerializeJSON(TJSONObject::object());
    return;
  }
  // The type check runs even when the slot is null, so a non-object element always raises, naming
  // it as "<list class>[<index>]".
  if (!AElement.is_object()) RaiseJSONInvalidType(ClassName() + "[" + std::to_string(AIndex) + "]", "object");
  if (item) item->DeSerializeJSON(AElement);
}

// A negative count clamps to zero, so SetProperty_Count(-5) empties the list.
void TObjectListBase::SetProperty_Count(int ACount) { fItems.resize(ACount < 0 ? 0 : static_cast<size_t>(ACount)); }

const TSerializable* TObjectListBase::ObjectAt(int AIndex) const { return GetObject("GetItems", AIndex); }

int TObjectListBase::AddObject(std::unique_ptr<TSerializable> ARecord) {
  // The record is taken by value, so a null or refused record is freed on return and the caller
  // sees -1.
  if (!ARecord || !Accepts(*ARecord)) return -1;
  return AppendObject(std::move(ARecord));
}

// Const, yet it hands out a mutable pointer, so const and non-const callers share one index check.
TSerializable* TObjectListBase::GetObject(std::string_view AOperation, int AIndex) const {
  CheckIndex(AOperation, AIndex);
  return fItems[static_cast<size_t>(AIndex)].get();
}

// No Accepts check here: callers pass only member-class records (TTypedList::Add takes
// unique_ptr<T>, AddNewItem uses MemberClass).
int TObjectListBase::AppendObject(std::unique_ptr<TSerializable> ARecord) {
  fItems.push_back(std::move(ARecord));
  return static_cast<int>(fItems.size()) - 1;
}

std::unique_ptr<TSerializable> TObjectListBase::ReplaceObject(int AIndex, std::unique_ptr<TSerializable> ARecord) {
  CheckIndex("SetItems", AIndex);
  // The swap puts the new record in the slot and the former one in ARecord, handing its ownership
  // to the caller; a null ARecord leaves a null slot.
  std::swap(fItems[static_cast<size_t>(AIndex)], ARecord);
  return ARecord;
}

std::unique_ptr<TSerializable> TObjectListBase::ExtractObject(int AIndex) {
  CheckIndex("Extract", AIndex);
  // The item is moved out first so that the erase removes an empty slot instead of freeing it.
  std::unique_ptr<TSerializable> item = std::move(fItems[static_cast<size_t>(AIndex)]);
  fItems.erase(fItems.begin() + AIndex);
  return item;
}

// Compares identity, not content; a null ARecord finds the first null slot.
int TObjectListBase::IndexOfObject(const TSerializable* ARecord) const {
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i].get() == ARecord) return static_cast<int>(i);
  return -1;
}

// Scalar lists

namespace {

// A scalar list element may be a JSON scalar or null; arrays and objects are refused.
void CheckScalarElement(const TAbstractList& AList, int AIndex, const TJSONObject& AElement) {
  // Arrays and objects are refused; null, strings, numbers and booleans pass.
  if (AElement.is_structured())
    RaiseJSONInvalidType(AList.ClassName() + "[" + std::to_string(AIndex) + "]", "scalar value");
}

}  // namespace

// A null member class makes the text serializer write and read these items through SerializeItem
// and DeSerializeItem instead of as objects.
_StringList::_StringList() : TValueList<std::string>("_StringList", "String", nullptr) {}

int _StringList::IndexOf(std::string_view AValue) const {
  // Byte-wise comparison of the whole string.
  for (size_t i = 0; i < fItems.size(); ++i)
    if (fItems[i] == AValue) return static_cast<int>(i);
  return -1;
}

void _StringList::SerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) const {
  // Each string becomes its own element named AName.
  ASerializer.WriteString(AName, GetItems(AIndex));
}

void _StringList::DeSerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) {
  SetItems(AIndex, ASerializer.ReadString(AName));
}

void _StringList::SerializeItemJSON(int AIndex, TJSONObject& AArray) const { AArray.push_back(GetItems(AIndex)); }

void _StringList::DeSerializeItemJSON(int AIndex, const TJSONObject& AElement) {
  CheckScalarElement(*this, AIndex, AElement);
  SetItems(AIndex, JSONValueToString(AElement));
}

_IntegerList::_IntegerList() : TValueList<int32_t>("_IntegerList", "Integer", nullptr) {}

void _IntegerList::SerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) const {
  ASerializer.WriteInteger(AName, GetItems(AIndex));
}

void _IntegerList::DeSerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) {
  // ReadInteger fills a reference, so the slot's current value is read first and written back
  // afterwards.
  int32_t value = GetItems(AIndex);
  ASerializer.ReadInteger(AName, value);
  SetItems(AIndex, value);
}

void _IntegerList::SerializeItemJSON(int AIndex, TJSONObject& AArray) const { AArray.push_back(GetItems(AIndex)); }

void _IntegerList::DeSerializeItemJSON(int AIndex, const TJSONObject& AElement) {
  CheckScalarElement(*this, AIndex, AElement);
  SetItems(AIndex, JSONValueToInteger(AElement));
}

_PointerList::_PointerList() : TValueList<void*>("_PointerList", "Pointer", nullptr) {}
