// The streaming text serializers.
#include <gtest/gtest.h>

#include <sstream>

#include "TestRecords.h"
#include "serialisation/SystemXML.h"

namespace {

// A test record whose three fields, declared through TESSARIN_FIELDS, are written in the order
// listed: a string, a nested object and a list.
class TS_TestHolder : public TRecord<TS_TestHolder> {
 public:
  std::string Name;
  TS_TestObject Object;
  _TS_TestObjectList Items;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Name), TESSARIN_FIELD(Object, Object), TESSARIN_FIELD(List, Items))
};

TEST(XMLTextSerializer, WritesOneLinePerValueAndReadsThemBack) {
  TS_TestHolder holder;
  holder.Name = "a<b";
  holder.Object.ObjectGUID = "G";
  holder.Items.AddNew().ObjectGUID = "I1";
  holder.Items.AddNew().ObjectGUID = "I2";

  TXMLStringSerializer out;
  out.WriteObject("Holder", &holder);
  // Four blanks of indent per level, CR LF after every line, "<" escaped, an empty value written
  // as "<ObjectType />", and each list item wrapped in the list's own name.
  const std::string expected =
      "<Holder>\r\n"
      "    <Name>a&lt;b</Name>\r\n"
      "    <Object>\r\n"
      "        <ObjectGUID>G</ObjectGUID>\r\n"
      "        <ObjectType />\r\n"
      "    </Object>\r\n"
      "    <Items>\r\n"
      "        <Items>\r\n"
      "            <ObjectGUID>I1</ObjectGUID>\r\n"
      "            <ObjectType />\r\n"
      "        </Items>\r\n"
      "        <Items>\r\n"
      "            <ObjectGUID>I2</ObjectGUID>\r\n"
      "            <ObjectType />\r\n"
      "        </Items>\r\n"
      "    </Items>\r\n"
      "</Holder>\r\n";
  EXPECT_EQ(out.Output(), expected);

  std::istringstream stream(expected);
  // Reading back goes through a stream reader rather than the string serializer, and must recover
  // the escaped name and both list items.
  TXMLTextStreamReader in(stream);
  TS_TestHolder copy;
  in.ReadObject("Holder", copy);
  EXPECT_EQ(copy.Name, "a<b");
  EXPECT_EQ(copy.Object.ObjectGUID, "G");
  ASSERT_EQ(copy.Items.Count(), 2);
  EXPECT_EQ(copy.Items[1]->ObjectGUID, "I2");
}

TEST(XMLTextSerializer, ReportsAMissingTag) {
  TXMLStringSerializer in("<R><A>1</A></R>");
  EXPECT_EQ(in.ReadString("A"), "1");
  try {
    // "A" was already consumed, so the search for "B" runs to the end of the text.
    in.ReadString("B");
    FAIL();
  } catch (const EXMLParseError& e) {
    EXPECT_STREQ(e.what(), "Reached EOF - Unable to find string tag name \"B\"");
  }
  TS_TestObject object;
  try {
    in.ReadObject("O", object);
    FAIL();
  } catch (const EXMLParseError& e) {
    // The message names the kind of read that failed: "object" here, "string" above.
    EXPECT_STREQ(e.what(), "Reached EOF - Unable to find object tag name \"O\"");
  }
}

TEST(XMLTextSerializer, FlushEmitsAPartialLine) {
  TXMLStringSerializer out;
  out.Put("<a");
  out.PutLn(">");
  out.Put("tail");
  out.Flush();
  // Flush writes the pending "tail" without adding a line end.
  EXPECT_EQ(out.Output(), "<a>\r\ntail");
}

}  // namespace
