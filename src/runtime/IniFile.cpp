#include "runtime/IniFile.h"

#include <fstream>
#include <sstream>

#include "runtime/StringUtils.h"

TIniFile::TIniFile(const std::string& AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  if (!in) return;
  std::ostringstream content;
  content << in.rdbuf();
  fExists = true;
  Parse(content.str());
}

TIniFile TIniFile::FromText(std::string_view AText) {
  TIniFile ini;
  ini.fExists = true;
  ini.Parse(AText);
  return ini;
}

void TIniFile::Parse(std::string_view AText) {
  TSection* current = nullptr;
  for (const std::string& rawLine : SplitString(AText, '\n')) {
    std::string line = Trim(rawLine);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string name = Trim(std::string_view(line).substr(1, line.size() - 2));
      current = const_cast<TSection*>(FindSection(name));
      if (!current) current = &fSections.emplace_back(TSection{name, {}});
      continue;
    }
    if (!current) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos)
      current->Entries.emplace_back(line, std::string());
    else
      current->Entries.emplace_back(Trim(std::string_view(line).substr(0, equals)),
                                    Trim(std::string_view(line).substr(equals + 1)));
  }
}

const TIniFile::TSection* TIniFile::FindSection(std::string_view AName) const {
  for (const TSection& section : fSections)
    if (SameText(section.Name, AName)) return &section;
  return nullptr;
}

std::string TIniFile::ReadString(std::string_view ASection, std::string_view AKey, std::string_view AFallback) const {
  if (const TSection* found = FindSection(ASection))
    for (const auto& [name, value] : found->Entries)
      if (SameText(name, AKey)) return value;
  return std::string(AFallback);
}

int32_t TIniFile::ReadInteger(std::string_view ASection, std::string_view AKey, int32_t AFallback) const {
  return StrToIntDef(ReadString(ASection, AKey, ""), AFallback);
}

bool TIniFile::ReadBool(std::string_view ASection, std::string_view AKey, bool AFallback) const {
  auto value = TryStrToInt(ReadString(ASection, AKey, ""));
  return value ? *value != 0 : AFallback;
}

bool TIniFile::SectionExists(std::string_view ASection) const { return FindSection(ASection) != nullptr; }

std::vector<TIniFile::TNameValue> TIniFile::ReadSectionValues(std::string_view ASection) const {
  const TSection* found = FindSection(ASection);
  return found ? found->Entries : std::vector<TNameValue>();
}
