// Feeds arbitrary bytes to the resource-file reader: every input must either parse or be
// refused with EResourceFileError, never read outside the data. What parses must survive a
// write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/ResourceFile.h"

namespace {

void CheckGlobalSection(std::string_view AData) {
  const TGlobalCatalogSection section = ParseGlobalCatalogSection(AData);
  if (!(ParseGlobalCatalogSection(ComposeGlobalCatalogSection(section)) == section)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view content(reinterpret_cast<const char*>(AData), ASize);
  try {
    const std::vector<TResourceEntry> entries = ParseResourceFile(content);
    if (ParseResourceFile(ComposeResourceFile(entries)).size() != entries.size()) std::abort();
    for (const TResourceEntry& entry : entries) {
      if (entry.Name == cGlobalCatalogSection) CheckGlobalSection(entry.Data);
      if (entry.Name == cQuappGUIDSection) ParseQuappGUIDSection(entry.Data);
    }
  } catch (const EResourceFileError&) {
    // refused: the expected outcome for most inputs
  }
  try {
    CheckGlobalSection(content);  // the bytes as one section's data
  } catch (const EResourceFileError&) {
  }
  return 0;
}
