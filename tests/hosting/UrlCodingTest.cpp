/*
 * Checks URL component coding and conversion between UTF-8 and single-byte charsets.
 * decodeURIComponent and encodeURIComponent depend on the catalog's browser charset, so each test
 * sets it first through a TCatalogOverride. The two conversion functions take the charset as an
 * argument instead.
 */
#include "hosting/UrlCoding.h"

#include <gtest/gtest.h>

#include "CatalogOverride.h"

namespace {

struct CodingCase {
  std::string input;
  std::string expected;
};

TEST(UrlCoding, DecodeURIComponent) {
  // An escape needs two upper-case hex digits. Otherwise the percent sign and any digit read so
  // far become a single space: "%2f" gives " f", "%G1" gives " G1" and "%%41" gives " A".
  const CodingCase cases[] = {
      {"%41", "A"},
      {"%4a", " a"},  // a lower-case digit ends the escape
      {"%4A", "J"},
      {"+", " "},
      {"a+b%20c", "a b c"},
      {"%2f", " f"},
      {"%2F", "/"},
      {"abc%4", "abc "},  // truncated at the end
      {"abc%", "abc "},
      {"%G1", " G1"},
      {"%%41", " A"},
      {"%C3%A9", "\xC3\xA9"},
      {"plain", "plain"},
      {"", ""},
  };
  TCatalogOverride catalog;
  catalog.CharSet("utf-8");
  for (const auto& c : cases) EXPECT_EQ(decodeURIComponent(c.input), c.expected) << c.input;
}

TEST(UrlCoding, EncodeURIComponent) {
  // Only letters, digits and -_.!~*'() are left as they are. Every other byte is escaped with
  // upper-case hex.
  const CodingCase cases[] = {
      {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
      {"a b&c=d/e?f", "a%20b%26c%3Dd%2Fe%3Ff"},
      {"\xC3\xA9", "%C3%A9"},
      {"%+", "%25%2B"},
      {"", ""},
  };
  TCatalogOverride catalog;
  catalog.CharSet("utf-8");
  for (const auto& c : cases) EXPECT_EQ(encodeURIComponent(c.input), c.expected) << c.input;
}

TEST(UrlCoding, ConvertsBetweenUtf8AndASingleByteCharSet) {
  EXPECT_EQ(Utf8ToNativeString("caf\xC3\xA9", "iso-8859-1"), "caf\xE9");
  EXPECT_EQ(NativeToUtf8String("caf\xE9", "ISO-8859-1"), "caf\xC3\xA9");
  // Invalid UTF-8 becomes one question mark, and so does each character missing from the target
  // set, whatever its byte length. An unknown charset leaves the text unchanged.
  EXPECT_EQ(Utf8ToNativeString("a\xFF" "b", "iso-8859-1"), "a?b");           // invalid UTF-8
  EXPECT_EQ(Utf8ToNativeString("a\xE4\xB8\xAD", "iso-8859-1"), "a?");        // not in the set
  EXPECT_EQ(Utf8ToNativeString("a\xFF", "utf-8"), "a\xFF");                 // identity
  EXPECT_EQ(Utf8ToNativeString("caf\xC3\xA9", "no-such-charset"), "caf\xC3\xA9");
}

TEST(UrlCoding, UsesTheCatalogsBrowserCharSet) {
  TCatalogOverride catalog;
  // With a single-byte charset, decoding converts the decoded UTF-8 into that charset. Encoding
  // converts the text back to UTF-8 before escaping it.
  catalog.CharSet("windows-1252");
  EXPECT_EQ(decodeURIComponent("caf%C3%A9"), "caf\xE9");
  EXPECT_EQ(encodeURIComponent("caf\xE9"), "caf%C3%A9");
  EXPECT_EQ(decodeURIComponent("%E2%82%AC"), "\x80");  // the euro sign
}

}  // namespace
