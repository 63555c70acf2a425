/*
 * Format fills a printf-like pattern from a vector of TFormatArg values. The tests cover plain and
 * indexed directives, width, left alignment and precision, doubled percent signs, hex and unsigned
 * output, and pointers. Patterns that do not fit their arguments raise EFormatError.
 */
#include "runtime/Format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Format, DirectivesByTable) {
  const std::string name = "Ann";
  struct Case {
    std::string pattern;
    std::vector<TFormatArg> args;
    std::string expected;
  };
  const Case cases[] = {
      {"%s has %d", {name, 42}, "Ann has 42"},
      {"%1:d/%0:s", {name, 42}, "42/Ann"},
      {"%0:s %d", {name, 42}, "Ann 42"},  // after an indexed one, the next argument follows it
      {"[%6s][%-6s]", {name, "42"}, "[   Ann][42    ]"},
      {"100%% of %s", {name}, "100% of Ann"},
      {"%.2s", {name}, "An"},
      {"%3:10d", {0, 0, 0, -7}, "        -7"},
      {"%x/%u", {255, -1}, "FF/4294967295"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.pattern, c.args), c.expected) << c.pattern;
}

TEST(Format, PointerIsHexadecimal) {
  int value = 0;
  std::string text = Format("%p", {static_cast<const void*>(&value)});
  EXPECT_EQ(text.size(), 16u);
  // %p gives 16 uppercase hex digits with no prefix.
  EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(Format, PercentInArgumentIsNotADirective) {
  EXPECT_EQ(Format("%s", {"50% off %d"}), "50% off %d");
}

TEST(Format, MismatchesRaiseFormatError) {
  // In order: %d given text, too few arguments, a lone %, an unknown letter, an index past the
  // end, and precision without digits.
  const char* bad[] = {"%d", "%s %s", "%", "%q", "%5:s", "%.s"};
  EXPECT_THROW(Format(bad[0], {"text"}), EFormatError);
  for (const char* pattern : {bad[1], bad[2], bad[3], bad[4], bad[5]})
    EXPECT_THROW(Format(pattern, {"text"}), EFormatError) << pattern;
}
