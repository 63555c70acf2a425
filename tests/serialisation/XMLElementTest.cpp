// The element tree: lookup, editing and text output.
#include <gtest/gtest.h>

#include "serialisation/SystemXML.h"

namespace {

// A bare name matches a child with any prefix, taking the first in document order, while a
// prefixed name must match exactly; GetProperty_ChildIndexed counts the matches from 0.
TEST(XMLElement, LooksChildrenUpWithAndWithoutPrefix) {
  TXMLElement root("Envelope");
  root.AddChild("soap:Body", "first");
  root.AddChild("SOAP-ENV:Body", "second");
  root.AddChild("x:Body", "third");
  EXPECT_EQ(root.GetProperty_ChildData("Body"), "first");
  EXPECT_EQ(root.GetProperty_ChildIndexed("Body", 1)->Getproperty_ElementData(), "second");
  // All three Body children count under the bare name, whatever their prefix.
  EXPECT_EQ(root.ChildCountByName("Body"), 3);
  EXPECT_EQ(root.GetProperty_ChildData("x:Body"), "third");
  EXPECT_EQ(root.ChildCountByName("x:Body"), 1);
  EXPECT_EQ(root.GetProperty_Children("body"), nullptr);  // case-sensitive
  EXPECT_EQ(root.GetProperty_ChildData("Body attr=1"), "first");  // cut at the first blank
  EXPECT_EQ(root.GetProperty_ChildIndexed("Body", 3), nullptr);
  EXPECT_EQ(root.GetProperty_ChildData("Missing"), "");
  // TagName drops the prefix, so "x:Body" gives "Body".
  EXPECT_EQ(root.GetProperty_ChildrenByIndex(2)->TagName(), "Body");
  EXPECT_EQ(root.GetProperty_ChildrenByIndex(3), nullptr);
}

// Text after the first blank is parsed as attributes: quoted and unquoted values are both
// accepted, and a bare name gets an empty value.
TEST(XMLElement, ParsesNamesWithAttributeText) {
  TXMLElement element("Op xmlns=\"http://tempuri.org/\" a=1 flag");
  EXPECT_EQ(element.ElementName, "Op");
  ASSERT_EQ(element.AttributesCount(), 3);
  EXPECT_EQ(element.GetProperty_Attribute("xmlns"), "http://tempuri.org/");
  EXPECT_EQ(element.GetProperty_Attribute("a"), "1");
  EXPECT_EQ(element.GetProperty_Attribute("flag"), "");
  element.SetProperty_Attribute("a", "2");
  element.SetProperty_Attribute("b", "3");
  // Setting "a" again replaces its value in its old position, and the new "b" is appended at the
  // end.
  EXPECT_EQ(element.Attributes()[1].AttributeData, "2");
  EXPECT_EQ(element.Attributes()[3].AttributeName, "b");
  // SetProperty_Attributes replaces the whole list rather than merging into it.
  element.SetProperty_Attributes("only=\"one\"");
  EXPECT_EQ(element.AttributesCount(), 1);
}

// SetProperty_ChildData adds the child the first time and replaces its text after that, but
// AddChild always appends, here a second "A"; lookups return the first one.
TEST(XMLElement, SetsChildDataOrAddsTheChild) {
  TXMLElement root("R");
  root.SetProperty_ChildData("A", "1");
  root.SetProperty_ChildData("A", "2");
  root.AddChild("A", "3");
  EXPECT_EQ(root.ChildCount(), 2);
  EXPECT_EQ(root.GetProperty_ChildData("A"), "2");
  EXPECT_TRUE(root.ChildExist("A"));
  EXPECT_FALSE(root.ChildExist("B"));
}

// Each level is indented four blanks with CRLF line ends. An element's text follows its start tag,
// an element with neither text nor children is written self-closing, and in element text only &, <
// and > are escaped.
TEST(XMLElement, WritesIndentedTextWithEscapedData) {
  TXMLElement root("Root");
  root.Setproperty_ElementData("top");
  TXMLElement* child = root.AddChild("Child", "a&b<c>\"'");
  child->AddChild("Empty");
  root.AddChild("Leaf", "x");
  EXPECT_EQ(root.Getproperty_Value(),
            "<Root>top\r\n"
            "    <Child>a&amp;b&lt;c&gt;\"'\r\n"
            "        <Empty />\r\n"
            "    </Child>\r\n"
            "    <Leaf>x</Leaf>\r\n"
            "</Root>\r\n");
}

// Attributes stay on one line up to 80 counted characters; past that each attribute after the
// first goes on its own line, one level deeper than the element.
TEST(XMLElement, WrapsAttributesLongerThanEightyCharacters) {
  TXMLElement shortOne("E a=\"1234567890\" b=\"1234567890\"");
  EXPECT_EQ(shortOne.Getproperty_Value(), "<E a=\"1234567890\" b=\"1234567890\" />\r\n");

  // 2 + 36 + 4 + 2 + 36 + 4 = 84 characters counted: wrapped.
  const std::string value(36, 'v');
  TXMLElement root("R");
  TXMLElement* element = root.AddChild("E");
  element->SetProperty_Attribute("aa", value);
  element->SetProperty_Attribute("bb", value);
  element->Setproperty_ElementData("t");
  EXPECT_EQ(root.Getproperty_Value(),
            "<R>\r\n"
            "    <E aa=\"" + value + "\"\r\n"
            "        bb=\"" + value + "\">t</E>\r\n"
            "</R>\r\n");
  // Exactly 80 is not wrapped.
  TXMLElement edge("E");
  edge.SetProperty_Attribute("aa", std::string(34, 'v'));
  edge.SetProperty_Attribute("bb", std::string(34, 'v'));
  // The only CRLF is the final one, so at 2 + 34 + 4 twice, exactly 80, nothing wraps.
  EXPECT_EQ(edge.Getproperty_Value().find("\r\n"), edge.Getproperty_Value().size() - 2);
}

// An xsi:type attribute is written only when the element is polymorphic or encoded, and unquoted
// values are quoted on output.
TEST(XMLElement, WritesTypeAttributesOnlyWhenEncodedOrPolymorphic) {
  TXMLElement element("E xsi:type=\"ns:T\" other=1");
  EXPECT_EQ(element.Getproperty_Value(), "<E other=\"1\" />\r\n");
  element.IsPolymorphic = true;
  EXPECT_EQ(element.Getproperty_Value(), "<E xsi:type=\"ns:T\" other=\"1\" />\r\n");
  TXMLElement encoded("E xsi:type=T");
  encoded.Encoded = true;
  EXPECT_EQ(encoded.Getproperty_Value(), "<E xsi:type=\"T\" />\r\n");
}

// In attribute values the quote is escaped too, and parsing the written text gives back the
// original value.
TEST(XMLElement, EscapesAttributeValuesSoTheTextStaysWellFormed) {
  TXMLElement element("E");
  element.SetProperty_Attribute("a", "x\"&<y");
  EXPECT_EQ(element.Getproperty_Value(), "<E a=\"x&quot;&amp;&lt;y\" />\r\n");
  TXMLElement parsed;
  parsed.Setproperty_Value(element.Getproperty_Value());
  EXPECT_EQ(parsed.GetProperty_Attribute("a"), "x\"&<y");
}

// A section with line breaks is written on its own lines at the child indent, and its blank line
// is kept unindented. The section added with true is written on one line, with "]]>" split across
// two sections so the first does not end early. "--" in a comment becomes "- -".
TEST(XMLElement, WritesCDataAndCommentSections) {
  TXMLElement root("R");
  root.AddCDataSection("line1\r\n\r\nline2");
  root.AddCDataSection("in]]>line", true);
  root.AddCommentSection("note -- here");
  EXPECT_EQ(root.Getproperty_Value(),
            "<R>\r\n"
            "    <![CDATA[\r\n"
            "    line1\r\n"
            "\r\n"
            "    line2\r\n"
            "    ]]>\r\n"
            "    <![CDATA[in]]]]><![CDATA[>line]]>\r\n"
            "    <!--\r\n"
            "    note - - here\r\n"
            "    -->\r\n"
            "</R>\r\n");
}

// XMLEscape leaves quotes unchanged; XMLUnescape decodes the five named entities and leaves
// numeric and unknown references as written.
TEST(XMLElement, EscapesAndUnescapesText) {
  EXPECT_EQ(XMLEscape("a&b<c>\"'"), "a&amp;b&lt;c&gt;\"'");
  EXPECT_EQ(XMLUnescape("a&amp;b&lt;c&gt;&apos;&quot;&#65;&x;"), "a&b<c>'\"&#65;&x;");
}

// ReadNames lists child element names with their prefixes and skips comment sections;
// ReadNamesAndValues gives "name=value". Both replace the list's contents rather than append to
// them.
TEST(XMLElement, NamesAndValuesOfChildren) {
  TXMLElement root("R");
  root.AddChild("a:One", "1");
  root.AddCommentSection("skip");
  root.AddChild("Two", "");
  TStrings names;
  root.ReadNames(names);
  EXPECT_EQ(names, (TStrings{"a:One", "Two"}));
  root.ReadNamesAndValues(names);
  EXPECT_EQ(names, (TStrings{"a:One=1", "Two="}));
}

}  // namespace
