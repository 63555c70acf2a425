/*
 * Checks the JSON helpers. JSONMember and the JSONObjectTo* readers turn a missing member or null
 * into the Nil sentinels. Dates go to and from text. ReadJSONList and CreateJSONList move whole
 * lists element by element, replacing existing contents. Elements of the wrong kind raise
 * EVLDClientException, and CreateJSONObject gives {} for a null pointer.
 */
#include "serialisation/JsonFunctions.h"

#include <gtest/gtest.h>

#include "TestRecords.h"
#include "diagnostics/SystemExceptions.h"

namespace {

// An Integer of -1 marks a case where the integer reading must throw; no case expects -1 as a
// value.
struct TMemberCase {
  const char* Body;  // the object holding member "V" (or not)
  std::string String;
  int32_t Integer;
  TBoolean Boolean;
};

TEST(JsonFunctions, ReadMembersWithSentinelsForMissingValues) {
  // A missing member or null gives all three sentinels. Of the strings, only "1" and "True" read
  // as Boolean 1, so "true" reads 0. Any nonzero number and JSON true read 1. A numeric string
  // converts to an integer, -2.9 truncates to -2, and non-numeric strings throw.
  const TMemberCase cases[] = {
      {R"({})", NilString, NilInteger, NilBoolean},
      {R"({"V":null})", NilString, NilInteger, NilBoolean},
      {R"({"V":""})", "", NilInteger, NilBoolean},
      {R"({"V":"1"})", "1", 1, 1},
      {R"({"V":"True"})", "True", -1, 1},
      {R"({"V":"true"})", "true", -1, 0},
      {R"({"V":"0"})", "0", 0, 0},
      {R"({"V":42})", "42", 42, 1},
      {R"({"V":0})", "0", 0, 0},
      {R"({"V":-2.9})", "-2.9", -2, 1},
      {R"({"V":true})", "true", 1, 1},
      {R"({"V":false})", "false", 0, 0},
  };
  for (const auto& c : cases) {
    const TJSONObject object = TJSONObject::parse(c.Body);
    const TJSONObject* member = JSONMember(object, "V");
    EXPECT_EQ(JSONObjectToString(member), c.String) << c.Body;
    EXPECT_EQ(JSONObjectToBoolean(member), c.Boolean) << c.Body;
    if (c.Integer == -1) {
      EXPECT_THROW(JSONObjectToInteger(member), EVLDClientException) << c.Body;
    } else {
      EXPECT_EQ(JSONObjectToInteger(member), c.Integer) << c.Body;
    }
  }
}

TEST(JsonFunctions, ReadDateTimesFromXMLTexts) {
  // A null pointer and an empty string both give 0, and 0 writes back as "".
  EXPECT_EQ(JSONObjectToDateTime(nullptr), 0);
  const TJSONObject empty = "";
  EXPECT_EQ(JSONObjectToDateTime(&empty), 0);
  const TJSONObject text = "2019-03-05T14:07:09.123Z";
  EXPECT_EQ(DateTimeToJSONString(JSONObjectToDateTime(&text)), "2019-03-05T14:07:09.123Z");
  EXPECT_EQ(DateTimeToJSONString(0), "");
}

TEST(JsonFunctions, ReadListsElementByElement) {
  _TS_TestRightList list;
  // The stale element must not survive: reading replaces the list's contents, so the count is 2,
  // not 3.
  list.AddNew().TrusteeGUID = "stale";
  ReadJSONList(TJSONObject::parse(R"([{"TrusteeGUID":"a","TrusteeType":2},null])"), &list);
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[0]->TrusteeGUID, "a");
  // The ordinal 2 reads as ttGroup.
  EXPECT_EQ(list[0]->TrusteeType, ttGroup);
  EXPECT_EQ(list[0]->AccessRights, 0);      // absent: its initial value, as from XML
  EXPECT_EQ(list[1]->TrusteeGUID, "");      // a null element reads as an empty object
  EXPECT_EQ(CreateJSONList(&list).size(), 2u);
  EXPECT_EQ(CreateJSONList(nullptr), TJSONObject::array());
  // A null list is skipped without an exception.
  ReadJSONList(TJSONObject::array(), nullptr);  // a null list is left alone

  _IntegerList integers;
  // The string "2" reads as the number 2, and null reads as NilInteger, which writes back as
  // -2147483648.
  ReadJSONList(TJSONObject::parse(R"([1,"2",null])"), &integers);
  EXPECT_EQ(integers.Items(), (std::vector<int32_t>{1, 2, NilInteger}));
  EXPECT_EQ(CreateJSONList(&integers).dump(), "[1,2,-2147483648]");

  TStrings strings{"old"};
  // "old" is replaced, not kept in front of the new strings.
  ReadJSONStrings(TJSONObject::parse(R"(["a","b"])"), &strings);
  EXPECT_EQ(strings, (TStrings{"a", "b"}));
  EXPECT_EQ(CreateJSONStrings(&strings).dump(), R"(["a","b"])");
}

TEST(JsonFunctions, RefuseElementsOfTheWrongKind) {
  // An object list refuses a number, a string and a nested array as elements, and it refuses a
  // body that is an object instead of an array. The error code is -1, and the message names the
  // list class.
  const char* cases[] = {R"([1])", R"(["x"])", R"([[]])", R"({})"};
  for (const char* body : cases) {
    _TS_TestObjectList list;
    try {
      ReadJSONList(TJSONObject::parse(body), &list);
      ADD_FAILURE() << body;
    } catch (const EVLDClientException& e) {
      EXPECT_EQ(e.ErrorCode, -1);
      EXPECT_NE(std::string(e.what()).find("_TS_TestObjectList"), std::string::npos) << e.what();
    }
  }
  _StringList strings;
  // A string list refuses an object element.
  EXPECT_THROW(ReadJSONList(TJSONObject::parse(R"([{}])"), &strings), EVLDClientException);
}

TEST(JsonFunctions, CreateObjectGivesAnEmptyObjectForNull) {
  EXPECT_EQ(CreateJSONObject(nullptr).dump(), "{}");
  // A record with no declared fields also writes {}.
  TSerializable plain;
  EXPECT_EQ(CreateJSONObject(&plain).dump(), "{}");
}

}  // namespace
