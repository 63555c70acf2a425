// Parsing text into element trees and documents.
#include <gtest/gtest.h>

#include "serialisation/SystemXML.h"

namespace {

// Runs the text through a fresh document, so earlier content never affects the result, and returns
// the EXMLParseError message. Text that parses gives "no error", so a comparison against an
// expected message fails visibly instead of throwing; exceptions of other types are not caught and
// fail the test.
std::string ParseErrorOf(std::string_view AText) {
  try {
    TXMLDocument document;
    document.Setproperty_Value(AText);
  } catch (const EXMLParseError& e) {
    return e.what();
  }
  return "no error";
}

TEST(XMLParser, BuildsTheTreeWithNamesAttributesAndUnescapedText) {
  TXMLDocument document;
  // One text covers a declaration with a charset, a comment before the root, a prefixed root name,
  // both quote styles, an entity inside an attribute, a self-closing element, blanks-only text,
  // mixed content with a comment and CDATA, and CR LF line ends.
  document.Setproperty_Value(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n"
      "<!-- before -->\r\n"
      "<ns:Root a='1' b=\"x&amp;y\">\r\n"
      "  <Child>a&amp;b&lt;c&gt;&apos;&quot;</Child>\r\n"
      "  <Empty/>\r\n"
      "  <Spaces>  </Spaces>\r\n"
      "  <Mixed>t<!-- inner --><![CDATA[\n<raw & text>\n]]></Mixed>\r\n"
      "</ns:Root>\r\n");
  EXPECT_EQ(document.ElementName, "ns:Root");
  // ElementName keeps the prefix as written, while TagName drops everything up to the colon:
  // "ns:Root" gives "Root".
  EXPECT_EQ(document.TagName(), "Root");
  EXPECT_EQ(document.FCharset, "ISO-8859-1");
  // The comment outside the root goes to FComments and is not counted among the root's children.
  ASSERT_EQ(document.FComments.size(), 1u);
  EXPECT_EQ(document.FComments[0]->Getproperty_ElementData(), " before ");
  EXPECT_EQ(document.GetProperty_Attribute("a"), "1");
  EXPECT_EQ(document.GetProperty_Attribute("b"), "x&y");
  EXPECT_EQ(document.Getproperty_ElementData(), "");  // blanks between children are layout
  // The four children are Child, Empty, Spaces and Mixed.
  ASSERT_EQ(document.ChildCount(), 4);
  EXPECT_EQ(document.GetProperty_ChildData("Child"), "a&b<c>'\"");
  // Blanks-only text of an element without children is kept as its data, unlike the blanks between
  // the root's children.
  EXPECT_EQ(document.GetProperty_ChildData("Spaces"), "  ");
  const TXMLElement* mixed = document.GetProperty_Children("Mixed");
  // Inside an element, a comment and a CDATA section each become a child node, while the plain
  // text "t" stays the element's own data, so Mixed has exactly 2 children.
  ASSERT_EQ(mixed->ChildCount(), 2);
  EXPECT_EQ(mixed->Getproperty_ElementData(), "t");
  EXPECT_EQ(mixed->GetProperty_ChildrenByIndex(0)->NodeKind(), TXMLElement::TNodeKind::nkComment);
  EXPECT_EQ(mixed->GetProperty_ChildrenByIndex(1)->NodeKind(), TXMLElement::TNodeKind::nkCData);
  // CDATA content is not unescaped: "&" and "<" come through as they are, and the newlines around
  // the section's body are not in the node's data.
  EXPECT_EQ(mixed->GetProperty_ChildrenByIndex(1)->Getproperty_ElementData(), "<raw & text>");
}

TEST(XMLParser, ReadsBackWhatTheWriterProduced) {
  TXMLDocument original("Root");
  original.AddChild("Text", "a&b<c>");
  original.AddChild("Nested")->AddChild("Deep", "d");
  original.AddChild("Empty");
  original.AddDocumentComment("about");
  const std::string text = original.Getproperty_Value();
  TXMLDocument parsed;
  // Parsing the writer's output and writing it again must give the same text, so escaping, empty
  // elements and the document comment all survive the round trip.
  parsed.Setproperty_Value(text);
  EXPECT_EQ(parsed.Getproperty_Value(), text);
  EXPECT_EQ(parsed.GetProperty_ChildData("Text"), "a&b<c>");
}

TEST(XMLParser, SkipsByteOrderMarks) {
  const std::string body = "<R><A>1</A></R>";
  // The empty mark makes each iteration also check that the same body parses without any mark.
  for (const std::string& bom : {std::string("\xEF\xBB\xBF"), std::string("")}) {
    TXMLElement element;
    element.Setproperty_Value(bom + body);
    EXPECT_EQ(element.GetProperty_ChildData("A"), "1");
  }
  // A UTF-16 text is decoded by the parser once its mark is skipped.
  const std::string utf16le("\xFF\xFE<\0R\0/\0>\0", 10);
  TXMLElement element;
  // The string's length is passed explicitly because it holds zero bytes: a two-byte mark followed
  // by the four characters of "<R/>", each followed by a zero byte, 10 bytes in all.
  element.Setproperty_Value(utf16le);
  EXPECT_EQ(element.ElementName, "R");
}

TEST(XMLParser, ReportsErrorsWithTheLineAndItsText) {
  EXPECT_EQ(ParseErrorOf("<R>\r\n  <A>1</B>\r\n</R>"),
            "XML Parse error ( mismatched tag ) in line : 2:\r\n<<  <A>1</B>>>");
  EXPECT_EQ(ParseErrorOf("<R>"), "XML Parse error ( no element found ) in line : 1:\r\n<<<R>>>");
}

struct TRefusedCase {
  const char* Name;
  const char* Text;
};

// A standard parser refuses what the entity rules do not define; no document type is accepted,
// so no entity is ever expanded or loaded.
TEST(XMLParser, RefusesDocumentTypesUndefinedEntitiesAndBareAmpersands) {
  // Each text must fail with the parse-error prefix; the Name is streamed on failure so the
  // failing case is identifiable.
  const TRefusedCase cases[] = {
      {"undefined entity", "<R>&nbsp;</R>"},
      {"bare ampersand", "<R>a & b</R>"},
      {"external entity", "<!DOCTYPE R [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><R>&x;</R>"},
      {"entity expansion",
       "<!DOCTYPE R [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]><R>&b;</R>"},
      {"plain doctype", "<!DOCTYPE R><R/>"},
      {"two roots", "<R/><S/>"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseErrorOf(c.Text).rfind("XML Parse error ( ", 0), 0u) << c.Name;
  // The plain doctype case checks the specific reason as well, not just the prefix.
  EXPECT_NE(ParseErrorOf("<!DOCTYPE R><R/>").find("document type declarations are not allowed"), std::string::npos);
}

TEST(XMLParser, DecodesNumericCharacterReferences) {
  TXMLElement element;
  // Decimal and hexadecimal references both decode, and a code point above 127 comes out as its
  // UTF-8 bytes: 233 becomes the two bytes of the expected text.
  element.Setproperty_Value("<R>&#65;&#x42;&#233;</R>");
  EXPECT_EQ(element.Getproperty_ElementData(), "AB\xC3\xA9");
}

// Single-byte encodings a SOAP client may declare are read into UTF-8 text.
TEST(XMLParser, ReadsDeclaredSingleByteEncodings) {
  struct TCase {
    const char* Encoding;
    std::string Bytes, Utf8;
  };
  // Each case is a declared encoding name, bytes in that encoding and the UTF-8 they must become;
  // both spellings of windows-1252 and the cp1252 alias must be read.
  const TCase cases[] = {
      {"windows-1252", "\x80 caf\xE9 \x93q\x94", "\xE2\x82\xAC caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D"},
      {"Windows-1252", "\x80", "\xE2\x82\xAC"},
      {"cp1252", "\x80", "\xE2\x82\xAC"},
      {"windows-1250", "\x8A", "\xC5\xA0"},
      {"windows-1251", "\xC0\xFF", "\xD0\x90\xD1\x8F"},
      {"windows-1255", "\xE0z", "\xD7\x90z"},  // letters the converter would hold back to compose
      {"windows-1258", "a\xC3", "a\xC4\x82"},
      {"ISO-8859-1", "\xE9", "\xC3\xA9"},
      {"ISO-8859-2", "\xA3\xB1", "\xC5\x81\xC4\x85"},
      {"iso-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"ISO_8859-5", "\xB0", "\xD0\x90"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Encoding);
    TSoapDocument document;
    // The same bytes go into an attribute and into element text, so both conversion paths are
    // checked.
    document.Setproperty_Value(std::string("<?xml version=\"1.0\" encoding=\"") + c.Encoding +
                               "\"?><soap:Envelope><soap:Body><Op a=\"" + c.Bytes + "\"><Text>" + c.Bytes +
                               "</Text></Op></soap:Body></soap:Envelope>");
    // FCharset keeps the encoding name exactly as declared, capitals included.
    EXPECT_EQ(document.FCharset, c.Encoding);
    const TXMLElement* op = document.SoapBody()->GetProperty_Children("Op");
    // ASSERT stops this case before Op is dereferenced if the body lacks it.
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->GetProperty_ChildData("Text"), c.Utf8);
    EXPECT_EQ(op->GetProperty_Attribute("a"), c.Utf8);
  }
}

TEST(XMLParser, RefusesEncodingsItCannotRead) {
  for (const char* encoding : {"x-no-such-encoding", "ISO-8859-12", "UTF-7", "Shift_JIS", "EBCDIC-US", "windows-1259"})
    EXPECT_EQ(ParseErrorOf(std::string("<?xml version=\"1.0\" encoding=\"") + encoding + "\"?><R>x</R>")
                  .rfind("XML Parse error ( unknown encoding ) in line : 1:", 0),
              0u)
        << encoding;
  // A byte the declared encoding leaves undefined is malformed text.
  EXPECT_EQ(ParseErrorOf("<?xml version=\"1.0\" encoding=\"windows-1252\"?><R>\x81</R>")
                .rfind("XML Parse error ( not well-formed (invalid token) )", 0),
            0u);
}

TEST(XMLParser, EmptyTextGivesAnEmptyElement) {
  TXMLDocument document("Old");
  document.AddChild("Child");
  // Parsing replaces the whole content: the child added before is gone after blank text is parsed.
  document.Setproperty_Value(" \r\n");
  EXPECT_EQ(document.ChildCount(), 0);
  TXMLElement bom;
  // A text that is only a mark gives an element with an empty name, not an error.
  bom.Setproperty_Value("\xEF\xBB\xBF");
  EXPECT_EQ(bom.ElementName, "");
}

TEST(XMLParser, ParsesThroughATextSerializer) {
  TXMLStringSerializer text("<R><A>1</A></R>");
  TXMLElement element;
  // DeSerialize reads the element from the serializer's text instead of taking a string directly.
  element.DeSerialize(text);
  EXPECT_EQ(element.GetProperty_ChildData("A"), "1");
}

}  // namespace
