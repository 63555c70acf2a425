/*
 * Reads INI text into sections of name/value pairs kept in file order, and answers lookups by
 * section and key with case-insensitive matching. The constructor or FromText fills the sections
 * once through Parse. Every Read method then goes through FindValue. The plain ones fall back on a
 * missing value, while the Checked ones and ReadChoice raise ESettingError through RaiseInvalid
 * when a present value is out of range or not allowed.
 */
#include "runtime/IniFile.h"

#include <fstream>
#include <sstream>

#include "runtime/StringUtils.h"

namespace {

constexpr std::string_view cByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char AChar) { return AChar == ' ' || AChar == '\t'; }

// The index of the first ";" or "#" that follows a blank, or npos.
size_t InlineCommentStart(std::string_view AText) {
  // Starting at 1 and requiring a blank before the mark keeps values such as "a;b" whole: in "x ;
  // note" the comment starts at index 2.
  for (size_t i = 1; i < AText.size(); ++i)
    if ((AText[i] == ';' || AText[i] == '#') && IsBlank(AText[i - 1])) return i;
  return std::string_view::npos;
}

std::string WithoutInlineComment(std::string_view AText) {
  return Trim(AText.substr(0, InlineCommentStart(AText)));
}

// A text fit for one line of a log or a terminal: control characters and bytes of 0x7F become
// \xNN; at most 200 characters.
std::string Printable(std::string_view AText) {
  // File text and caller text both pass through here before they reach an error message, so the
  // cap and the escaping keep each setting to one readable line; a tab becomes \x09.
  constexpr size_t cLimit = 200;
  std::string result;
  for (size_t i = 0; i < AText.size() && i < cLimit; ++i) {
    const auto byte = static_cast<unsigned char>(AText[i]);
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char cHex[] = "0123456789ABCDEF";
      result += "\\x";
      result += cHex[byte >> 4];
      result += cHex[byte & 0xF];
    } else {
      result += AText[i];
    }
  }
  if (AText.size() > cLimit) result += "...";
  return result;
}

}  // namespace

std::string IniValueWithoutComment(std::string_view AText) {
  const std::string text = Trim(AText);
  // A quoted value keeps the blanks and comment marks inside its quotes: "a ; b" ; note gives a ;
  // b. If anything but a comment follows the closing quote, the whole text, quotes included, takes
  // the plain rule.
  if (text.size() >= 2 && text.front() == '"') {
    const size_t closing = text.find('"', 1);
    if (closing != std::string::npos) {
      const std::string rest = Trim(std::string_view(text).substr(closing + 1));
      if (rest.empty() || rest.front() == ';' || rest.front() == '#') return text.substr(1, closing - 1);
    }
  }
  return WithoutInlineComment(AText);  // before trimming: "Key=  ; comment" is empty
}

TIniFile::TIniFile(const std::string& AFileName) : fFileName(AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  // A file that cannot be opened leaves no sections and fExists unset, so every read returns its
  // fallback.
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  fExists = true;
  Parse(content.str());
}

TIniFile TIniFile::FromText(std::string_view AText, std::string AFileName) {
  TIniFile ini;
  // Text given directly counts as an existing file; AFileName is what RaiseInvalid quotes.
  ini.fExists = true;
  ini.fFileName = std::move(AFileName);
  ini.Parse(AText);
  return ini;
}

void TIniFile::Parse(std::string_view AText) {
  if (AText.starts_with(cByteOrderMark)) AText.remove_prefix(cByteOrderMark.size());
  TSection* current = nullptr;
  for (const std::string& rawLine : SplitString(AText, '\n')) {
    std::string line = Trim(rawLine);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      const std::string header = WithoutInlineComment(line);
      if (header.back() == ']') {
        std::string name = Trim(std::string_view(header).substr(1, header.size() - 2));
        // A repeated header, in any letter case, reopens the first section, so its entries join
        // the earlier ones. FindSection is const, so its pointer is cast back before entries are
        // written through it.
        current = const_cast<TSection*>(FindSection(name));
        if (!current) current = &fSections.emplace_back(TSection{name, {}});
        continue;
      }
    }
    // Lines before the first header belong to no section and are dropped.
    if (!current) continue;
    size_t equals = line.find('=');
    // A line without "=" becomes a key with an empty value; this includes a bracketed line that is
    // not closed by "]".
    if (equals == std::string::npos)
      current->Entries.emplace_back(WithoutInlineComment(line), std::string());
    else
      current->Entries.emplace_back(Trim(std::string_view(line).substr(0, equals)),
                                    IniValueWithoutComment(std::string_view(line).substr(equals + 1)));
  }
}

const TIniFile::TSection* TIniFile::FindSection(std::string_view AName) const {
  for (const TSection& section : fSections)
    if (SameText(section.Name, AName)) return &section;
  return nullptr;
}

std::optional<std::string> TIniFile::FindValue(std::string_view ASection, std::string_view AKey) const {
  // With duplicate keys the first one wins.
  if (const TSection* found = FindSection(ASection))
    for (const auto& [name, value] : found->Entries)
      if (SameText(name, AKey)) return value;
  return std::nullopt;
}

std::string TIniFile::ReadString(std::string_view ASection, std::string_view AKey, std::string_view AFallback) const {
  std::optional<std::string> value = FindValue(ASection, AKey);
  return value ? *value : std::string(AFallback);
}

int32_t TIniFile::ReadInteger(std::string_view ASection, std::string_view AKey, int32_t AFallback) const {
  return StrToIntDef(ReadString(ASection, AKey, ""), AFallback);
}

bool TIniFile::ReadBool(std::string_view ASection, std::string_view AKey, bool AFallback) const {
  // Any nonzero number is true. Text that TryStrToInt rejects gives AFallback, including words
  // that ReadCheckedBool accepts.
  auto value = TryStrToInt(ReadString(ASection, AKey, ""));
  return value ? *value != 0 : AFallback;
}

void TIniFile::RaiseInvalid(std::string_view ASection, std::string_view AKey, std::string_view AValue,
                            std::string_view AExpected) const {
  throw ESettingError("Invalid setting in " + Printable(fFileName) + ": [" + Printable(ASection) + "] " +
                      Printable(AKey) + "=" + Printable(AValue) + " (" + std::string(AExpected) + ")");
}

int32_t TIniFile::ReadCheckedInteger(std::string_view ASection, std::string_view AKey, int32_t AFallback,
                                     int32_t AMinimum, int32_t AMaximum) const {
  const std::optional<std::string> text = FindValue(ASection, AKey);
  // Only a present value is checked; a missing key returns AFallback even when it lies outside the
  // range.
  if (!text) return AFallback;
  const std::optional<int32_t> value = TryStrToInt(*text);
  // With a range of 1 to 10, the value "0" raises "expected a whole number from 1 to 10".
  if (!value || *value < AMinimum || *value > AMaximum)
    RaiseInvalid(ASection, AKey, *text,
                 "expected a whole number from " + std::to_string(AMinimum) + " to " + std::to_string(AMaximum));
  return *value;
}

bool TIniFile::ReadCheckedBool(std::string_view ASection, std::string_view AKey, bool AFallback) const {
  const std::optional<std::string> text = FindValue(ASection, AKey);
  if (!text) return AFallback;
  for (std::string_view yes : {"1", "true", "yes", "on"})
    if (SameText(*text, yes)) return true;
  for (std::string_view no : {"0", "false", "no", "off"})
    if (SameText(*text, no)) return false;
  RaiseInvalid(ASection, AKey, *text, "expected 1 or 0, true or false, yes or no, on or off");
}

std::string TIniFile::ReadChoice(std::string_view ASection, std::string_view AKey, std::string_view AFallback,
                                 const std::vector<std::string_view>& AChoices) const {
  const std::optional<std::string> text = FindValue(ASection, AKey);
  if (!text) return std::string(AFallback);
  std::string expected = "expected one of";
  for (size_t i = 0; i < AChoices.size(); ++i) {
    // A match returns the choice's own spelling, so "DEBUG" against "Debug" yields "Debug"; the
    // expected list is complete only once nothing has matched.
    if (SameText(*text, AChoices[i])) return std::string(AChoices[i]);
    expected += (i == 0 ? " " : ", ") + std::string(AChoices[i]);
  }
  RaiseInvalid(ASection, AKey, *text, expected);
}

bool TIniFile::SectionExists(std::string_view ASection) const { return FindSection(ASection) != nullptr; }

std::vector<TIniFile::TNameValue> TIniFile::ReadSectionValues(std::string_view ASection) const {
  const TSection* found = FindSection(ASection);
  // Returns a copy of the entries in file order, duplicates included; an unknown section gives an
  // empty list.
  return found ? found->Entries : std::vector<TNameValue>();
}
