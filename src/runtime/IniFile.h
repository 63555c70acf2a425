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

  explicit TIniFile(const std::string& AFileName);
  static TIniFile FromText(std::string_view AText);

  bool Exists() const { return fExists; }
  std::string ReadString(std::string_view ASection, std::string_view AKey, std::string_view AFallback) const;
  int32_t ReadInteger(std::string_view ASection, std::string_view AKey, int32_t AFallback) const;
  bool ReadBool(std::string_view ASection, std::string_view AKey, bool AFallback) const;
  bool SectionExists(std::string_view ASection) const;
  // The section's entries in file order (duplicates kept); lines without "=" have an empty value.
  std::vector<TNameValue> ReadSectionValues(std::string_view ASection) const;

 private:
  struct TSection {
    std::string Name;
    std::vector<TNameValue> Entries;
  };
  TIniFile() = default;
  void Parse(std::string_view AText);
  const TSection* FindSection(std::string_view AName) const;

  bool fExists = false;
  std::vector<TSection> fSections;
};
