// Deeply nested documents and trees: the parser refuses nesting past its limit, and no tree, of
// any depth, takes the stack down when it is freed or cleared.
#include <gtest/gtest.h>

#include <string>

#include "serialisation/SystemXML.h"

namespace {

// ALevels elements <a> nested in one another, on one line.
std::string Nested(int ALevels) {
  std::string text;
  text.reserve(static_cast<size_t>(ALevels) * 7);
  for (int i = 0; i < ALevels; ++i) text += "<a>";
  for (int i = 0; i < ALevels; ++i) text += "</a>";
  return text;
}

int DepthOf(const TXMLElement& ARoot) {
  int depth = 1;
  for (const TXMLElement* element = &ARoot; element->ChildCount() > 0; element = element->GetProperty_ChildrenByIndex(0))
    ++depth;
  return depth;
}

// A chain of ALevels elements built by code, without the parser.
void BuildChain(TXMLElement& ARoot, int ALevels) {
  TXMLElement* element = &ARoot;
  for (int i = 1; i < ALevels; ++i) element = element->AddChild("a");
}

TEST(XMLNesting, ParsesUpToTheLimitAndRefusesDeeperDocuments) {
  struct TCase {
    int Levels;
    bool Parsed;
  };
  const TCase cases[] = {{1, true}, {cMaxXMLNesting, true}, {cMaxXMLNesting + 1, false}, {200000, false}, {1000000, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Levels);
    TSoapDocument document;
    if (c.Parsed) {
      document.Setproperty_Value(Nested(c.Levels));
      EXPECT_EQ(DepthOf(document), c.Levels);
      // The tree that was accepted can be written and read back.
      TXMLElement again;
      again.Setproperty_Value(static_cast<const TXMLElement&>(document).Getproperty_Value());
      EXPECT_EQ(DepthOf(again), c.Levels);
      continue;
    }
    try {
      document.Setproperty_Value(Nested(c.Levels));
      ADD_FAILURE() << "parsed";
    } catch (const EXMLParseError& e) {
      const std::string expected = "XML Parse error ( elements nested deeper than " + std::to_string(cMaxXMLNesting) +
                                   " levels ) in line : 1:\r\n<<";
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    }
  }
}

// Comments and CDATA sections are not levels; the count starts again for the next document.
TEST(XMLNesting, CountsElementLevelsOnly) {
  std::string atLimit = Nested(cMaxXMLNesting);
  atLimit.insert(atLimit.find("</a>"), "<!-- c --><![CDATA[x]]>");
  TXMLDocument document;
  document.Setproperty_Value(atLimit);
  document.Setproperty_Value(atLimit);
  EXPECT_EQ(DepthOf(document), cMaxXMLNesting + 1);  // the innermost element holds two sections
}

// The long line of a refused document is quoted around the place of the error, not whole.
TEST(XMLNesting, QuotesAnExcerptOfALongErrorLine) {
  try {
    TXMLDocument document;
    document.Setproperty_Value(Nested(100000));
    FAIL() << "parsed";
  } catch (const EXMLParseError& e) {
    const std::string text = e.what();
    EXPECT_LT(text.size(), 600u) << text.substr(0, 200);
    EXPECT_NE(text.find(" levels ) in line : 1:\r\n<<..."), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("...>>")) << text;
  }
}

// Trees built by code are not limited: freeing and clearing them must not recurse.
TEST(XMLNesting, FreesAndClearsTreesOfAnyDepth) {
  {
    TXMLElement root("root");
    BuildChain(root, 1000000);
    EXPECT_EQ(DepthOf(root), 1000000);
  }
  // Each of these freed a chain of 200,000 by recursion before.
  constexpr int cLevels = 200000;
  TXMLDocument document("root");
  BuildChain(document, cLevels);
  document.Clear();
  EXPECT_EQ(document.ChildCount(), 0);
  BuildChain(document, cLevels);
  document.DeleteChild(0);
  EXPECT_EQ(document.ChildCount(), 0);
  BuildChain(document, cLevels);
  document.Setproperty_Value("<r/>");
  EXPECT_EQ(document.ChildCount(), 0);
}

}  // namespace
