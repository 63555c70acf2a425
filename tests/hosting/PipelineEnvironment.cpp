#include "hosting/PipelineEnvironment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "catalog/ResourceFile.h"
#include "catalog/SystemCatalog.h"
#include "hosting/Units.h"

TTempDirectory& TPipelineRoot::Directory() {
  static TTempDirectory directory;
  return directory;
}

std::string TPipelineRoot::LogFileName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return Directory().File("Log/Tessarin_" + std::string(date) + ".log");
}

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
