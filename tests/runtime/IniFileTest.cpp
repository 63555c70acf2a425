/*
 * Exercises TIniFile, which is built either from a path or from text through FromText and is then
 * queried through typed readers that take a section, a key and a fallback. The text cases cover
 * mixed line endings, comment lines, a byte order mark, lookup without regard to case, and the
 * inline comment rule. The path case covers a file that does not exist. The checked readers
 * validate ranges, Booleans and choices on top of the plain reads, and they raise ESettingError
 * with a message that names the source passed as FromText's second argument.
 */
#include "runtime/IniFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

TEST(IniFile, SectionsKeysAndValues) {
  // The text mixes CRLF and bare LF endings. It has a leading ";" comment line, a value with
  // blanks on both sides, a line "bare" with no "=", and a second header that differs from the
  // first only in case.
  TIniFile ini = TIniFile::FromText(
      "; comment\r\n[Configuration]\r\nRootDirectory = /srv/app \r\nCount=3\r\n"
      "[WebForwarding]\nold.example.com=http://new.example.com/\nbare\n[configuration]\nLate=1\n");
  // Both the section and the key match without regard to case. The blanks around the value are
  // trimmed, so " /srv/app " reads as "/srv/app".
  EXPECT_EQ(ini.ReadString("configuration", "rootdirectory", ""), "/srv/app");
  EXPECT_EQ(ini.ReadInteger("Configuration", "Count", 0), 3);
  EXPECT_EQ(ini.ReadInteger("Configuration", "Missing", 7), 7);
  // "[configuration]" differs from "[Configuration]" only in case, so Late is found under the
  // first spelling.
  EXPECT_EQ(ini.ReadString("Configuration", "Late", ""), "1");  // a repeated section continues
  // Entries come back in file order as key/value pairs. The line "bare" counts as a key with an
  // empty value, which makes two entries.
  auto values = ini.ReadSectionValues("WebForwarding");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].first, "old.example.com");
  EXPECT_EQ(values[0].second, "http://new.example.com/");
  EXPECT_EQ(values[1].second, "");
}

TEST(IniFile, MissingFileIsEmpty) {
  // The constructor does not fail on a directory that does not exist. The file reports it is
  // absent, and every read returns its fallback.
  TIniFile ini("/nonexistent/dir/none.ini");
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(ini.ReadString("A", "B", "fallback"), "fallback");
}

// The comment rule: a ";" or "#" after a blank starts a comment; one without a blank before it,
// or inside double quotes, belongs to the value.
TEST(IniFile, InlineCommentsAndQuotedValues) {
  struct Case {
    const char* line;
    const char* value;
  };
  // Traced rule: in "V=a;b #c" the ";" has no blank before it and stays in the value, the " #"
  // starts a comment, and trailing blanks are trimmed, giving "a;b". In "V=\"unclosed ; x" there
  // is no closing quote, so the text is not a quoted value and " ;" starts the comment.
  const Case cases[] = {
      {"V=1   ; a comment", "1"},
      {"V=smPersonal\t# a comment", "smPersonal"},
      {"V=/var/lib/tessarin/data   ; the library's logs", "/var/lib/tessarin/data"},
      {"V=Driver=X;Server=Y;Uid=u", "Driver=X;Server=Y;Uid=u"},
      {"V=Driver={ODBC Driver 18};Server=h ; the server", "Driver={ODBC Driver 18};Server=h"},
      {"V=http://h/x#part", "http://h/x#part"},
      {"V=   ; nothing but a comment", ""},
      {"V=\"se ;cret #1\"  ; quoted", "se ;cret #1"},
      {"V=\" padded \"", " padded "},
      {"V=\"a\" b", "\"a\" b"},  // text after the closing quote: not a quoted value
      {"V=\"unclosed ; x", "\"unclosed"},
      {"V=a;b #c", "a;b"},
  };
  for (const Case& c : cases) {
    // Each line follows a header that carries its own inline comment, so header comments are
    // exercised too. The fallback "missing" separates an absent key from an empty value.
    TIniFile ini = TIniFile::FromText(std::string("[S]   ; section comment\n") + c.line + "\n");
    EXPECT_EQ(ini.ReadString("S", "V", "missing"), c.value) << c.line;
  }
}

TEST(IniFile, ByteOrderMarkIsSkipped) {
  // The mark comes before the first header. The value is found only if the mark is skipped before
  // "[General]" is recognised.
  TIniFile ini = TIniFile::FromText("\xEF\xBB\xBF[General]\r\nServerMode=smPersonal\r\n");
  EXPECT_EQ(ini.ReadString("General", "ServerMode", ""), "smPersonal");
}

// The checked readers refuse a value that does not parse, naming file, section, key and value;
// a missing key gives the fallback.
TEST(IniFile, CheckedReadersNameTheFileSectionKeyAndValue) {
  // The second argument is the name that error messages report. Ctl holds a raw control byte
  // between two letters.
  const TIniFile ini = TIniFile::FromText(
      "[S]\nN=42 ; fine\nBad=12x\nLow=-1\nB1=TRUE\nB0=off\nBadB=2\nC=smweb\nBadC=smEnterprise\nCtl=a\x01z\n",
      "/etc/x.ini");
  // The arguments after the fallback are the inclusive bounds. The value 42 lies in 0..100, and
  // its inline "; fine" comment is stripped before the number is parsed.
  EXPECT_EQ(ini.ReadCheckedInteger("S", "N", 7, 0, 100), 42);
  EXPECT_EQ(ini.ReadCheckedInteger("S", "Missing", 7, 0, 100), 7);
  // Booleans match without regard to case: "TRUE" reads true and "off" reads false.
  EXPECT_TRUE(ini.ReadCheckedBool("S", "B1", false));
  EXPECT_FALSE(ini.ReadCheckedBool("S", "B0", true));
  EXPECT_TRUE(ini.ReadCheckedBool("S", "Missing", true));
  // "smweb" matches a choice without regard to case, and the spelling from the list, "smWeb", is
  // what comes back.
  EXPECT_EQ(ini.ReadChoice("S", "C", "x", {"smPersonal", "smWeb"}), "smWeb");
  EXPECT_EQ(ini.ReadChoice("S", "Missing", "x", {"smPersonal", "smWeb"}), "x");

  struct Refused {
    std::function<void()> read;
    std::string message;
  };
  // Each entry pairs a read of a bad value with the exact message it must raise. N=42 parses as a
  // number but lies above the bound of 10. The control byte in Ctl is written as the four
  // characters \x01, so the message stays on one line.
  const Refused refused[] = {
      {[&] { ini.ReadCheckedInteger("S", "Bad", 0, 0, 100); },
       "Invalid setting in /etc/x.ini: [S] Bad=12x (expected a whole number from 0 to 100)"},
      {[&] { ini.ReadCheckedInteger("S", "Low", 0, 0, 100); },
       "Invalid setting in /etc/x.ini: [S] Low=-1 (expected a whole number from 0 to 100)"},
      {[&] { ini.ReadCheckedInteger("S", "N", 0, 0, 10); },
       "Invalid setting in /etc/x.ini: [S] N=42 (expected a whole number from 0 to 10)"},
      {[&] { ini.ReadCheckedBool("S", "BadB", false); },
       "Invalid setting in /etc/x.ini: [S] BadB=2 (expected 1 or 0, true or false, yes or no, on or off)"},
      {[&] { ini.ReadChoice("S", "BadC", "", {"smPersonal", "smWeb"}); },
       "Invalid setting in /etc/x.ini: [S] BadC=smEnterprise (expected one of smPersonal, smWeb)"},
      {[&] { ini.ReadCheckedInteger("S", "Ctl", 0, 0, 1); },
       "Invalid setting in /etc/x.ini: [S] Ctl=a\\x01z (expected a whole number from 0 to 1)"},
  };
  // A read that returns normally counts as a failure. The message from what() must match the
  // expected text exactly.
  for (const Refused& r : refused) {
    try {
      r.read();
      ADD_FAILURE() << "accepted: " << r.message;
    } catch (const ESettingError& E) {
      EXPECT_EQ(std::string(E.what()), r.message);
    }
  }
}
