// Read-only INI files: "[Section]" headers and "Name=Value" lines; section and key names are
// compared without regard to letter case; lines starting with ";" or "#" are comments.
// A missing or unreadable file reads as an empty file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TIniFile {
 public:
  using TNameValue = std::pair<std::string, std::string>;

  explicit TIniFile(const std::string& fileName);
  static TIniFile FromText(std::string_view text);

  bool Exists() const { return fExists; }
  std::string ReadString(std::string_view section, std::string_view key, std::string_view fallback) const;
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const;
  bool ReadBool(std::string_view section, std::string_view key, bool fallback) const;
  bool SectionExists(std::string_view section) const;
  // The section's entries in file order (duplicates kept); lines without "=" have an empty value.
  std::vector<TNameValue> ReadSectionValues(std::string_view section) const;

 private:
  struct Section {
    std::string name;
    std::vector<TNameValue> entries;
  };
  TIniFile() = default;
  void Parse(std::string_view text);
  const Section* FindSection(std::string_view name) const;

  bool fExists = false;
  std::vector<Section> fSections;
};
