/*
 * Checks the typed lists of strings, integers, pointers and records, and the generic serializable
 * list. An index error names the list's class, the operation and the bad index. Record lists own
 * their items: Remove and Clear destroy them, while Extract and SetItems hand the old item back to
 * the caller. Each list also reports the type name and class of its members, and a polymorphic add
 * accepts only records of the member class or a class derived from it.
 */
#include "serialisation/TypedLists.h"

#include <gtest/gtest.h>

#include <functional>

#include "TestRecords.h"

namespace {

// Returns the EListIndexError message, or "no error" when the action threw nothing; any other
// exception propagates and fails the test.
std::string IndexErrorOf(const std::function<void()>& AAction) {
  try {
    AAction();
  } catch (const EListIndexError& e) {
    return e.what();
  }
  return "no error";
}

TEST(TypedLists, NameTheListClassAndOperationInIndexErrors) {
  _StringList strings;
  _IntegerList integers;
  _PointerList pointers;
  _TS_TestRightList rights;
  _TSerializableList records;
  // Three records make 0 to 2 valid indices, so 3 and 5 fall past the end.
  for (int i = 0; i < 3; ++i) rights.AddNew();
  strings.Add("a");

  struct TCase {
    std::function<void()> Action;
    const char* Message;
  };
  // An index equal to the count is out of range for SetItems as for GetItems, as strings with one
  // item shows at index 1.
  const TCase cases[] = {
      {[&] { strings.GetItems(-1); }, "Index error: _StringList.GetItems(-1)"},
      {[&] { strings.SetItems(1, "x"); }, "Index error: _StringList.SetItems(1)"},
      {[&] { strings.AddressOf(5); }, "Index error: _StringList.AddressOf(5)"},
      {[&] { strings.Delete(1); }, "Index error: _StringList.Delete(1)"},
      {[&] { integers.GetItems(-1); }, "Index error: _IntegerList.GetItems(-1)"},
      {[&] { pointers.GetItems(0); }, "Index error: _PointerList.GetItems(0)"},
      {[&] { rights.GetItems(5); }, "Index error: _TS_TestRightList.GetItems(5)"},
      {[&] { rights.SetItems(3, nullptr); }, "Index error: _TS_TestRightList.SetItems(3)"},
      {[&] { rights.Delete(-1); }, "Index error: _TS_TestRightList.Delete(-1)"},
      {[&] { records.GetItems(-1); }, "Index error: _TSerializableList.GetItems(-1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(IndexErrorOf(c.Action), c.Message);
}

TEST(TypedLists, KnowTheirMemberClassAndTypeName) {
  const _TS_TestRightList rights;
  EXPECT_EQ(rights.MemberTypeName, "TS_TestRight");
  // MemberClass is the class of the member record; lists of plain values have nullptr.
  EXPECT_EQ(rights.MemberClass, &ClassOf<TS_TestRight>());
  EXPECT_EQ(rights.ClassName(), "_TS_TestRightList");
  EXPECT_EQ(_StringList().MemberTypeName, "String");
  EXPECT_EQ(_IntegerList().MemberTypeName, "Integer");
  EXPECT_EQ(_PointerList().MemberTypeName, "Pointer");
  EXPECT_EQ(_StringList().MemberClass, nullptr);
  // The class name is "_" plus the member type name plus "List", even when the template is named
  // directly.
  EXPECT_EQ(TTypedList<TS_TestObject>().ClassName(), "_TS_TestObjectList");
}

TEST(TypedLists, RecordListsOwnAddExtractAndRemoveItems) {
  _TS_TestObjectList list;
  int destroyed = 0;
  auto make = [&](const char* AGuid) {
    auto item = std::make_unique<TS_TestObject>();
    item->ObjectGUID = AGuid;
    // The destroy hook counts how many items each operation frees.
    item->FOnDestroy = [&](TSerializable&) { ++destroyed; };
    return item;
  };
  EXPECT_EQ(list.Add(make("a")), 0);
  EXPECT_EQ(list.Add(make("b")), 1);
  EXPECT_EQ(list.Add(make("c")), 2);
  const TS_TestObject* b = list.GetItems(1);
  EXPECT_EQ(list.IndexOf(b), 1);

  // Extract moves ownership out of the list without destroying the item.
  std::unique_ptr<TS_TestObject> extracted = list.Extract(0);
  EXPECT_EQ(extracted->ObjectGUID, "a");
  EXPECT_EQ(destroyed, 0);
  EXPECT_EQ(list.Count(), 2);

  // Remove destroys the item and returns its former index; a second call finds nothing and returns
  // -1.
  EXPECT_EQ(list.Remove(b), 0);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(list.Remove(b), -1);

  // SetItems returns the replaced item to the caller instead of destroying it.
  std::unique_ptr<TS_TestObject> old = list.SetItems(0, make("d"));
  EXPECT_EQ(old->ObjectGUID, "c");
  EXPECT_EQ(list.GetItems(0)->ObjectGUID, "d");

  list.Clear();
  EXPECT_EQ(destroyed, 2);  // "d" freed by Clear, "c" still held by old
  EXPECT_EQ(list.Count(), 0);
}

TEST(TypedLists, AddNewItemAndCountCreateEmptyElements) {
  _TS_TestRightList rights;
  const int index = rights.AddNewItem();
  EXPECT_EQ(rights.GetItems(index)->TrusteeType, ttPublic);
  // Growing the count pads with nullptr, unlike AddNewItem, which creates an empty record.
  rights.SetProperty_Count(3);
  EXPECT_EQ(rights.Count(), 3);
  EXPECT_EQ(rights.GetItems(2), nullptr);
  rights.SetProperty_Count(1);
  EXPECT_EQ(rights.Count(), 1);

  _StringList strings;
  strings.Add("X");
  strings.AddNewItem();
  EXPECT_EQ(strings.GetItems(1), "");
  EXPECT_EQ(strings.IndexOf("X"), 0);
  // IndexOf compares strings case-sensitively.
  EXPECT_EQ(strings.IndexOf("x"), -1);
  *strings.AddressOf(1) = "Y";
  EXPECT_EQ(strings[1], "Y");
  strings.Delete(0);
  EXPECT_EQ(strings.GetItems(0), "Y");
}

TEST(TypedLists, RefuseRecordsOfAnotherClassInPolymorphicAdds) {
  _TS_TestObjectList list;
  // TS_TestRight does not derive from TS_TestObject, so it is refused with -1;
  // TS_TestSpecialObject does, and is added at index 0.
  EXPECT_EQ(list.AddObject(std::make_unique<TS_TestRight>()), -1);
  EXPECT_EQ(list.AddObject(std::make_unique<TS_TestSpecialObject>()), 0);
  EXPECT_EQ(list.Count(), 1);
}

}  // namespace
