// The direct scan of plain XML against expat: on every text it either builds the very tree expat
// builds (names, attributes, text, source lines, charset) or declines and leaves the text to
// expat, so that what the parser accepts and every error message stay expat's.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "serialisation/SystemXML.h"
#include "serialisation/XmlTreeBuilder.h"

namespace {

// The tree as text: every node's kind, name, source line, attributes and text, depth-first.
void Dump(const TXMLElement& AElement, std::string& AOut, int ADepth) {
  AOut += std::string(static_cast<size_t>(ADepth), ' ') + std::to_string(static_cast<int>(AElement.NodeKind())) + " <" +
          AElement.ElementName + "> line " + std::to_string(AElement.SourceLine);
  for (const TXMLAttribute& attribute : AElement.Attributes())
    AOut += " [" + attribute.AttributeName + "=" + attribute.AttributeData + "]";
  AOut += " {" + AElement.Getproperty_ElementData() + "}\n";
  for (int i = 0; i < AElement.ChildCount(); ++i) Dump(*AElement.GetProperty_ChildrenByIndex(i), AOut, ADepth + 1);
}

std::string DumpDocument(const TXMLDocument& ADocument) {
  std::string out = "charset " + ADocument.FCharset + ", " + std::to_string(ADocument.FComments.size()) + " comments\n";
  Dump(ADocument, out, 0);
  return out;
}

// What expat alone makes of the text: the tree, or "error: " and its message.
std::string ByExpat(std::string_view AText) {
  TXMLDocument document;
  try {
    TXMLTreeBuilder(document, &document).ParseWithExpat(AText);
  } catch (const EXMLParseError& E) {
    return std::string("error: ") + E.what();
  }
  return DumpDocument(document);
}

// What the parser makes of it (the scan, else expat).
std::string ByParser(std::string_view AText) {
  TXMLDocument document;
  try {
    TXMLTreeBuilder(document, &document).Parse(AText);
  } catch (const EXMLParseError& E) {
    return std::string("error: ") + E.what();
  }
  return DumpDocument(document);
}

bool ScanAccepts(std::string_view AText) {
  TXMLDocument document;
  return TXMLTreeBuilder(document, &document).ParsePlainForm(AText);
}

// A reply as the identity service writes it (CR LF line ends, typed values, entities, UTF-8).
const std::string cReply =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<SOAP-ENV:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
    "    xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
    "    <SOAP-ENV:Body xmlns=\"http://tempuri.org/\">\r\n"
    "        <GetSessionInfoResponse xmlns=\"http://tempuri.org/\">\r\n"
    "            <LoginResult xsi:type=\"IDS_LoginResult\">\r\n"
    "                <SessionId xsi:type=\"xsd:string\">{5E55104A-0000-4000-8000-0000000000A1}</SessionId>\r\n"
    "                <User xsi:type=\"IDS_User\">\r\n"
    "                    <Domain xsi:type=\"xsd:string\" />\r\n"
    "                    <FirstName xsi:type=\"xsd:string\">Zo\xC3\xAB &amp; \xE2\x82\xAC \xF0\x9F\x98\x80</FirstName>\r\n"
    "                    <Organisation xsi:type=\"xsd:string\">A &lt;B&gt; &apos;C&quot; ]] &gt;</Organisation>\r\n"
    "                    <Parameters xsi:type=\"IDS_Parameters\">\r\n"
    "                        <Records xsi:type=\"IDS_Parameter\">\r\n"
    "                            <item>\r\n"
    "                                <Name xsi:type='xsd:string'>Language</Name>\r\n"
    "                                <Value xsi:type=\"a&amp;b &lt; c\">en\tgb</Value>\r\n"
    "                            </item>\r\n"
    "                        </Records>\r\n"
    "                    </Parameters>\r\n"
    "                </User>\r\n"
    "                <LastUseDate xsi:type=\"xsd:dateTime\">2024-03-05T10:20:30.000Z</LastUseDate>\r\n"
    "            </LoginResult>\r\n"
    "        </GetSessionInfoResponse>\r\n"
    "    </SOAP-ENV:Body>\r\n"
    "</SOAP-ENV:Envelope>\r\n";

TEST(XMLPlainForm, BuildsExpatsTreeForThePlainForm) {
  const std::string cases[] = {
      cReply,
      "<a/>",
      "<a></a>",
      "  \n<a  b = 'x'\n c=\"y\"  >t\nu\rv\r\nw</a >\n\n",
      "<?xml version='1.0'?><r><x:y:z q=''/>&amp;&lt;</r>",
      "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<r>\n  <c>1</c>\n  <c>2</c>\n</r>",
      "<r>]</r>",
      "<r>a]]b</r>",
      "<_r-1.x:>text with > in it</_r-1.x:>",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(ScanAccepts(text));
    EXPECT_EQ(ByParser(text), ByExpat(text));
  }
}

TEST(XMLPlainForm, LeavesOtherFormsToExpat) {
  const std::string cases[] = {
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xE9</r>",
      "<?xml version=\"1.0\" standalone=\"yes\"?><r/>",
      "<!-- before --><r/>",
      "<r><!-- inside --></r>",
      "<r/><!-- after -->",
      "<r><![CDATA[<x>]]></r>",
      "<r>&#65;&#x42;</r>",
      "<r a=\"1\tx\r\ny\"/>",
      "<r a=\"&#10;\"/>",
      "<?pi x?><r/>",
      "<r><?pi x?></r>",
      "<\xC3\xA9l\xC3\xA9ment/>",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ScanAccepts(text));
    EXPECT_EQ(ByParser(text), ByExpat(text));
    EXPECT_EQ(ByParser(text).rfind("error", 0), std::string::npos);
  }
}

TEST(XMLPlainForm, MalformedTextFailsWithExpatsMessage) {
  const std::string cases[] = {
      "<r>",
      "<r></s>",
      "<r><s></r></s>",
      "<r>a]]>b</r>",
      "<r>a & b</r>",
      "<r>&nbsp;</r>",
      "<r a=\"1\" a=\"2\"/>",
      "<r a=\"1\"b=\"2\"/>",
      "<r a=\"<\"/>",
      "<r a=1/>",
      "<r / >",
      "</r>",
      "text<r/>",
      "<r/>text",
      "<r/><s/>",
      "<r>\x01</r>",
      "<r>\xC3</r>",
      "<r>\xC0\xAF</r>",
      "<r>\xED\xA0\x80</r>",
      "<r>\xEF\xBF\xBE</r>",
      "<r>\xF4\x90\x80\x80</r>",
      " <?xml version=\"1.0\"?><r/>",
      "<?xml version=\"1.0\"?>",
      "<1r/>",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ScanAccepts(text));
    const std::string expected = ByExpat(text);
    EXPECT_EQ(expected.rfind("error: ", 0), 0u);
    EXPECT_EQ(ByParser(text), expected);
  }
}

// Thousands of damaged replies (bytes replaced by markup and multi-byte characters, pieces cut
// out or repeated): the parser answers each exactly as expat does.
TEST(XMLPlainForm, DamagedRepliesAgreeWithExpat) {
  const std::string pieces[] = {"<", ">", "&", ";", "\"", "'", "=", "/", "]]>", "\r", "\n", "\t", " ", "\x01",
                                "\x80", "\xC3\xA9", "\xEF\xBF\xBF", "&amp;", "&#38;", "<!--x-->", "<![CDATA[y]]>",
                                "</item>", "<item>", "a", ":", "?>", "\0"};
  std::mt19937 random(12);
  int accepted = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text = cReply;
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.replace(at, 1 + random() % 3, pieces[random() % std::size(pieces)]); break;
        case 1: text.erase(at, 1 + random() % 40); break;
        default: text.insert(at, text.substr(random() % text.size(), 1 + random() % 40)); break;
      }
    }
    if (ScanAccepts(text)) ++accepted;
    ASSERT_EQ(ByParser(text), ByExpat(text)) << "round " << round;
  }
  // The damage leaves part of the texts in the plain form, so both outcomes were compared.
  EXPECT_GT(accepted, 100);
  EXPECT_LT(accepted, 2900);
}

}  // namespace
