// Feeds arbitrary text to the INI reader and reads it the way the catalog does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runtime/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const TIniFile ini = TIniFile::FromText(std::string_view(reinterpret_cast<const char*>(AData), ASize));
  for (const auto& [key, section] : ini.ReadSectionValues("QuappPlugins")) {
    ini.ReadString(section, "Name", "");
    ini.ReadString(key, "Path", "");
  }
  ini.ReadSectionValues("WebForwarding");
  for (const auto& [name, value] : ini.ReadSectionValues("PostLimits")) ini.ReadInteger("PostLimits", name, 0);
  ini.ReadBool("Configuration", "BaseURLCount", false);
  ini.SectionExists("Configuration");
  return 0;
}
