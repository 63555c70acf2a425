/*
 * Checks the string helpers. Integer parsing must be strict: blanks around the digits are allowed,
 * but a trailing letter, an empty string or a value outside 32 bits gives no result. The file also
 * checks comparison without regard to case, replacing and splitting, and masking of secrets.
 */
#include "runtime/StringUtils.h"

#include <gtest/gtest.h>

TEST(StringUtils, IntegerConversionIsStrict) {
  EXPECT_EQ(TryStrToInt(" 42 "), 42);
  // INT32_MIN is accepted, but 2147483648 is one above INT32_MAX and is refused instead of
  // wrapping.
  EXPECT_EQ(TryStrToInt("-2147483648"), INT32_MIN);
  EXPECT_EQ(TryStrToInt("2147483648"), std::nullopt);
  EXPECT_EQ(TryStrToInt("12a"), std::nullopt);
  EXPECT_EQ(TryStrToInt(""), std::nullopt);
  EXPECT_EQ(StrToIntDef("x", -1), -1);
}

TEST(StringUtils, CaseInsensitiveHelpers) {
  EXPECT_TRUE(SameText("Content-Type", "content-TYPE"));
  EXPECT_FALSE(SameText("abc", "abcd"));
  EXPECT_TRUE(StartsText("HTTP", "http_host"));
  EXPECT_TRUE(ContainsText("Gzip, Deflate", "deflate"));
}

TEST(StringUtils, ReplaceAndSplit) {
  EXPECT_EQ(ReplaceAll("a\r\nb\r\n", "\r\n", "<br/>"), "a<br/>b<br/>");
  EXPECT_EQ(ReplaceFirst("{m}{m}", "{m}", "x"), "x{m}");
  // Splitting keeps the empty field between two adjacent separators.
  EXPECT_EQ(SplitString("a&&b", '&'), (std::vector<std::string>{"a", "", "b"}));
}

TEST(StringUtils, MaskSecretShowsOnlyTheLastFourCharacters) {
  // The long value becomes four stars followed by its last four characters. "short" (5 characters)
  // is masked entirely, one star per character.
  EXPECT_EQ(MaskSecret("{5E55104A-0000-4000-8000-0000000000A1}"), "****0A1}");
  EXPECT_EQ(MaskSecret("short"), "*****");
  EXPECT_EQ(MaskSecret(""), "");
}
