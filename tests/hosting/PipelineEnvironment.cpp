/*
 * Sets up the process for the pipeline tests. Statics give one temporary root directory and one
 * application-factory slot. A gtest global environment writes three files into the root: the
 * application's resource file, its settings file with one web-forwarding entry, and a host
 * settings file naming the root. It then points the catalog at that host settings file. The
 * library context is built lazily by BuildLibraryContext, which starts the framework units only on
 * the first build and registers the framework servers on each context it builds. TearDown releases
 * the context before it stops the units.
 */
#include "hosting/PipelineEnvironment.h"

#include <gtest/gtest.h>

#include "catalog/ResourceFile.h"
#include "catalog/SystemCatalog.h"
#include "hosting/HostContext.h"
#include "hosting/LibraryContext.h"
#include "hosting/SystemServer.h"
#include "support/LogFiles.h"

TTempDirectory& TPipelineRoot::Directory() {
  // Function-local static: it is made on the first call and shared by every caller, so all test
  // files and logs go to one directory for the whole process.
  static TTempDirectory directory;
  return directory;
}

std::string TPipelineRoot::LogFileName() { return Directory().File("Log/" + TodaysLogFileName()); }

std::string TPipelineRoot::LogText() { return ReadWholeFile(LogFileName()); }

THostContext& TPipelineRoot::Context() { return *LibraryContext(); }

std::function<std::unique_ptr<TQuapp>()>& TPipelineRoot::ApplicationFactory() {
  // Empty until a test sets it. It is read each time a context is built, so it must be set before
  // that build.
  static std::function<std::unique_ptr<TQuapp>()> factory;
  return factory;
}

std::unique_ptr<THostContext> BuildLibraryContext() {
  // The initializer of a function-local static runs once, so StartFrameworkUnits is called only on
  // the first build. The comma expression just gives it a value to store.
  static const bool started = (StartFrameworkUnits(), true);  // once per process, as a library's
  (void)started;
  auto& factory = TPipelineRoot::ApplicationFactory();
  auto context = std::make_unique<THostContext>(factory ? factory() : std::make_unique<TQuapp>());
  RegisterFrameworkServers(*context);
  return context;
}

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
    WriteWholeFile(root.File("host-settings.ini"), "[Configuration]\nRootDirectory=" + root.Path() + "\n");
    // The root is found only through this host settings file, so the catalog must know its name
    // before any context is built.
    Catalog().SetHostSettingsFileName(root.File("host-settings.ini"));
  }
  void TearDown() override {
    // The context is released while the framework units it was built on are still running.
    ReleaseLibraryContext();
    StopFrameworkUnits();
  }
};

[[maybe_unused]] ::testing::Environment* const gEnvironment =
    ::testing::AddGlobalTestEnvironment(new TPipelineEnvironment);

}  // namespace
