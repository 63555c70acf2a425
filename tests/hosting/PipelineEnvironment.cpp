#include "hosting/PipelineEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "catalog/ResourceFile.h"
#include "catalog/SystemCatalog.h"
#include "hosting/Units.h"
#include "support/LogFiles.h"

TTempDirectory& TPipelineRoot::Directory() {
  static TTempDirectory directory;
  return directory;
}

std::string TPipelineRoot::LogFileName() { return Directory().File("Log/" + TodaysLogFileName()); }

std::string TPipelineRoot::LogText() { return ReadWholeFile(LogFileName()); }

namespace {

class TPipelineEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    TTempDirectory& root = TPipelineRoot::Directory();
    TGlobalCatalogSection global;
    global.QuappTitle = "Tessarin";
    global.QuappBrowserCharSet = "utf-8";
    global.QuappType = xtVelderPlugin;
    global.UseCompression = true;
    global.PublishedBaseURL = "tessarin";
    global.CompilerVersion = cTestCompilerVersion;
    global.RequiresVQD = false;
    WriteWholeFile(root.File("Tessarin.Vqr"),
                   ComposeApplicationResourceFile(global, "{0F6A3E2C-5B1D-4C8E-9A7F-3D2B1C0E9F84}"));
    WriteWholeFile(root.File("Tessarin.ini"),
                   std::string("[WebForwarding]\n") + cForwardedHost + "=" + cForwardTarget + "\n");
    setenv("TESSARIN_ROOT_DIRECTORY", root.Path().c_str(), 1);
    Catalog().SetHostSettingsFileName(root.File("no-host-settings.ini"));
    InitializeUnits();
    Catalog().Initialize(rmPlugIn);
  }
  void TearDown() override { FinalizeUnits(); }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TPipelineEnvironment);

}  // namespace
