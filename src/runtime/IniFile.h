// Read-only INI files: "[Section]" headers and "Name=Value" lines; section and key names are
// compared without regard to letter case. A missing or unreadable file reads as an empty file;
// a UTF-8 byte-order mark at the start is skipped.
//
// Comments: a line whose first non-blank character is ";" or "#" is a comment, and so is the
// rest of a line from a ";" or "#" that follows a blank (space or tab):
//   CausalReads=1        ; a comment
// A ";" or "#" with no blank before it belongs to the value (Driver=X;Server=Y, a URL's
// #fragment). A value in double quotes is taken as written between them, blanks, ";" and "#"
// included; a comment may follow the closing quote:
//   Password="se ;cret"  ; the password is: se ;cret
//
// The checked readers (ReadCheckedInteger, ReadCheckedBool, ReadChoice) raise ESettingError
// for a value that is present but does not parse, naming the file, the section, the key and
// the value; a missing key gives the fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ESettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  using TNameValue = std::pair<std::string, std::string>;

  explicit TIniFile(const std::string& AFileName);
  static TIniFile FromText(std::string_view AText, std::string AFileName = "(text)");

  bool Exists() const { return fExists; }
  const std::string& FileName() const { return fFileName; }
  std::string ReadString(std::string_view ASection, std::string_view AKey, std::string_view AFallback) const;
  int32_t ReadInteger(std::string_view ASection, std::string_view AKey, int32_t AFallback) const;
  bool ReadBool(std::string_view ASection, std::string_view AKey, bool AFallback) const;
  bool SectionExists(std::string_view ASection) const;
  // The section's entries in file order (duplicates kept); lines without "=" have an empty value.
  std::vector<TNameValue> ReadSectionValues(std::string_view ASection) const;
  // The value, or nothing when the key is not in the section.
  std::optional<std::string> FindValue(std::string_view ASection, std::string_view AKey) const;

  // A whole number from AMinimum to AMaximum; AFallback when the key is missing.
  int32_t ReadCheckedInteger(std::string_view ASection, std::string_view AKey, int32_t AFallback, int32_t AMinimum,
                             int32_t AMaximum) const;
  // 1, 0, true, false, yes, no, on or off (letter case ignored); AFallback when the key is missing.
  bool ReadCheckedBool(std::string_view ASection, std::string_view AKey, bool AFallback) const;
  // One of AChoices (letter case ignored), returned as the choice is written; AFallback when the
  // key is missing.
  std::string ReadChoice(std::string_view ASection, std::string_view AKey, std::string_view AFallback,
                         const std::vector<std::string_view>& AChoices) const;
  // Raises ESettingError: "Invalid setting in FILE: [SECTION] KEY=VALUE (AExpected)".
  [[noreturn]] void RaiseInvalid(std::string_view ASection, std::string_view AKey, std::string_view AValue,
                                 std::string_view AExpected) const;

 private:
  struct TSection {
    std::string Name;
    std::vector<TNameValue> Entries;
  };
  TIniFile() = default;
  void Parse(std::string_view AText);
  const TSection* FindSection(std::string_view AName) const;

  bool fExists = false;
  std::string fFileName;
  std::vector<TSection> fSections;
};

// The text without what an inline comment adds, unquoted (the rule above); AText is trimmed.
std::string IniValueWithoutComment(std::string_view AText);
