// Parsing under a memory budget: a document whose tree would take more than its budget fails
// with the budget's detail, whichever reader (direct scan or expat) builds it; within the budget
// the tree is the one an unlimited parse builds.
#include <gtest/gtest.h>

#include <string>

#include "serialisation/ParseBudget.h"
#include "serialisation/SystemXML.h"

namespace {

std::string Repeat(const std::string& AHead, const std::string& AItem, const std::string& ATail, size_t ASize) {
  std::string text = AHead;
  while (text.size() + AItem.size() + ATail.size() <= ASize) text += AItem;
  return text + ATail;
}

// The parse error of AText under ALimit, or "" when it parsed.
std::string ParseErrorUnder(const std::string& AText, size_t ALimit) {
  TXMLDocument document;
  document.FParseMemoryLimit = ALimit;
  try {
    document.Setproperty_Value(AText);
  } catch (const EXMLParseError& E) {
    return E.what();
  }
  return "";
}

}  // namespace

TEST(XMLParseBudget, RefusesTreesPastTheBudgetOfTheirBody) {
  constexpr size_t cSize = 1 << 20;
  struct TCase {
    const char* Name;
    std::string Text;
    bool Refused;
  };
  const std::string guid = "5E55104A-0000-4000-8000-0000000000A1";
  const TCase cases[] = {
      {"flat empty elements", Repeat("<r>", "<a/>", "</r>", cSize), true},
      {"list of one-character items", Repeat("<r><l>", "<item>0</item>", "</l></r>", cSize), true},
      {"the same through expat (a comment first)", Repeat("<!--c--><r>", "<a/>", "</r>", cSize), true},
      {"attributes", Repeat("<r>", "<a b='1' c='2'/>", "</r>", cSize), true},
      {"comments", Repeat("<r>", "<!---->", "</r>", cSize), true},
      {"identifiers, one per line", Repeat("<r>\n", "  <item>" + guid + "</item>\n", "</r>", cSize), false},
      {"one long text", Repeat("<r>", "x", "</r>", cSize), false},
      {"long text through expat", Repeat("<r><![CDATA[", "x", "]]></r>", cSize), false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t limit = ParseBudgetForBody(c.Text.size());
    const std::string error = ParseErrorUnder(c.Text, limit);
    if (c.Refused) {
      EXPECT_NE(error.find("XML Parse error ( " + ParseBudgetExceededText(limit) + " ) in line : "), std::string::npos)
          << error.substr(0, 300);
    } else {
      EXPECT_EQ(error, "");
    }
    EXPECT_EQ(ParseErrorUnder(c.Text, 0), "");  // no limit: every one parses
  }
}

TEST(XMLParseBudget, ATreeWithinTheBudgetIsTheUnlimitedOne) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><!--before--><r a=\"1\"><b>x &amp; y</b><c><![CDATA[z]]></c>"
      "<!--in--><d e=\"2\"/></r>";
  TXMLDocument limited, unlimited;
  limited.FParseMemoryLimit = ParseBudgetForBody(text.size());
  limited.Setproperty_Value(text);
  unlimited.Setproperty_Value(text);
  EXPECT_EQ(limited.Getproperty_Value(), unlimited.Getproperty_Value());
  // A document parsed after a refused one starts with a full budget.
  limited.FParseMemoryLimit = 2000;
  EXPECT_THROW(limited.Setproperty_Value(Repeat("<r>", "<a/>", "</r>", 4000)), EXMLParseError);
  limited.Setproperty_Value(text);
  EXPECT_EQ(limited.Getproperty_Value(), unlimited.Getproperty_Value());
}
