// The flat document and its reader against the element tree: a record read from a plain-form
// text through TXMLFlatReader is the record TXMLElement reads from the same text, field for field
// (compared by writing both records out), for written records, hand-made variants (prefixes,
// order, repeats, missing and unknown members, polymorphic types) and damaged texts.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "TestRecords.h"
#include "serialisation/SystemXML.h"
#include "serialisation/XmlFlatDocument.h"
#include "serialisation/XmlTreeBuilder.h"

namespace {

std::string Written(const TS_TestAll& ARecord) {
  TXMLDocument document("Out");
  ARecord.Serialize(document);
  return document.Getproperty_Value();
}

// The record read from ASource, written out, or the error its reading raised.
std::string ReadRecord(TSerializer& ASource) {
  TS_TestAll record;
  try {
    record.DeSerialize(ASource);
  } catch (const std::exception& E) {
    return std::string("raised: ") + E.what();
  }
  return Written(record);
}

// The record read by the element tree, written out ("error" when the text does not parse).
std::string ReadByTree(const std::string& AText) {
  TXMLDocument document;
  try {
    document.Setproperty_Value(AText);
  } catch (const EXMLParseError&) {
    return "error";
  }
  return ReadRecord(document);
}

// The record read through the flat document ("declined" when the text is not taken).
std::string ReadByFlat(const std::string& AText) {
  TXMLFlatDocument document;
  if (!document.Parse(AText)) return "declined";
  TXMLFlatReader reader(document, document.Root());
  return ReadRecord(reader);
}

// AStamped: with a date-time member (a damaged one reads partly as the current time, which
// differs between two reads).
std::string FilledText(bool AStamped) {
  TS_TestAll record;
  record.Text = "a&b<c> \xC3\xA9";
  record.Number = -17;
  record.Flag = 1;
  record.Kind = ttGroup;
  if (AStamped) record.Stamp = 43529.5;
  record.Ratio = 0.25f;
  record.Measure = 3.125;
  record.Big = 9007199254740993LL;
  record.Price = 19.99;
  record.Nested.ObjectGUID = "N1";
  record.Nested.ObjectType = "doc";
  for (int i = 0; i < 2; ++i) {
    TS_TestRight& right = record.Records.AddNew();
    right.TrusteeType = ttUser;
    right.TrusteeGUID = "T" + std::to_string(i);
    right.AccessRights = 15 - i;
  }
  record.Flat.AddNew().ObjectGUID = "F1";
  record.Flat.AddNew().ObjectGUID = "F2";
  record.Names.Add("n1");
  record.Tags = {"x", "y"};
  record.Labels = {"l1", "l2"};
  auto special = std::make_unique<TS_TestSpecialObject>();
  special->ObjectGUID = "S";
  special->Level = 3;
  record.Shape = std::move(special);
  TXMLDocument document("p:Root");
  document.Encoded = true;
  record.Serialize(document);
  return document.Getproperty_Value();
}

TEST(XMLFlatDocument, ReadsRecordsAsTheElementTreeDoes) {
  RegisterTestSerializables();
  const std::string cases[] = {
      FilledText(true),
      // Prefixes, another order, a repeated member (the first counts), unknown members, a
      // missing one, text between children, entities.
      "<r><x:Number>5</x:Number><Unknown><Text>no</Text></Unknown><Text>first &amp; only</Text><Text>second</Text>"
      "<Flag>true</Flag>mixed <Nested><ObjectType>t</ObjectType></Nested> text</r>",
      // Polymorphic members: registered, unregistered, prefixed type names; list items of any name.
      "<r><Shape xsi:type=\"special\"><Level>4</Level><ObjectGUID>P</ObjectGUID></Shape>"
      "<Records><a><TrusteeGUID>A</TrusteeGUID></a><b/><c><AccessRights>x</AccessRights></c></Records></r>",
      "<r><Shape xsi:type=\"ns:unknown\"><ObjectGUID>Q</ObjectGUID></Shape><Flat><ObjectGUID>1</ObjectGUID></Flat>"
      "<Flat/><Flat><ObjectGUID>3</ObjectGUID></Flat><Tags>t1</Tags><p:Tags>t2</p:Tags></r>",
      // Names holding a colon are compared whole; blanks-only texts of elements with children vanish.
      "<r>\r\n  <Nested>\r\n    <ObjectGUID>  </ObjectGUID>\r\n  </Nested>\r\n  <Labels>\r\n    <i>a</i>\r\n"
      "    <i/>\r\n  </Labels>\r\n</r>\r\n",
      "<r/>",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ReadByFlat(text), ReadByTree(text));
  }
}

// Texts outside the plain form, and text mixed with blanks already dropped as layout, are left
// to the element tree.
TEST(XMLFlatDocument, DeclinesWhatItCannotReadAsTheTree) {
  const std::string cases[] = {"<r><!-- c --></r>", "<r>&#65;</r>", "<r><![CDATA[x]]></r>", "<r>", "<r></s>",
                               "<r/><r/>", "text", "", "<r>\r\n  <c/>\r\n  tail</r>", "<r> <c/> <d/>x</r>"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    TXMLFlatDocument document;
    EXPECT_FALSE(document.Parse(text));
    EXPECT_EQ(document.Root(), TXMLFlatDocument::cNoElement);
  }
}

// An element whose text comes in thousands of pieces between its children would make the
// document copy its text again and again: such a text is declined (and read by the tree).
TEST(XMLFlatDocument, DeclinesTextsThatWouldCopyWithoutBound) {
  std::string pieces = "<r>";
  for (int i = 0; i < 20000; ++i) pieces += "some text <c>x</c>";
  pieces += "</r>";
  TXMLFlatDocument document;
  EXPECT_FALSE(document.Parse(pieces));
  const std::string few = "<r>a<c>x</c>b<c>y</c>c</r>";
  ASSERT_TRUE(document.Parse(few));
  EXPECT_EQ(document.Data(document.Root()), "abc");
  EXPECT_EQ(document.Data(document.Child(document.Root(), "c", 1)), "y");
}

// Damaged texts: whenever the flat document takes one, the tree builder's scan takes it too and
// the tree reads the same record from it. (The flat document declines a little more: text mixed
// with blanks it dropped as layout.)
TEST(XMLFlatDocument, DamagedTextsReadAsByTheTree) {
  RegisterTestSerializables();
  const std::string original = FilledText(false);
  const std::string pieces[] = {"<", ">", "&", "\"", "=", "/", "]]>", "\r", "\n", "\t", " ", "\x80", "&amp;",
                                "<!--x-->", "<Text>", "</Text>", "a", ":", "<b/>"};
  std::mt19937 random(7);
  int taken = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text = original;
    for (int e = 0; e < 1 + static_cast<int>(random() % 3); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.replace(at, 1 + random() % 3, pieces[random() % std::size(pieces)]); break;
        case 1: text.erase(at, 1 + random() % 30); break;
        default: text.insert(at, text.substr(random() % text.size(), 1 + random() % 30)); break;
      }
    }
    const std::string flat = ReadByFlat(text);
    TXMLDocument scanned;
    if (flat == "declined") continue;
    EXPECT_TRUE(TXMLTreeBuilder(scanned, &scanned).ParsePlainForm(text)) << "round " << round;
    ++taken;
    ASSERT_EQ(flat, ReadByTree(text)) << "round " << round;
  }
  EXPECT_GT(taken, 100);
}

}  // namespace
