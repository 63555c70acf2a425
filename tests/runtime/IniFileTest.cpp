#include "runtime/IniFile.h"

#include <gtest/gtest.h>

TEST(IniFile, SectionsKeysAndValues) {
  TIniFile ini = TIniFile::FromText(
      "; comment\r\n[Configuration]\r\nRootDirectory = /srv/app \r\nCount=3\r\n"
      "[WebForwarding]\nold.example.com=http://new.example.com/\nbare\n[configuration]\nLate=1\n");
  EXPECT_EQ(ini.ReadString("configuration", "rootdirectory", ""), "/srv/app");
  EXPECT_EQ(ini.ReadInteger("Configuration", "Count", 0), 3);
  EXPECT_EQ(ini.ReadInteger("Configuration", "Missing", 7), 7);
  EXPECT_EQ(ini.ReadString("Configuration", "Late", ""), "1");  // a repeated section continues
  auto values = ini.ReadSectionValues("WebForwarding");
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].first, "old.example.com");
  EXPECT_EQ(values[0].second, "http://new.example.com/");
  EXPECT_EQ(values[1].second, "");
}

TEST(IniFile, MissingFileIsEmpty) {
  TIniFile ini("/nonexistent/dir/none.ini");
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(ini.ReadString("A", "B", "fallback"), "fallback");
}
