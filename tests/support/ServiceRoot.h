// A root directory the service can start from, as a deployment lays it out: <temp>/app holds the
// built Tessarin.Vqr, <temp>/LocalDorrin.ini the configuration (local mode on an embedded
// Firebird file under <temp>/data). Removed with everything in it when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/TempDirectory.h"

inline std::string BuildDir() {
  const char* dir = std::getenv("TESSARIN_BUILD_DIR");
  return dir ? dir : ".";
}

class TServiceRoot {
 public:
  struct TSetup {
    bool WithResourceFile = true;
    std::string ResourceFile = BuildDir() + "/Tessarin.Vqr";  // the one copied into the root
    std::string IdentityServiceURL = "http://127.0.0.1:9/?cls=soap";  // nothing listens there
    std::string ExtraConfig;                                           // appended to the file
    std::string Configuration;  // when set, the whole file instead of the local-mode default
    // Files written into the parent folder of the root (name relative to it, content) before
    // anything starts there ("system.node" makes the service a system application).
    std::vector<std::pair<std::string, std::string>> TopFiles;
  };

  TServiceRoot() : TServiceRoot(TSetup{}) {}
  explicit TServiceRoot(bool AWithResourceFile) : TServiceRoot(WithResourceFile(AWithResourceFile)) {}
  explicit TServiceRoot(const TSetup& ASetup) {
    std::filesystem::create_directories(Path());
    for (const auto& [name, content] : ASetup.TopFiles) WriteWholeFile(fTop.File(name), content);
    if (ASetup.WithResourceFile) WriteWholeFile(File("Tessarin.Vqr"), ReadWholeFile(ASetup.ResourceFile));
    if (!ASetup.Configuration.empty()) {
      WriteConfig(ASetup.Configuration);
      return;
    }
    WriteConfig("[General]\nServerMode=smPersonal\n"
                "[Services]\nIdentityServiceURL=" + ASetup.IdentityServiceURL + "\n"
                "[DataSource]\nDataSourceType=Firebird\nDatabaseFile=" + fTop.File("data/acl.fdb") + "\n"
                "User=SYSDBA\n" + ASetup.ExtraConfig);
  }

  // The root directory.
  std::string Path() const { return fTop.File("app"); }
  std::string File(const std::string& AName) const { return Path() + "/" + AName; }
  std::string Top(const std::string& AName) const { return fTop.File(AName); }
  void WriteConfig(const std::string& AText) const { WriteWholeFile(fTop.File("LocalDorrin.ini"), AText); }

 private:
  static TSetup WithResourceFile(bool AWithResourceFile) {
    TSetup setup;
    setup.WithResourceFile = AWithResourceFile;
    return setup;
  }

  TTempDirectory fTop;
};
