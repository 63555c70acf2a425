// Typed lists: the string, integer and pointer lists, the owning record lists (one class per
// record type, declared in one line with TESSARIN_DECLARE_LIST) and the bare _TSerializableList.
//
// Record lists own their items (unique_ptr): Clear, Delete and destruction free them; Extract
// hands an item out. A list that only borrows records is a std::vector<T*> (or a _PointerList).
// Index errors read "Index error: <list class>.<operation>(<index>)".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "serialisation/SystemSerialiser.h"

// Common part of every record list (non-template, so each record list costs only its casts).
class TObjectListBase : public TAbstractList {
 public:
  TObjectListBase(std::string AListClassName, const TSerializableClass& AMemberClass);

  void Clear() override;
  int AddNewItem() override;
  void Delete(int AIndex) override;
  void SerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) const override;
  void DeSerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) override;
  void SerializeItemJSON(int AIndex, TJSONObject& AArray) const override;
  // The element must be a JSON object or null (an invalid-type error otherwise).
  void DeSerializeItemJSON(int AIndex, const TJSONObject& AElement) override;
  int GetProperty_Count() const override { return static_cast<int>(fItems.size()); }
  // Growing adds empty (null) slots; shrinking frees the items cut off.
  void SetProperty_Count(int ACount) override;
  const TSerializable* ObjectAt(int AIndex) const override;
  int AddObject(std::unique_ptr<TSerializable> ARecord) override;

 protected:
  TSerializable* GetObject(std::string_view AOperation, int AIndex) const;
  int AppendObject(std::unique_ptr<TSerializable> ARecord);
  std::unique_ptr<TSerializable> ReplaceObject(int AIndex, std::unique_ptr<TSerializable> ARecord);
  std::unique_ptr<TSerializable> ExtractObject(int AIndex);
  int IndexOfObject(const TSerializable* ARecord) const;
  // Whether ARecord may be held by this list (is a member-class instance).
  virtual bool Accepts(const TSerializable& ARecord) const = 0;

 private:
  std::vector<std::unique_ptr<TSerializable>> fItems;
};

// The list of records of class T. Prefer the named form TESSARIN_DECLARE_LIST(T) (class _TList).
template <class T>
class TTypedList : public TObjectListBase {
 public:
  using TItem = T;  // the item type, as field declarations see it
  explicit TTypedList(std::string AListClassName = "_" + ClassOf<T>().Name + "List")
      : TObjectListBase(std::move(AListClassName), ClassOf<T>()) {}

  // The item at AIndex (borrowed; may be null after SetProperty_Count grew the list).
  T* GetItems(int AIndex) const { return static_cast<T*>(GetObject("GetItems", AIndex)); }
  T* operator[](int AIndex) const { return GetItems(AIndex); }
  // Appends and returns the new index.
  int Add(std::unique_ptr<T> AItem) { return AppendObject(std::move(AItem)); }
  // Appends a new T and returns it.
  T& AddNew() { return *GetItems(AddNewItem()); }
  // Replaces the item at AIndex and returns the former one.
  std::unique_ptr<T> SetItems(int AIndex, std::unique_ptr<T> AItem) {
    return std::unique_ptr<T>(static_cast<T*>(ReplaceObject(AIndex, std::move(AItem)).release()));
  }
  // Removes the item at AIndex from the list without freeing it.
  std::unique_ptr<T> Extract(int AIndex) {
    return std::unique_ptr<T>(static_cast<T*>(ExtractObject(AIndex).release()));
  }
  // First index holding exactly AItem, or -1.
  int IndexOf(const T* AItem) const { return IndexOfObject(AItem); }
  // Frees AItem if the list holds it; returns its former index or -1.
  int Remove(const T* AItem) {
    const int index = IndexOf(AItem);
    if (index >= 0) Delete(index);
    return index;
  }

 protected:
  bool Accepts(const TSerializable& ARecord) const override {
    if constexpr (std::is_same_v<T, TSerializable>)
      return true;
    else
      return dynamic_cast<const T*>(&ARecord) != nullptr;
  }
};

// Declares the list class _<Record>List for a record class in one line, for example
// TESSARIN_DECLARE_LIST(TS_ACL) declares class _TS_ACLList. The record class must be complete.
#define TESSARIN_DECLARE_LIST(TRecordClass)                                           \
  class _##TRecordClass##List : public TTypedList<TRecordClass> {                     \
   public:                                                                            \
    _##TRecordClass##List() : TTypedList<TRecordClass>("_" #TRecordClass "List") {} \
  }

// Any record; only GetItems and Add are meant to be used.
class _TSerializableList : public TTypedList<TSerializable> {
 public:
  _TSerializableList() : TTypedList<TSerializable>("_TSerializableList") {}
};

// Scalar lists: values kept in a vector; items serialise as the text of their own element and as
// JSON strings (string list) or numbers (integer list).
template <class V>
class TValueList : public TAbstractList {
 public:
  using TItem = V;  // the item type, as field declarations see it
  using TAbstractList::TAbstractList;

  void Clear() override { fItems.clear(); }
  int AddNewItem() override { return Add(V{}); }
  void Delete(int AIndex) override {
    CheckIndex("Delete", AIndex);
    fItems.erase(fItems.begin() + AIndex);
  }
  int GetProperty_Count() const override { return static_cast<int>(fItems.size()); }
  void SetProperty_Count(int ACount) override { fItems.resize(ACount < 0 ? 0 : static_cast<size_t>(ACount)); }

  const V& GetItems(int AIndex) const {
    CheckIndex("GetItems", AIndex);
    return fItems[AIndex];
  }
  const V& operator[](int AIndex) const { return GetItems(AIndex); }
  void SetItems(int AIndex, V AValue) {
    CheckIndex("SetItems", AIndex);
    fItems[AIndex] = std::move(AValue);
  }
  V* AddressOf(int AIndex) {
    CheckIndex("AddressOf", AIndex);
    return &fItems[AIndex];
  }
  int Add(V AValue) {
    fItems.push_back(std::move(AValue));
    return static_cast<int>(fItems.size()) - 1;
  }
  const std::vector<V>& Items() const { return fItems; }

 protected:
  std::vector<V> fItems;
};

class _StringList : public TValueList<std::string> {
 public:
  _StringList();
  // First index of an exactly (case-sensitively) equal string, or -1.
  int IndexOf(std::string_view AValue) const;
  void SerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) const override;
  void DeSerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) override;
  void SerializeItemJSON(int AIndex, TJSONObject& AArray) const override;
  void DeSerializeItemJSON(int AIndex, const TJSONObject& AElement) override;
};

class _IntegerList : public TValueList<int32_t> {
 public:
  _IntegerList();
  void SerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) const override;
  void DeSerializeItem(std::string_view AName, int AIndex, TSerializer& ASerializer) override;
  void SerializeItemJSON(int AIndex, TJSONObject& AArray) const override;
  void DeSerializeItemJSON(int AIndex, const TJSONObject& AElement) override;
};

// Untyped borrowed pointers; never serialised.
class _PointerList : public TValueList<void*> {
 public:
  _PointerList();
  void SerializeItem(std::string_view, int, TSerializer&) const override {}
  void DeSerializeItem(std::string_view, int, TSerializer&) override {}
  void SerializeItemJSON(int, TJSONObject&) const override {}
  void DeSerializeItemJSON(int, const TJSONObject&) override {}
};
