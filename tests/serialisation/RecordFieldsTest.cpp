// Records declared through field tables: XML and JSON forms of every encoding, round trips,
// sentinels and inheritance.
#include "serialisation/RecordFields.h"

#include <gtest/gtest.h>

#include "TestRecords.h"
#include "diagnostics/SystemExceptions.h"
#include "serialisation/JsonFunctions.h"
#include "serialisation/SystemXML.h"

namespace {

// Builds a TDateTime from calendar parts, at midnight unless a time is given.
TDateTime At(int AYear, int AMonth, int ADay, int AHour = 0, int AMinute = 0, int ASecond = 0, int AMillisecond = 0) {
  return EncodeDateTime({AYear, AMonth, ADay, AHour, AMinute, ASecond, AMillisecond});
}

// Every field is given a value other than its initial one, so a round trip that drops or misreads
// any field fails. Text carries XML-special characters. Big is 2^53+1, which a double cannot hold
// exactly, so it checks that the integer is not passed through floating point. Shape holds the
// derived TS_TestSpecialObject to exercise the written type.
void Fill(TS_TestAll& ARecord) {
  ARecord.Text = "a&b<c>";
  ARecord.Number = -17;
  ARecord.Flag = 1;
  ARecord.Kind = ttGroup;
  ARecord.Stamp = At(2019, 3, 5, 14, 7, 9, 123);
  ARecord.Day = At(2020, 2, 29);
  ARecord.Clock = At(1899, 12, 30, 8, 15, 0, 250);
  ARecord.Ratio = 0.25f;
  ARecord.Measure = 3.125;
  ARecord.Big = 9007199254740993LL;
  ARecord.Price = 19.99;
  ARecord.Nested.ObjectGUID = "N1";
  ARecord.Nested.ObjectType = "doc";
  for (int i = 0; i < 2; ++i) {
    // AddNew appends an element and returns it for filling. The two rights differ in type, GUID
    // and rights (15 and 14).
    TS_TestRight& right = ARecord.Records.AddNew();
    right.TrusteeType = i == 0 ? ttUser : ttCollaborator;
    right.TrusteeGUID = "T" + std::to_string(i);
    right.AccessRights = 15 - i;
  }
  ARecord.Flat.AddNew().ObjectGUID = "F1";
  ARecord.Flat.AddNew().ObjectGUID = "F2";
  ARecord.Names.Add("n1");
  ARecord.Names.Add("n2");
  // Tags and Labels are plain string vectors, yet the expected XML writes Tags as repeated
  // elements and Labels inside item elements, because each field's encoding is declared
  // separately.
  ARecord.Tags = {"x", "y"};
  ARecord.Labels = {"l1"};
  auto special = std::make_unique<TS_TestSpecialObject>();
  special->ObjectGUID = "S";
  special->Level = 3;
  ARecord.Shape = std::move(special);
}

// Compares field by field, with the dates compared as doubles. The count assertions stop the test
// before an index goes out of range. Only Shape's GUID is compared here; its derived type is
// checked by the caller.
void ExpectSame(const TS_TestAll& ALeft, const TS_TestAll& ARight) {
  EXPECT_EQ(ALeft.Text, ARight.Text);
  EXPECT_EQ(ALeft.Number, ARight.Number);
  EXPECT_EQ(ALeft.Flag, ARight.Flag);
  EXPECT_EQ(ALeft.Kind, ARight.Kind);
  EXPECT_DOUBLE_EQ(ALeft.Stamp, ARight.Stamp);
  EXPECT_DOUBLE_EQ(ALeft.Day, ARight.Day);
  EXPECT_DOUBLE_EQ(ALeft.Clock, ARight.Clock);
  EXPECT_EQ(ALeft.Ratio, ARight.Ratio);
  EXPECT_EQ(ALeft.Measure, ARight.Measure);
  EXPECT_EQ(ALeft.Big, ARight.Big);
  EXPECT_EQ(ALeft.Price, ARight.Price);
  EXPECT_EQ(ALeft.Nested.ObjectGUID, ARight.Nested.ObjectGUID);
  EXPECT_EQ(ALeft.Nested.ObjectType, ARight.Nested.ObjectType);
  ASSERT_EQ(ALeft.Records.Count(), ARight.Records.Count());
  for (int i = 0; i < ALeft.Records.Count(); ++i) {
    EXPECT_EQ(ALeft.Records[i]->TrusteeType, ARight.Records[i]->TrusteeType);
    EXPECT_EQ(ALeft.Records[i]->TrusteeGUID, ARight.Records[i]->TrusteeGUID);
    EXPECT_EQ(ALeft.Records[i]->AccessRights, ARight.Records[i]->AccessRights);
  }
  ASSERT_EQ(ALeft.Flat.Count(), ARight.Flat.Count());
  for (int i = 0; i < ALeft.Flat.Count(); ++i) EXPECT_EQ(ALeft.Flat[i]->ObjectGUID, ARight.Flat[i]->ObjectGUID);
  EXPECT_EQ(ALeft.Names.Items(), ARight.Names.Items());
  EXPECT_EQ(ALeft.Tags, ARight.Tags);
  EXPECT_EQ(ALeft.Labels, ARight.Labels);
  ASSERT_EQ(ALeft.Shape == nullptr, ARight.Shape == nullptr);
  if (ALeft.Shape) {
    EXPECT_EQ(ALeft.Shape->ObjectGUID, ARight.Shape->ObjectGUID);
  }
}

TEST(RecordFields, WriteEveryEncodingAsXMLText) {
  // The test types are registered before the XML tests run, since Shape is written with
  // xsi:type="special" for its derived record.
  RegisterTestSerializables();
  TS_TestAll record;
  Fill(record);
  TXMLElement element("R");
  record.Serialize(element);
  // Lines end in CRLF and indent by four blanks. "&", "<" and ">" are escaped, Flag is written as
  // true, and enumerations are written by name. Each date field is written in its own form. Flat
  // and Tags repeat their element once per item with no wrapper, while Records, Names and Labels
  // wrap items in item elements. An empty string is written as a self-closing element.
  const std::string expected =
      "<R>\r\n"
      "    <Text>a&amp;b&lt;c&gt;</Text>\r\n"
      "    <Number>-17</Number>\r\n"
      "    <Flag>true</Flag>\r\n"
      "    <Kind>ttGroup</Kind>\r\n"
      "    <Stamp>2019-03-05T14:07:09.123Z</Stamp>\r\n"
      "    <Day>2020-02-29T</Day>\r\n"
      "    <Clock>08:15:00.250Z</Clock>\r\n"
      "    <Ratio>0.25</Ratio>\r\n"
      "    <Measure>3.125</Measure>\r\n"
      "    <Big>9007199254740993</Big>\r\n"
      "    <Price>19.99</Price>\r\n"
      "    <Nested>\r\n"
      "        <ObjectGUID>N1</ObjectGUID>\r\n"
      "        <ObjectType>doc</ObjectType>\r\n"
      "    </Nested>\r\n"
      "    <Records>\r\n"
      "        <item>\r\n"
      "            <TrusteeType>ttUser</TrusteeType>\r\n"
      "            <TrusteeGUID>T0</TrusteeGUID>\r\n"
      "            <AccessRights>15</AccessRights>\r\n"
      "        </item>\r\n"
      "        <item>\r\n"
      "            <TrusteeType>ttCollaborator</TrusteeType>\r\n"
      "            <TrusteeGUID>T1</TrusteeGUID>\r\n"
      "            <AccessRights>14</AccessRights>\r\n"
      "        </item>\r\n"
      "    </Records>\r\n"
      "    <Flat>\r\n"
      "        <ObjectGUID>F1</ObjectGUID>\r\n"
      "        <ObjectType />\r\n"
      "    </Flat>\r\n"
      "    <Flat>\r\n"
      "        <ObjectGUID>F2</ObjectGUID>\r\n"
      "        <ObjectType />\r\n"
      "    </Flat>\r\n"
      "    <Names>\r\n"
      "        <item>n1</item>\r\n"
      "        <item>n2</item>\r\n"
      "    </Names>\r\n"
      "    <Tags>x</Tags>\r\n"
      "    <Tags>y</Tags>\r\n"
      "    <Labels>\r\n"
      "        <item>l1</item>\r\n"
      "    </Labels>\r\n"
      "    <Shape xsi:type=\"special\">\r\n"
      "        <ObjectGUID>S</ObjectGUID>\r\n"
      "        <ObjectType />\r\n"
      "        <Level>3</Level>\r\n"
      "    </Shape>\r\n"
      "</R>\r\n";
  EXPECT_EQ(element.Getproperty_Value(), expected);
}

TEST(RecordFields, RoundTripEveryEncodingThroughXMLText) {
  RegisterTestSerializables();
  TS_TestAll original;
  Fill(original);
  TXMLElement written("R");
  original.Serialize(written);

  TXMLElement parsed;
  // The record is read back from parsed text rather than from the written tree, so the text form
  // itself round-trips.
  parsed.Setproperty_Value(written.Getproperty_Value());
  TS_TestAll copy;
  copy.DeSerialize(parsed);
  ExpectSame(original, copy);
  // The derived type is restored from xsi:type, and its own field Level keeps its value.
  ASSERT_NE(dynamic_cast<TS_TestSpecialObject*>(copy.Shape.get()), nullptr);
  EXPECT_EQ(static_cast<TS_TestSpecialObject&>(*copy.Shape).Level, 3);
}

TEST(RecordFields, WriteEveryEncodingAsJSONInDeclarationOrder) {
  TS_TestAll record;
  Fill(record);
  record.Text = "plain";
  // JSON keeps declaration order. Flag is written as 1 and enumerations by ordinal (ttUser 1,
  // ttGroup 2, ttCollaborator 5). Big is written as an exact integer. Every list is an array,
  // including Flat and Tags. Shape includes its derived field Level but carries no type marker.
  const std::string expected =
      R"({"Text":"plain","Number":-17,"Flag":1,"Kind":2,"Stamp":"2019-03-05T14:07:09.123Z",)"
      R"("Day":"2020-02-29T","Clock":"08:15:00.250Z","Ratio":0.25,"Measure":3.125,"Big":9007199254740993,)"
      R"("Price":19.99,"Nested":{"ObjectGUID":"N1","ObjectType":"doc"},)"
      R"("Records":[{"TrusteeType":1,"TrusteeGUID":"T0","AccessRights":15},)"
      R"({"TrusteeType":5,"TrusteeGUID":"T1","AccessRights":14}],)"
      R"("Flat":[{"ObjectGUID":"F1","ObjectType":""},{"ObjectGUID":"F2","ObjectType":""}],)"
      R"("Names":["n1","n2"],"Tags":["x","y"],"Labels":["l1"],"Shape":{"ObjectGUID":"S","ObjectType":"","Level":3}})";
  EXPECT_EQ(CreateJSONObject(&record).dump(), expected);
}

TEST(RecordFields, RoundTripEveryEncodingThroughJSONText) {
  TS_TestAll original;
  Fill(original);
  // Dumping and parsing the text back checks the text form, not just the in-memory object.
  const TJSONObject parsed = TJSONObject::parse(CreateJSONObject(&original).dump());
  TS_TestAll copy;
  ReadJSONObject(parsed, &copy);
  ExpectSame(original, copy);
}

TEST(RecordFields, SentinelsAreLeftOutOfXMLAndWrittenAsTheyAreInJSON) {
  TS_TestAll record;
  // Fields set to sentinels are left out of XML. So are the three date fields, which keep their
  // initial 0.
  record.Text = NilString;
  record.Number = NilInteger;
  record.Flag = NilBoolean;
  record.Ratio = static_cast<float>(NilReal);
  record.Measure = NilReal;
  TXMLElement element("R");
  record.Serialize(element);
  for (const char* name : {"Text", "Number", "Flag", "Ratio", "Measure", "Stamp", "Day", "Clock"})
    EXPECT_EQ(element.GetProperty_Children(name), nullptr) << name;
  // An encoded array with no items still writes its element.
  ASSERT_NE(element.GetProperty_Children("Records"), nullptr);
  // The Records element exists but has no children.
  EXPECT_EQ(element.GetProperty_Children("Records")->ChildCount(), 0);

  const TJSONObject json = CreateJSONObject(&record);
  // JSON writes the sentinel values unchanged: -2147483648, 255, the real sentinel and "" for an
  // unset date.
  EXPECT_EQ(json["Text"].get<std::string>(), NilString);
  EXPECT_EQ(json["Number"].get<int64_t>(), -2147483648LL);
  EXPECT_EQ(json["Flag"].get<int>(), 255);
  EXPECT_EQ(json["Stamp"].get<std::string>(), "");
  EXPECT_DOUBLE_EQ(json["Measure"].get<double>(), -1.17e38);
}

// Absent members read as missing XML elements do (texts empty, numbers and enumerations
// unchanged); Booleans and reals still read as not set.
TEST(RecordFields, MissingJSONMembersReadAsMissingXMLElementsDo) {
  TS_TestAll record;
  record.Text = "old";
  record.Number = 5;
  record.Kind = ttOwner;
  record.Big = 6;
  record.Stamp = 7;
  record.Nested.ObjectGUID = "keep";
  record.Tags = {"keep"};
  // Reading an empty object touches only the fields that read absent members as missing.
  ReadJSONObject(TJSONObject::object(), &record);
  EXPECT_EQ(record.Text, "");
  EXPECT_EQ(record.Number, 5);
  EXPECT_EQ(record.Flag, NilBoolean);
  EXPECT_EQ(record.Measure, NilReal);
  EXPECT_EQ(record.Stamp, 0);
  EXPECT_EQ(record.Kind, ttOwner);  // enumerations only when present
  EXPECT_EQ(record.Big, 6);
  EXPECT_EQ(record.Nested.ObjectGUID, "keep");  // nested records and lists only when present
  EXPECT_EQ(record.Tags, TStrings{"keep"});
}

TEST(RecordFields, MissingXMLElementsGiveEmptyStringsAndKeepOtherFields) {
  TS_TestRight right;
  right.TrusteeType = ttGroup;
  right.TrusteeGUID = "old";
  right.AccessRights = 9;
  TXMLElement empty("R");
  // From an element with no children, the string field becomes "", while the enumeration and the
  // number keep their earlier values.
  right.DeSerialize(empty);
  EXPECT_EQ(right.TrusteeType, ttGroup);
  EXPECT_EQ(right.TrusteeGUID, "");
  EXPECT_EQ(right.AccessRights, 9);
}

TEST(RecordFields, EnumerationOrdinalOneIsItsNameInXMLAndItsNumberInJSON) {
  TS_TestRight right;
  right.TrusteeType = ttUser;
  right.AccessRights = 1;
  TXMLElement element("R");
  right.Serialize(element);
  // The same value is written as the name "ttUser" in XML and as the number 1 in JSON.
  EXPECT_EQ(element.GetProperty_ChildData("TrusteeType"), "ttUser");
  EXPECT_EQ(CreateJSONObject(&right)["TrusteeType"], 1);

  // A name or ordinal that is no member (names compare case-sensitively) is refused, never read
  // as some member; the field keeps its value.
  for (const char* text : {"TTUSER", "ttNobody", "1"}) {
    // The XML text must be an exact member name. "TTUSER" differs in case, "ttNobody" is unknown,
    // and "1" is an ordinal, which XML does not accept.
    TXMLElement wrong("R");
    wrong.AddChild("TrusteeType", text);
    try {
      right.DeSerialize(wrong);
      ADD_FAILURE() << text << ": no exception";
    } catch (const EVLDClientException& E) {
      // The refusal has error code 101 and debug log level, and the message names the field.
      EXPECT_EQ(E.Message, "Invalid value for \"TrusteeType\"") << text;
      EXPECT_EQ(E.ErrorCode, 101);
      EXPECT_EQ(E.LogLevel, llDebug);
    }
  }
  // Ordinals -1, 6 and 256 lie outside the members, of which 5 is the highest accepted. After
  // these refusals the field still holds ttUser.
  for (int ordinal : {-1, 6, 256})
    EXPECT_THROW(ReadJSONObject({{"TrusteeType", ordinal}}, &right), EVLDClientException) << ordinal;
  EXPECT_EQ(right.TrusteeType, ttUser);
  ReadJSONObject({{"TrusteeType", 5}}, &right);
  EXPECT_EQ(right.TrusteeType, ttCollaborator);
}

TEST(RecordFields, DerivedRecordsWriteTheBaseFieldsFirst) {
  TS_TestEntry entry;
  entry.TrusteeType = ttOrganization;
  entry.ObjectGUID = "O";
  // The base record's fields, including those never set, come before the derived field ObjectGUID.
  EXPECT_EQ(CreateJSONObject(&entry).dump(),
            R"({"TrusteeType":3,"TrusteeGUID":"","AccessRights":0,"ObjectGUID":"O"})");
  TXMLElement element("E");
  entry.Serialize(element);
  TStrings names;
  element.ReadNames(names);
  // XML child order matches the JSON member order.
  EXPECT_EQ(names, (TStrings{"TrusteeType", "TrusteeGUID", "AccessRights", "ObjectGUID"}));
  // The tag name is the type name prefixed with "XML".
  EXPECT_EQ(entry.TagName(), "XMLTS_TestEntry");
}

TEST(RecordFields, NestedMembersOfTheWrongJSONKindRaiseTheInvalidTypeError) {
  // Nested expects an object but gets an array or a string. Records and Tags expect arrays but get
  // an object or a string, and the last two bodies have list elements of the wrong kind. All give
  // error code -1 and "Invalid JSON type".
  const char* bodies[] = {R"({"Nested":[]})", R"({"Nested":"x"})", R"({"Records":{}})", R"({"Tags":"x"})",
                          R"({"Records":[1]})", R"({"Tags":[1]})"};
  for (const char* body : bodies) {
    TS_TestAll record;
    try {
      ReadJSONObject(TJSONObject::parse(body), &record);
      ADD_FAILURE() << body;
    } catch (const EVLDClientException& e) {
      EXPECT_EQ(e.ErrorCode, -1) << body;
      EXPECT_NE(std::string(e.what()).find("Invalid JSON type"), std::string::npos) << body;
    }
  }
}

}  // namespace

namespace {
// A record with a required number and a required text, as the operations declare them.
class TS_TestNeeds : public TRecord<TS_TestNeeds> {
 public:
  // The initial values are neither "" nor a sentinel, so a field that a read sets can be told
  // apart from one the read left alone.
  std::string Name = "initial";
  int32_t Mask = 3;
  // Both fields are declared as required, each with its own description.
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Name).Require("A name."), TESSARIN_FIELD(Integer, Mask).Require("A mask."))
};
}  // namespace

// A required number that is absent reads "not given" (NilInteger) from both encodings, also from
// null (JSON) and an empty element (XML), so that the operation's check refuses it alike; a
// required text reads "" from both. Given values read as ever.
TEST(RecordFields, AbsentRequiredFieldsReadAlikeFromJSONAndXML) {
  // An absent member and an explicit null must read the same.
  for (const std::string& json : {std::string("{}"), std::string(R"({"Name":null,"Mask":null})")}) {
    TS_TestNeeds record;
    ReadJSONObject(TJSONObject::parse(json), &record);
    EXPECT_EQ(record.Name, "") << json;
    EXPECT_EQ(record.Mask, NilInteger) << json;
  }
  // No child elements, then empty child elements; both must read the same as the JSON cases.
  for (const bool emptyElements : {false, true}) {
    TS_TestNeeds record;
    TXMLElement element("R");
    if (emptyElements) {
      element.AddChild("Name", "");
      element.AddChild("Mask", "");
    }
    record.DeSerialize(element);
    EXPECT_EQ(record.Name, "") << emptyElements;
    EXPECT_EQ(record.Mask, NilInteger) << emptyElements;
  }
  TS_TestNeeds given;
  // A given 0 reads as 0, which differs from NilInteger, so a real zero is not taken as "not
  // given".
  ReadJSONObject(TJSONObject::parse(R"({"Name":"n","Mask":0})"), &given);
  EXPECT_EQ(given.Name, "n");
  EXPECT_EQ(given.Mask, 0);
  TXMLElement element("R");
  // Only Mask is given. Reading "0" from XML must also give 0, not the not-given value.
  element.AddChild("Mask", "0");
  TS_TestNeeds fromXML;
  fromXML.DeSerialize(element);
  EXPECT_EQ(fromXML.Mask, 0);
}
