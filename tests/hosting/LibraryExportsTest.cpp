// The built libtessarin.so as a host sees it: loaded with dlopen, started, called through its
// exports. Each case runs in a child process with its own root directory, since the library
// starts once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "hosting/Exports.h"
#include "hosting/FakeExtensionControlBlock.h"
#include "support/ChildProcess.h"
#include "support/LogFiles.h"
#include "support/ServiceRoot.h"

namespace {

// The library's exports, resolved by name as a host resolves them.
struct TLibrary {
  explicit TLibrary(const std::string& ARoot) {
    // The root must be in the environment before dlopen, since the library reads it. RTLD_NOW
    // resolves every symbol at load, so a missing dependency fails here rather than on first call.
    setenv("TESSARIN_ROOT_DIRECTORY", ARoot.c_str(), 1);
    Handle = dlopen((BuildDir() + "/libtessarin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    // If loading fails every pointer stays null and Complete reports false.
    if (!Handle) return;
    Startup = reinterpret_cast<decltype(Startup)>(dlsym(Handle, "StartupProc"));
    Version = reinterpret_cast<decltype(Version)>(dlsym(Handle, "GetExtensionVersion"));
    Extension = reinterpret_cast<decltype(Extension)>(dlsym(Handle, "HttpExtensionProc"));
    PluginConf = reinterpret_cast<decltype(PluginConf)>(dlsym(Handle, "PluginConfProc"));
    Shutdown = reinterpret_cast<decltype(Shutdown)>(dlsym(Handle, "ShutdownProc"));
  }
  // True only when the library loaded and all five exports were found.
  bool Complete() const { return Handle && Startup && Version && Extension && PluginConf && Shutdown; }

  void* Handle = nullptr;
  // Each pointer takes the type of the declaration in Exports.h, so the dlsym casts match the
  // signatures a host calls.
  decltype(&StartupProc) Startup = nullptr;
  decltype(&GetExtensionVersion) Version = nullptr;
  decltype(&HttpExtensionProc) Extension = nullptr;
  decltype(&PluginConfProc) PluginConf = nullptr;
  decltype(&ShutdownProc) Shutdown = nullptr;
};

// Reads today's log file from the Log folder of the root.
std::string TodaysLog(const TServiceRoot& ARoot) { return ReadWholeFile(ARoot.File("Log/" + TodaysLogFileName())); }

}  // namespace

TEST(LibraryExports, StartsFromTheBuiltResourceFileAndAnswersRequests) {
  TServiceRoot root;
  // Each failed step returns its own code, so the parent's status shows which check failed, and 0
  // means every check passed.
  int status = RunInChildProcess([&] {
    TLibrary library(root.Path());
    if (!library.Complete()) return 1;
    if (library.Startup() != 1) return 2;
    TExtensionVersionInfo info{};
    if (library.Version(&info) != 1 || std::string(info.Description) != "Tessarin" || info.Version != 0) return 3;

    TFakeExtensionControlBlock probe;
    probe.SetQueryString("cls=test");
    probe.ServerVariables["URL"] = "/tessarin";
    if (library.Extension(&probe.ECB()) != cStatusSuccess) return 4;
    // The cls=test probe answers "200 OK" with an empty body.
    if (probe.StatusLineText != "200 OK" || !probe.Written.empty()) return 5;

    TFakeExtensionControlBlock unknown;
    unknown.SetQueryString("cls=unknown");
    unknown.ServerVariables["URL"] = "/tessarin";
    library.Extension(&unknown.ECB());
    // An unknown cls gets a page that includes the version information.
    if (unknown.Written.find("<b>Version Information:</b>&nbsp;Tessarin ") == std::string::npos) return 6;

    char block[1024];
    // The return value is the size the text needs, which must fit in 1024 bytes here.
    uint32_t needed = library.PluginConf(block, sizeof block);
    if (needed == 0 || needed > sizeof block) return 7;
    if (std::string(block).find("    SetHandler!@~#$isapi-isa") == std::string::npos) return 8;
    // A 4-byte buffer writes nothing but still reports the same needed size.
    if (library.PluginConf(block, 4) != needed) return 9;  // too small: nothing written, size told

    if (library.Shutdown() != 1) return 10;
    if (TodaysLog(root).find("INFO  Quapp Shutdown Completed.") == std::string::npos) return 11;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(LibraryExports, MissingConfigurationFailsStartupWithoutEndingTheHost) {
  TServiceRoot root;
  // The configuration file sits one level above the root. Without it Startup returns 0, and the
  // log line names that path.
  std::filesystem::remove(root.Top("LocalDorrin.ini"));
  int status = RunInChildProcess([&] {
    TLibrary library(root.Path());
    if (!library.Complete()) return 1;
    if (library.Startup() != 0) return 2;
    std::string expected = "FATAL Start-up failed: [std::runtime_error] Unable to load configuration file: " +
                           root.Path() + "/../LocalDorrin.ini";
    if (TodaysLog(root).find(expected) == std::string::npos) return 3;
    // Returning normally shows that the failed startup did not end the process.
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(LibraryExports, MissingResourceFileFailsStartupWithoutEndingTheHost) {
  TServiceRoot root(false);
  // With this root, Startup and GetExtensionVersion both return 0, and the log names the resource
  // file under the root as not found.
  int status = RunInChildProcess([&] {
    TLibrary library(root.Path());
    if (!library.Complete()) return 1;
    if (library.Startup() != 0) return 2;
    TExtensionVersionInfo info{};
    if (library.Version(&info) != 0) return 3;
    std::string expected = "FATAL VQR file \"" + root.File("Tessarin.Vqr") + "\" not found! The Quapp will now terminate";
    if (TodaysLog(root).find(expected) == std::string::npos) return 4;
    return 0;  // still running: the host decides what to do
  });
  EXPECT_EQ(status, 0);
}
