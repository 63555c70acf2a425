// Text that leaves the process: log escaping in its three forms, session parameters taken out of
// queries, and the characters XML 1.0 does not allow.
#include "runtime/SafeText.h"

#include <gtest/gtest.h>

namespace {

// One input row with the expected output of each form: the default call, ltfAscii and
// ltfUtf8Lines.
struct TEscapeCase {
  const char* name;
  std::string text;
  std::string utf8, ascii, lines;
};

TEST(SafeText, LogTextCannotForgeALineOrDriveATerminal) {
  // Across these cases, escaped bytes are written as \x and two lowercase hex digits. A backslash
  // itself becomes \x5c in the two single-line forms, so the literal text "\x0d" cannot pass for
  // an escape. ltfAscii also escapes double quotes and every byte of a multibyte letter.
  // ltfUtf8Lines keeps CR, LF, tab and backslash but escapes ESC, BEL, DEL, NUL, C1 characters and
  // invalid sequences, just as the other forms do.
  const TEscapeCase cases[] = {
      {"plain", "Foo bar", "Foo bar", "Foo bar", "Foo bar"},
      {"forged line", "Foo\r\n11:00:00: INFO  FORGED", "Foo\\x0d\\x0a11:00:00: INFO  FORGED",
       "Foo\\x0d\\x0a11:00:00: INFO  FORGED", "Foo\r\n11:00:00: INFO  FORGED"},
      {"escape sequence", "a\x1b[31mb\x07", "a\\x1b[31mb\\x07", "a\\x1b[31mb\\x07", "a\\x1b[31mb\\x07"},
      {"tab, DEL, NUL", std::string("\tx\x7fy\0z", 6), "\\x09x\\x7fy\\x00z", "\\x09x\\x7fy\\x00z", "\tx\\x7fy\\x00z"},
      {"a backslash cannot fake an escape", "\\x0d", "\\x5cx0d", "\\x5cx0d", "\\x0d"},
      {"quotes", "\"q\"", "\"q\"", "\\x22q\\x22", "\"q\""},
      {"UTF-8 letters stay", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\\xc3\\xa9 \\xe2\\x82\\xac \\xf0\\x9f\\x98\\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"C1 as UTF-8 (CSI U+009B)", "a\xc2\x9b" "31mb", "a\\xc2\\x9b31mb", "a\\xc2\\x9b31mb", "a\\xc2\\x9b31mb"},
      {"raw C1 byte", "a\x9b" "31m", "a\\x9b31m", "a\\x9b31m", "a\\x9b31m"},
      {"overlong, surrogate, truncated", "\xc0\x8a|\xed\xa0\x80|\xe2\x82", "\\xc0\\x8a|\\xed\\xa0\\x80|\\xe2\\x82",
       "\\xc0\\x8a|\\xed\\xa0\\x80|\\xe2\\x82", "\\xc0\\x8a|\\xed\\xa0\\x80|\\xe2\\x82"},
  };
  // Every row is checked in all three forms, so a change to one form's rules shows up as a
  // difference in just that column.
  for (const TEscapeCase& c : cases) {
    EXPECT_EQ(LogSafeText(c.text), c.utf8) << c.name;
    EXPECT_EQ(LogSafeText(c.text, ltfAscii), c.ascii) << c.name;
    EXPECT_EQ(LogSafeText(c.text, ltfUtf8Lines), c.lines) << c.name;
  }
}

// An error body of another service in one bounded log line.
TEST(SafeText, ExcerptIsBoundedOneLineAndSaysWhatWasCut) {
  // max is the byte budget for the text shown. moreCut says the text handed in was itself already
  // cut from something longer.
  struct TCase {
    const char* name;
    std::string text;
    size_t max;
    bool moreCut;
    std::string expected;
  };
  // Traced examples: 600 bytes with a budget of 512 keep 512 and append "[512 of 600 bytes
  // shown]". "ab" followed by a two-byte letter is 4 bytes; a budget of 3 would split the letter,
  // so only 2 bytes are kept. With moreCut the suffix says "of more than 3", even though nothing
  // more was removed here. Empty text gets no suffix. Escaping follows LogSafeText.
  const TCase cases[] = {
      {"short stays whole", "<Error/>", 512, false, "<Error/>"},
      {"cut with the sizes", std::string(600, 'a'), 512, false, std::string(512, 'a') + " [512 of 600 bytes shown]"},
      {"forged line escaped", "403\r\nERROR forged line: DBPassword=leaked", 512, false,
       "403\\x0d\\x0aERROR forged line: DBPassword=leaked"},
      {"escape sequence", "x\x1b[2Jy", 512, false, "x\\x1b[2Jy"},
      {"a UTF-8 letter is not split", "ab\xc3\xa9", 3, false, "ab [2 of 4 bytes shown]"},
      {"the text was itself cut", "abc", 512, true, "abc [3 of more than 3 bytes shown]"},
      {"nothing at all", "", 512, false, ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(LogSafeExcerpt(c.text, c.max, c.moreCut), c.expected) << c.name;
}

TEST(SafeText, SessionParametersAreFoundByTheirDecodedName) {
  // Each name is percent-decoded and compared without regard to case before matching.
  // "%53essionID" is SessionID and "s%69d" is sid. "sidx" is a different name and is kept. A bare
  // "sid" with no "=" is left as it is, while "sid=" with an empty value still gets the
  // placeholder. Both "&" and ";" separate parameters, and empty pairs survive.
  const std::pair<std::string, std::string> cases[] = {
      {"cls=json&SessionID=abc", "cls=json&SessionID=[removed]"},
      {"%53essionID=abc;s%69d=def", "%53essionID=[removed];s%69d=[removed]"},
      {"SESSION%47UID=a&sidx=b&sid", "SESSION%47UID=[removed]&sidx=b&sid"},
      {"a=1&&sid=", "a=1&&sid=[removed]"},
      {"", ""},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(QueryWithoutSessions(query), expected) << query;
  // The second argument replaces the default placeholder "[removed]".
  EXPECT_EQ(QueryWithoutSessions("sid=abc", "****"), "sid=****");
  // "%41" becomes A and "%4a" becomes J, so lowercase hex is accepted. "+" becomes a blank. The
  // invalid "%zz" and the trailing lone "%" are kept literally.
  EXPECT_EQ(DecodedParameterName("a%41+%4a%zz%"), "aA J%zz%");
}

TEST(SafeText, CharactersXmlForbidsAreFound) {
  // An empty offset means the text is acceptable. Otherwise codePoint is the decoded character
  // when the bytes are valid UTF-8, and the first byte of the bad sequence when they are not, in
  // which case NotUtf8 is true.
  struct TCase {
    const char* name;
    std::string text;
    std::optional<size_t> offset;
    uint32_t codePoint;
    bool notUtf8;
  };
  // The offset counts bytes: "<p>LEAK" is 7 bytes, so the 0x01 after it is found at 7. U+FFFE and
  // U+FFFF are valid UTF-8 yet forbidden by XML, so they come back as code points. A surrogate, an
  // overlong form, a value above U+10FFFF and a cut sequence are reported by their lead byte.
  const TCase cases[] = {
      {"plain text and markup", "<a b=\"1\">x &amp; y</a>", std::nullopt, 0, false},
      {"TAB, LF, CR allowed", "a\tb\nc\rd", std::nullopt, 0, false},
      {"UTF-8 allowed up to U+10FFFF", "\xc3\xa9\xef\xbf\xbd\xf4\x8f\xbf\xbf", std::nullopt, 0, false},
      {"U+0001", "<p>LEAK\x01</p>", 7, 1, false},
      {"NUL", std::string("ab\0", 3), 2, 0, false},
      {"ESC", "\x1b", 0, 0x1b, false},
      {"U+FFFE", "x\xef\xbf\xbe", 1, 0xFFFE, false},
      {"U+FFFF", "x\xef\xbf\xbf", 1, 0xFFFF, false},
      {"surrogate", "x\xed\xa0\x80", 1, 0xED, true},
      {"stray continuation byte", "ab\x80", 2, 0x80, true},
      {"Latin-1 byte", "caf\xe9", 3, 0xE9, true},
      {"overlong NUL", "\xc0\x80", 0, 0xC0, true},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0xF4, true},
      {"cut sequence", "\xe2\x82", 0, 0xE2, true},
  };
  for (const TCase& c : cases) {
    const std::optional<TForbiddenXmlCharacter> found = FindForbiddenXmlCharacter(c.text);
    // The assertion ends the test before found-> is used on an empty result.
    ASSERT_EQ(found.has_value(), c.offset.has_value()) << c.name;
    if (!found) continue;
    EXPECT_EQ(found->Offset, *c.offset) << c.name;
    EXPECT_EQ(found->CodePoint, c.codePoint) << c.name;
    EXPECT_EQ(found->NotUtf8, c.notUtf8) << c.name;
  }
}

}  // namespace
