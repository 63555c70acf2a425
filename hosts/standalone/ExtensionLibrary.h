// The library as tessarind loads it: opened once with dlopen, its exports resolved by name,
// closed when the object goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// The library cannot be opened or lacks an export; the text says which.
class ELibraryLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TExtensionLibrary {
 public:
  using TStartupProc = int (*)();
  using TShutdownProc = int (*)();
  using TEntryProc = uint32_t (*)(void*);
  using TPluginConfProc = uint32_t (*)(char*, uint32_t);
  using TMetricsAppendProc = void (*)(void*, const char*, size_t);
  using THostMetricsProc = void (*)(void*, TMetricsAppendProc, void*);
  using TSetHostMetricsProc = int (*)(THostMetricsProc, void*);

  // Opens the library (its load runs the service's start-up) and resolves StartupProc,
  // ShutdownProc, EntryProc and PluginConfProc, and SetHostMetricsProc when the library has it.
  // Throws ELibraryLoadError.
  explicit TExtensionLibrary(const std::string& APath);
  ~TExtensionLibrary();
  TExtensionLibrary(const TExtensionLibrary&) = delete;
  TExtensionLibrary& operator=(const TExtensionLibrary&) = delete;

  // True when the service runs; false when its start-up failed (the library logged why).
  bool Startup() const { return fStartup() == 1; }
  bool Shutdown() const { return fShutdown() == 1; }
  TEntryProc EntryProc() const { return fEntry; }
  // The plug-in configuration block as the library gives it (lines joined by CR LF, each a
  // directive name, the separator "!@~#$" and the value). Throws ELibraryLoadError on failure.
  std::string PluginConfiguration() const;
  // Hands the library the host's metric families (null: none any more); false when the library
  // takes none.
  bool SetHostMetrics(THostMetricsProc AProc, void* AUserData) const {
    return fSetHostMetrics && fSetHostMetrics(AProc, AUserData) == 1;
  }

 private:
  void* fHandle = nullptr;
  TStartupProc fStartup = nullptr;
  TShutdownProc fShutdown = nullptr;
  TEntryProc fEntry = nullptr;
  TPluginConfProc fPluginConf = nullptr;
  TSetHostMetricsProc fSetHostMetrics = nullptr;  // optional
};

// The block of PluginConfiguration written as configuration lines: the separator becomes a
// blank (none when the value is empty), lines end with "\n".
std::string RenderPluginConfiguration(const std::string& ABlock);

// libtessarin.so in the folder of the running program.
std::string DefaultLibraryPath();
