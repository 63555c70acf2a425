// Runs the make_resource_file tool and reads what it wrote through the catalog.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "catalog/CatalogTestSupport.h"
#include "catalog/SystemCatalog.h"

namespace {

// TESSARIN_BUILD_DIR points at the build tree. Without it, the tool is looked up relative to the
// current directory.
std::string ToolPath() {
  const char* build = std::getenv("TESSARIN_BUILD_DIR");
  return std::string(build ? build : ".") + "/tools/make_resource_file/make_resource_file";
}

// The tool's exit status; its output goes to AOutput.
int RunTool(const std::string& AArguments, const std::string& AOutput) {
  // The command line passes through the shell, so arguments arrive already shell-quoted, and both
  // output streams end up in AOutput. std::system returns a wait status: a normal exit yields its
  // exit code, and anything else, such as death by a signal, yields -1.
  const int status = std::system((ToolPath() + " " + AArguments + " >" + AOutput + " 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class MakeResourceFileTest : public ::testing::Test {
 protected:
  // Makes the temporary folder the root, which is where the tool wrote its output, and then
  // initializes in plug-in mode, which reads the resource file from that root.
  std::unique_ptr<TCatalog> LoadCatalog() {
    WriteFile(fTemp.Path() + "/host.ini", "[Configuration]\nRootDirectory=" + fTemp.Path() + "\n");
    auto catalog = std::make_unique<TCatalog>();
    catalog->SetHostSettingsFileName(fTemp.Path() + "/host.ini");
    catalog->Initialize(rmPlugIn);
    return catalog;
  }

  TTempFolder fTemp;
  // Members are initialized in declaration order, so fTemp exists before these paths are built
  // from it.
  std::string fOutput = fTemp.Path() + "/Tessarin.Vqr";
  std::string fLog = fTemp.Path() + "/tool.log";
};

TEST_F(MakeResourceFileTest, DefaultsDescribeTheServiceInThePlugInHost) {
  ASSERT_EQ(RunTool("--output " + fOutput + " --compiler-version 'GNU C++ 12.2.0'", fLog), 0);
  auto catalog = LoadCatalog();
  EXPECT_EQ(catalog->QuappTitle, "Tessarin");
  EXPECT_EQ(catalog->QuappBrowserCharSet, "utf-8");
  EXPECT_EQ(catalog->QuappType, xtVelderPlugin);
  EXPECT_TRUE(catalog->UseCompression);
  EXPECT_EQ(catalog->fPublishedBaseURL, "tessarin");
  EXPECT_EQ(catalog->CompilerVersion, "GNU C++ 12.2.0");
  EXPECT_FALSE(catalog->FRequiresVQD);
  // A generated GUID: 36 characters inside a pair of braces.
  EXPECT_EQ(catalog->QuappGUID.size(), 38u);
  EXPECT_EQ(catalog->QuappGUID.front(), '{');
}

TEST_F(MakeResourceFileTest, OptionsChangeTheirValues) {
  ASSERT_EQ(RunTool("--output " + fOutput +
                        " --title T --charset iso-8859-1 --host-kind apache-plugin --compression off"
                        " --published-base-url /acl --guid '{0123ABCD-4567-89AB-CDEF-0123456789AB}'",
                    fLog),
            0);
  auto catalog = LoadCatalog();
  EXPECT_EQ(catalog->QuappTitle, "T");
  EXPECT_EQ(catalog->QuappBrowserCharSet, "iso-8859-1");
  EXPECT_EQ(catalog->QuappType, xtApachePlugin);
  EXPECT_FALSE(catalog->UseCompression);
  // The published base URL gains a leading and a trailing slash for this host kind.
  EXPECT_EQ(catalog->FBaseURL, "/acl/");
  EXPECT_EQ(catalog->QuappGUID, "{0123ABCD-4567-89AB-CDEF-0123456789AB}");
}

TEST_F(MakeResourceFileTest, UsageErrorsAreRefused) {
  const std::string cases[] = {
      "",                                          // no --output
      "--output " + fOutput + " --host-kind 7",    // unknown host kind
      "--output " + fOutput + " --guid '{0123abcd-4567-89AB-CDEF-0123456789AB}'",  // lower case
      "--output " + fOutput + " --compression maybe",
      "--output " + fOutput + " --colour red",     // unknown option
      "--output",                                  // option without its value
  };
  // Each bad command line must end with exit code 2 and leave no output file behind.
  for (const std::string& arguments : cases) {
    EXPECT_EQ(RunTool(arguments, fLog), 2) << arguments;
    EXPECT_FALSE(std::filesystem::exists(fOutput)) << arguments;
  }
}

}  // namespace
