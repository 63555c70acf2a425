// Checks of the library's HTML error page ("The resource cannot be found") as a host delivers it:
// the lines of the body (separated by carriage returns) that carry the texts a caller reads.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline std::vector<std::string> SplitAtCarriageReturns(const std::string& AText) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = AText.find('\r', start)) != std::string::npos; start = end + 1)
    lines.push_back(AText.substr(start, end - start));
  if (start < AText.size()) lines.push_back(AText.substr(start));
  return lines;
}

// The page for a request to APath (the script path, without the query) built with GNU C++.
inline void ExpectResourceNotFoundPage(const std::string& ABody, const std::string& APath) {
  std::vector<std::string> lines = SplitAtCarriageReturns(ABody);
  ASSERT_EQ(lines.size(), 28u) << ABody;
  EXPECT_EQ(lines[0], "<html>");
  EXPECT_EQ(lines[2], "    <title>The resource cannot be found</title>");
  EXPECT_EQ(lines[17], "  <span><H1>Server Error in 'Tessarin' Application.<hr width=100% size=1 color=silver></H1>");
  EXPECT_EQ(lines[20],
            "  <b> Description: </b>The resource you are looking for could have been removed, had its name changed, "
            "or is temporarily unavailable. Resource URL:" + APath);
  EXPECT_EQ(lines[22], "  <b> Requested URL: </b>" + APath + "<br><br>");
  // The version line names the release and the compiler: "Tessarin 2020.0.5.22, GNU C++ 12.2.0".
  EXPECT_EQ(lines[24].rfind("  <b>Version Information:</b>&nbsp;Tessarin ", 0), 0u) << lines[24];
  EXPECT_NE(lines[24].find(", GNU C++ "), std::string::npos) << lines[24];
  EXPECT_EQ(lines[27], "</html>");
}
