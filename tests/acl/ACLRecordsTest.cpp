// The ACL records and lists: wire forms, JSON reading of absent members, copying from a row set,
// ownership and index errors.
#include <gtest/gtest.h>

#include "acl/AbstractACLManager.h"
#include "serialisation/JsonFunctions.h"
#include "serialisation/SystemXML.h"

namespace {

// A record set over fixed rows, enough for CopyFromRecordSet.
class TFixedRecordset : public TAnyDBRecordset {
 public:
  // Builds one field per name, and each field reads the value at the same position in AValues, so
  // the names and values are paired by index.
  TFixedRecordset(std::vector<std::string> ANames, std::vector<TDBValue> AValues)
      : TAnyDBRecordset(nullptr, nullptr, ""), fValues(std::move(AValues)) {
    for (size_t i = 0; i < ANames.size(); ++i) fFields.push_back(std::make_unique<TField>(ANames[i], *this, i));
  }
  // The set always shows one active row, and it is never at either end: moving does nothing, so
  // every read sees that same row.
  bool GetProperty_Active() const override { return true; }
  std::string GetProperty_SQL() const override { return {}; }
  void SetProperty_SQL(std::string) override {}
  int32_t RecordCount() override { return 1; }
  int32_t RecordNo() const override { return 1; }
  void Prepare() override {}
  void Open() override {}
  void Close() override {}
  void Execute() override {}
  void First() override {}
  void Last() override {}
  void Next() override {}
  void Prev() override {}
  int32_t MoveBy(int32_t) override { return 0; }
  bool Eof() const override { return false; }
  bool Bof() const override { return false; }

 private:
  // Reads its value through the base class's Recordset, which the constructor points at the owning
  // TFixedRecordset; writes are ignored.
  class TField : public TAnyDBField {
   public:
    TField(std::string AName, TFixedRecordset& ARecordset, size_t AIndex)
        : TAnyDBField(std::move(AName), ARecordset), fIndex(AIndex) {}
    // Returns a copy of the value at this field's index, taken when the row is read.
    TDBValue Value() const override { return static_cast<TFixedRecordset*>(Recordset)->fValues[fIndex]; }
    void SetValue(TDBValue) override {}

   private:
    size_t fIndex;
  };
  std::vector<TDBValue> fValues;
};

// XML writes the trustee type by its name, while JSON writes its number. The expected texts show
// ttGroup as 2 and cReadWrite as 15.
TEST(ACLRecords, TrusteeTypeIsANameInXMLAndAnOrdinalInJSON) {
  TS_ACL acl;
  acl.ObjectGUID = "O";
  acl.ObjectType = "doc";
  acl.TrusteeType = ttGroup;
  acl.TrusteeGUID = "G";
  acl.AccessRights = cReadWrite;
  TXMLElement element("ACL");
  acl.Serialize(element);
  EXPECT_EQ(element.Getproperty_Value(),
            "<ACL>\r\n"
            "    <ObjectGUID>O</ObjectGUID>\r\n"
            "    <ObjectType>doc</ObjectType>\r\n"
            "    <TrusteeType>ttGroup</TrusteeType>\r\n"
            "    <TrusteeGUID>G</TrusteeGUID>\r\n"
            "    <AccessRights>15</AccessRights>\r\n"
            "</ACL>\r\n");
  EXPECT_EQ(CreateJSONObject(&acl).dump(),
            R"({"ObjectGUID":"O","ObjectType":"doc","TrusteeType":2,"TrusteeGUID":"G","AccessRights":15})");

  // A page nests each record's JSON object in the "Records" array, after Done and RecordLocator.
  TS_QueryACLs page;
  page.Done = 1;
  page.RecordLocator = "10";
  page.Records.Add(std::make_unique<TS_ACL>(acl));
  EXPECT_EQ(CreateJSONObject(&page).dump(),
            R"({"Done":1,"RecordLocator":"10","Records":[{"ObjectGUID":"O","ObjectType":"doc","TrusteeType":2,)"
            R"("TrusteeGUID":"G","AccessRights":15}]})");
  TS_ACLCheckRightsResult result;
  result.ObjectGUID = "O";
  result.AccessGranted = 1;
  EXPECT_EQ(CreateJSONObject(&result).dump(), R"({"ObjectGUID":"O","AccessGranted":1})");
  // An empty ObjectTypes list is still written, as an empty array.
  TS_ACLFilter filter;
  filter.ObjectGUIDs = {"a", "b"};
  EXPECT_EQ(CreateJSONObject(&filter).dump(), R"({"ObjectGUIDs":["a","b"],"ObjectTypes":[]})");
}

// JSON reading sets only the members present. An absent TrusteeType keeps the value it had before,
// and an absent AccessRights reads as NilInteger.
TEST(ACLRecords, JSONReadingKeepsAnAbsentTrusteeTypeAndMarksAbsentRights) {
  TS_ACLRight right;
  right.TrusteeType = ttUser;
  ReadJSONObject(TJSONObject::parse(R"({"TrusteeGUID":"U"})"), &right);
  EXPECT_EQ(right.TrusteeType, ttUser);  // taken only when present
  EXPECT_EQ(right.TrusteeGUID, "U");
  EXPECT_EQ(right.AccessRights, NilInteger);

  // Nested objects are read into the matching members, and the ordinal 4 reads back as ttOwner.
  TS_ACLObjectRight item;
  ReadJSONObject(TJSONObject::parse(R"({"ACLObject":{"ObjectGUID":"O","ObjectType":"t"},)"
                                    R"("ACLRight":{"TrusteeType":4,"TrusteeGUID":"W","AccessRights":3}})"),
                 &item);
  EXPECT_EQ(item.ACLObject.ObjectGUID, "O");
  EXPECT_EQ(item.ACLRight.TrusteeType, ttOwner);
  EXPECT_EQ(item.ACLRight.AccessRights, 3);
}

TEST(ACLRecords, CopyFromRecordSetReadsTheFiveColumnsByName) {
  // Extra columns are ignored, and "OBJECTGUID" still matches ObjectGUID, so columns are looked up
  // by name regardless of letter case and position.
  TFixedRecordset row({"RowNumber", "OBJECTGUID", "ObjectType", "TrusteeType", "TrusteeGUID", "AccessRights", "LastModifiedAt"},
                      {TDBValue(int32_t(7)), TDBValue("O"), TDBValue("doc"), TDBValue(int32_t(5)), TDBValue("C"),
                       TDBValue(int32_t(9)), TDBValue()});
  TS_ACL acl;
  acl.CopyFromRecordSet(row);
  EXPECT_EQ(acl.ObjectGUID, "O");
  EXPECT_EQ(acl.ObjectType, "doc");
  EXPECT_EQ(acl.TrusteeType, ttCollaborator);
  EXPECT_EQ(acl.TrusteeGUID, "C");
  EXPECT_EQ(acl.AccessRights, 9);

  // With no TrusteeGUID column, the copy fails with an EDatabaseError that quotes the missing
  // name.
  TFixedRecordset lacking({"ObjectGUID", "ObjectType", "TrusteeType", "AccessRights"},
                          {TDBValue("O"), TDBValue("doc"), TDBValue(int32_t(1)), TDBValue(int32_t(1))});
  try {
    acl.CopyFromRecordSet(lacking);
    FAIL() << "no error";
  } catch (const EDatabaseError& e) {
    EXPECT_STREQ(e.what(), "Field not found : \"TrusteeGUID\"");
  }
}

// Asking for index 5 of three items raises an error that names the list class, the method and the
// index.
TEST(ACLRecords, ListsNameTheirClassInIndexErrors) {
  _TS_ACLObjectRightList list;
  for (int i = 0; i < 3; ++i) list.AddNew();
  try {
    list.GetItems(5);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Index error: _TS_ACLObjectRightList.GetItems(5)");
  }
  // Each list type starts with no items.
  EXPECT_EQ(_TS_ACLList().Count(), 0);
  EXPECT_EQ(_TS_ACLRightList().Count(), 0);
  EXPECT_EQ(_TS_ACLObjectList().Count(), 0);
  EXPECT_EQ(_TS_ACLCheckRightsResultList().Count(), 0);
}

// The limit counts characters, not bytes. 300 'a' become 256, while 300 two-byte ü characters keep
// 512 bytes, which is 256 characters, so no character is cut in half.
TEST(ACLRecords, ContextTextKeepsTheFirst256Characters) {
  EXPECT_EQ(ContextText(std::string(300, 'a')), std::string(256, 'a'));
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 300; ++i) s += "\xC3\xBC";  // ü
    return s;
  }();
  EXPECT_EQ(ContextText(umlauts), umlauts.substr(0, 512));
  EXPECT_EQ(ContextText("short"), "short");
}

}  // namespace
