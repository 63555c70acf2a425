/*
 * Loads the extension library with dlopen and resolves its exports by name. A missing required
 * export fails the whole constructor, while SetHostMetricsProc may stay null. The configuration
 * block is fetched by a size query and then a copy, and RenderPluginConfiguration turns it into
 * printable lines.
 */
#include "ExtensionLibrary.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

namespace {

template <typename T>
T Resolve(void* AHandle, const char* AName, const std::string& APath) {
  void* address = dlsym(AHandle, AName);
  if (address == nullptr) throw ELibraryLoadError(APath + " does not export " + AName);
  return reinterpret_cast<T>(address);
}

}  // namespace

TExtensionLibrary::TExtensionLibrary(const std::string& APath) {
  // RTLD_NOW resolves every symbol at load, so an unresolvable reference fails here rather than at
  // a later call.
  fHandle = dlopen(APath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (fHandle == nullptr) {
    const char* reason = dlerror();
    throw ELibraryLoadError("cannot load " + APath + ": " + (reason ? reason : "unknown reason"));
  }
  try {
    fStartup = Resolve<TStartupProc>(fHandle, "StartupProc", APath);
    fShutdown = Resolve<TShutdownProc>(fHandle, "ShutdownProc", APath);
    fEntry = Resolve<TEntryProc>(fHandle, "EntryProc", APath);
    fPluginConf = Resolve<TPluginConfProc>(fHandle, "PluginConfProc", APath);
    fSetHostMetrics = reinterpret_cast<TSetHostMetricsProc>(dlsym(fHandle, "SetHostMetricsProc"));
  } catch (...) {
    dlclose(fHandle);
    throw;
  }
}

TExtensionLibrary::~TExtensionLibrary() { dlclose(fHandle); }

std::string TExtensionLibrary::PluginConfiguration() const {
  // A null buffer of size 0 asks for the size. A copy that answers with another size is retried
  // with that size, up to three times, and strnlen stops the text at the first NUL.
  uint32_t needed = fPluginConf(nullptr, 0);
  // The block may grow between the two calls only if the root directory changed; ask again then.
  for (int attempt = 0; attempt < 3 && needed > 0; ++attempt) {
    std::vector<char> buffer(needed);
    uint32_t size = fPluginConf(buffer.data(), needed);
    if (size == needed) return std::string(buffer.data(), strnlen(buffer.data(), needed));
    needed = size;
  }
  throw ELibraryLoadError("the library gave no plug-in configuration block");
}

// Example: the lines Dir!@~#$/srv and Flag!@~#$, joined by CR LF, render as 'Dir /srv' and 'Flag',
// each ending in LF; empty lines are dropped.
std::string RenderPluginConfiguration(const std::string& ABlock) {
  constexpr std::string_view cSeparator = "!@~#$";
  std::string text;
  size_t start = 0;
  // The '<=' lets a last line without CR LF through; start then passes the size and ends the loop.
  while (start <= ABlock.size()) {
    size_t end = ABlock.find("\r\n", start);
    if (end == std::string::npos) end = ABlock.size();
    std::string_view line(ABlock.data() + start, end - start);
    if (!line.empty()) {
      size_t at = line.find(cSeparator);
      if (at == std::string_view::npos) {
        text.append(line);
      } else {
        std::string_view value = line.substr(at + cSeparator.size());
        text.append(line.substr(0, at));
        if (!value.empty()) text.append(" ").append(value);
      }
      text += '\n';
    }
    start = end + 2;
  }
  return text;
}

std::string DefaultLibraryPath() {
  std::error_code error;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "libtessarin.so";
  return (program.parent_path() / "libtessarin.so").string();
}
