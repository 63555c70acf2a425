#include "runtime/IniFile.h"

#include <fstream>
#include <sstream>

#include "runtime/StringUtils.h"

TIniFile::TIniFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  fExists = true;
  Parse(content.str());
}

TIniFile TIniFile::FromText(std::string_view text) {
  TIniFile ini;
  ini.fExists = true;
  ini.Parse(text);
  return ini;
}

void TIniFile::Parse(std::string_view text) {
  Section* current = nullptr;
  for (const std::string& rawLine : SplitString(text, '\n')) {
    std::string line = Trim(rawLine);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      current = const_cast<Section*>(FindSection(name));
      if (!current) current = &fSections.emplace_back(Section{name, {}});
      continue;
    }
    if (!current) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos)
      current->entries.emplace_back(line, std::string());
    else
      current->entries.emplace_back(Trim(std::string_view(line).substr(0, equals)),
                                    Trim(std::string_view(line).substr(equals + 1)));
  }
}

const TIniFile::Section* TIniFile::FindSection(std::string_view name) const {
  for (const Section& section : fSections)
    if (SameText(section.name, name)) return &section;
  return nullptr;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key, std::string_view fallback) const {
  if (const Section* found = FindSection(section))
    for (const auto& [name, value] : found->entries)
      if (SameText(name, key)) return value;
  return std::string(fallback);
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t fallback) const {
  return StrToIntDef(ReadString(section, key, ""), fallback);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool fallback) const {
  auto value = TryStrToInt(ReadString(section, key, ""));
  return value ? *value != 0 : fallback;
}

bool TIniFile::SectionExists(std::string_view section) const { return FindSection(section) != nullptr; }

std::vector<TIniFile::TNameValue> TIniFile::ReadSectionValues(std::string_view section) const {
  const Section* found = FindSection(section);
  return found ? found->entries : std::vector<TNameValue>();
}
