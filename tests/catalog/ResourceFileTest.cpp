/*
 * Pins the binary layout of the resource file and of its global catalog section. TResourceWriter
 * writes 32-bit little-endian integers, booleans as such integers, and strings as a length
 * followed by the bytes. ComposeResourceFile writes an entry count and then the name, extension
 * and data of each entry as strings. Each parse function must read back every value its compose
 * counterpart wrote, including when the optional connector and version groups are left out.
 * TResourceReader errors name the section and the offset of the fault.
 */
#include "catalog/ResourceFile.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// Every field gets a value different from its default, so a round trip notices any field the
// writer or the parser drops, swaps or misplaces.
TGlobalCatalogSection FullSection() {
  TGlobalCatalogSection s;
  s.QuappTitle = "Title";
  s.QuappBrowserCharSet = "iso-8859-1";
  s.QuappType = 3;
  s.DatabaseName = "acl.fdb";
  s.HasConnectorDetails = true;
  s.DriverID = "firebird";
  s.User = "sysdba";
  s.Password = "secret";
  s.ConnectionString = "cs";
  s.SetDirectory = true;
  s.IdentLeftQuote = "[";
  s.IdentRightQuote = "]";
  s.ParamLeftQuote = ":";
  s.ParamRightQuote = "";
  s.CharacterSet = "UTF8";
  s.DefaultPage = "home";
  s.DefaultPhonePage = "phone";
  s.DefaultTabletPage = "tablet";
  s.DefaultMobilePage = "mobile";
  s.UseFormAsDefaultPage = s.UseTabletPage = s.LogoutWhenIdle = s.UseCompression = true;
  s.CertificateFile = "cert.pem";
  s.CertificateKeyFile = "key.pem";
  s.IdleTimeBeforeLogout = 600;
  s.HttpPort = 8080;
  s.HttpsPort = 8443;
  s.BackgroundColor = "#fff";
  s.ImageEffectHeight = -7;
  s.CustomImage = {"c.png", "repeat", "1", "2", 0};
  s.TextureImage = {"t.png", "no-repeat", "3", "4", 50};
  s.GlareImage = {"g.png", "repeat-x", "5", "6", 75};
  s.WebPageAlignment = 2;
  s.LogStartupSteps = true;
  s.MarginLeft = 1;
  s.MarginTop = 2;
  s.MarginRight = 3;
  s.MarginBottom = 4;
  s.OldBrowserSupport = true;
  s.MimeTypes = {{"text/css", ".css"}, {"image/png", ".png"}};
  s.PublishedBaseURL = "/acl";
  s.DefaultTheme = "dark";
  s.HTMLHeaderLines = {"<meta a>", "", "<meta b>"};
  s.CompilerVersion = "GNU C++ 12";
  s.RequiresVQD = false;
  s.VersionAvailable = true;
  s.VersionMajor = 2020;
  s.VersionMinor = 0;
  s.VersionRelease = 5;
  s.VersionBuild = 22;
  s.EnableAnimations = true;
  s.SharedFrameworkURL = "https://cdn/x";
  return s;
}

TEST(ResourceFileTest, EncodingIsLittleEndianWithLengthPrefixedStrings) {
  TResourceWriter writer;
  // -2 in two's complement is FE FF FF FF, and 0x01020304 comes out as 04 03 02 01, which pins the
  // byte order. true is a four-byte 1, and "ab" follows its length 2.
  writer.WriteInteger(-2);
  writer.WriteInteger(0x01020304);
  writer.WriteBoolean(true);
  writer.WriteString("ab");
  EXPECT_EQ(writer.Data(), "\xFE\xFF\xFF\xFF\x04\x03\x02\x01\x01\x00\x00\x00\x02\x00\x00\x00" "ab"s);

  // A single entry: count 1, then name, extension and data, each prefixed with its length.
  EXPECT_EQ(ComposeResourceFile({{"a", ".x", "hi"}}),
            "\x01\0\0\0" "\x01\0\0\0a" "\x02\0\0\0.x" "\x02\0\0\0hi"s);
  // The GUID section is one length-prefixed string and nothing else.
  EXPECT_EQ(ComposeQuappGUIDSection("{G}"), "\x03\0\0\0{G}"s);
}

TEST(ResourceFileTest, GlobalSectionHasFiftyFiveValuesWhenOptionalGroupsAreAbsent) {
  // Both optional groups are off by default. The ports and RequiresVQD are cleared explicitly so
  // that every value written is zero.
  TGlobalCatalogSection empty;
  empty.HttpPort = 0;
  empty.HttpsPort = 0;
  empty.RequiresVQD = false;
  // Every value is then a zero integer or an empty string: 55 times four zero bytes.
  EXPECT_EQ(ComposeGlobalCatalogSection(empty), std::string(55 * 4, '\0'));
  // The start of a section, pinned byte by byte: title, character set, host kind, database.
  TGlobalCatalogSection start = empty;
  start.QuappTitle = "T";
  start.QuappBrowserCharSet = "utf-8";
  start.QuappType = 1;
  start.DatabaseName = "db";
  // The first 28 bytes are 4+1 for "T", 4+5 for "utf-8", 4 for host kind 1, 4+2 for "db", and then
  // 4 zero bytes for the following value.
  EXPECT_EQ(ComposeGlobalCatalogSection(start).substr(0, 28),
            "\x01\0\0\0T" "\x05\0\0\0utf-8" "\x01\0\0\0" "\x02\0\0\0db" "\0\0\0\0"s);
}

TEST(ResourceFileTest, GlobalSectionRoundTripsEveryValue) {
  const TGlobalCatalogSection full = FullSection();
  EXPECT_EQ(ParseGlobalCatalogSection(ComposeGlobalCatalogSection(full)), full);

  TGlobalCatalogSection withoutOptionalGroups = full;
  // Leaving out both groups shifts every later value. Reading SharedFrameworkURL back intact shows
  // the parser skips exactly what the writer left out.
  withoutOptionalGroups.HasConnectorDetails = false;
  withoutOptionalGroups.VersionAvailable = false;
  const TGlobalCatalogSection read = ParseGlobalCatalogSection(ComposeGlobalCatalogSection(withoutOptionalGroups));
  EXPECT_TRUE(read.DriverID.empty() && read.Password.empty() && read.VersionMajor == 0);
  EXPECT_EQ(read.SharedFrameworkURL, full.SharedFrameworkURL);  // the groups after them still line up
}

TEST(ResourceFileTest, FileRoundTripsEntriesInOrder) {
  // A name with a leading control byte, data containing NUL and 0xFF, and an entry whose extension
  // and data are both empty must all come back unchanged and in order.
  const std::vector<TResourceEntry> entries = {
      {std::string(cGlobalCatalogSection), "", ComposeGlobalCatalogSection(FullSection())},
      {"style.css", ".css", "body{}"},
      {"\x02" "debug.js", ".js", std::string("\0\xFF", 2)},
      {"empty", "", ""}};
  const std::vector<TResourceEntry> read = ParseResourceFile(ComposeResourceFile(entries));
  ASSERT_EQ(read.size(), entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(read[i].Name, entries[i].Name);
    EXPECT_EQ(read[i].Extension, entries[i].Extension);
    EXPECT_EQ(read[i].Data, entries[i].Data);
  }
}

TEST(ResourceFileTest, ReaderNamesTheFaultAndItsPlace) {
  // The prefix announces 5 bytes but only 3 follow. The reported offset is 4, where the string's
  // bytes would start after the prefix.
  const std::string data = "\x05\0\0\0abc"s;
  TResourceReader reader(data, "section X");
  try {
    reader.ReadString();
    FAIL() << "a string running past the data was read";
  } catch (const EResourceFileError& E) {
    EXPECT_STREQ(E.what(), "section X: string length 5 runs past the end of the data at offset 4");
  }
}

}  // namespace
