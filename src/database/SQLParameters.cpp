#include "database/SQLParameters.h"

#include <cctype>
#include <unordered_map>

#include "runtime/StringUtils.h"

namespace {

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

class TScanner {
 public:
  TScanner(std::string_view ASQL, TSQLDialect ADialect) : fSQL(ASQL), fDialect(ADialect) {}

  TSQLParameterScan Run() {
    fExecuteBlock = fDialect == TSQLDialect::sdFirebird && StartsWithExecuteBlock();
    while (fPos < fSQL.size()) Step();
    return std::move(fResult);
  }

 private:
  bool MySQL() const { return fDialect == TSQLDialect::sdMySQL; }

  // Copies the text from fPos up to and including the closing character AClose.
  void CopyQuoted(char AClose, bool ABackslashEscapes) {
    size_t i = fPos + 1;
    while (i < fSQL.size()) {
      if (ABackslashEscapes && fSQL[i] == '\\') {
        i += 2;
        continue;
      }
      if (fSQL[i] == AClose) {
        if (i + 1 < fSQL.size() && fSQL[i + 1] == AClose) {  // doubled quote
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    CopyTo(i);
  }

  void CopyTo(size_t AEnd) {
    AEnd = std::min(AEnd, fSQL.size());
    fResult.PositionalSQL.append(fSQL.substr(fPos, AEnd - fPos));
    fPos = AEnd;
  }

  void Step() {
    const char c = fSQL[fPos];
    const char next = fPos + 1 < fSQL.size() ? fSQL[fPos + 1] : '\0';
    if (c == '\'') return CopyQuoted('\'', MySQL());
    if (c == '"') return CopyQuoted('"', MySQL());
    if (c == '`' && MySQL()) return CopyQuoted('`', false);
    if (c == '[' && fDialect == TSQLDialect::sdSQLServer) return CopyQuoted(']', false);
    if ((c == '-' && next == '-') || (c == '#' && MySQL())) return CopyTo(fSQL.find('\n', fPos));
    if (c == '/' && next == '*') {
      const size_t end = fSQL.find("*/", fPos + 2);
      return CopyTo(end == std::string_view::npos ? end : end + 2);
    }
    if (c == ':' && (next == ':' || next == '=')) return CopyTo(fPos + 2);
    if (c == ':' && IsNameStart(next) && !fInBlockBody) return TakeParameter();
    if (IsNameChar(c)) return TakeWord();
    if (c == '(') ++fDepth;
    if (c == ')') --fDepth;
    CopyTo(fPos + 1);
  }

  void TakeWord() {
    size_t end = fPos;
    while (end < fSQL.size() && IsNameChar(fSQL[end])) ++end;
    if (fExecuteBlock && fDepth == 0 && SameText(fSQL.substr(fPos, end - fPos), "AS")) fInBlockBody = true;
    CopyTo(end);
  }

  void TakeParameter() {
    size_t end = fPos + 1;
    while (end < fSQL.size() && IsNameChar(fSQL[end])) ++end;
    std::string name(fSQL.substr(fPos + 1, end - fPos - 1));
    fPos = end;
    fResult.Offsets.push_back(fResult.PositionalSQL.size());
    fResult.PositionalSQL.push_back('?');
    const auto [known, added] = fNameIndexes.try_emplace(UpperCase(name), fResult.Names.size());
    if (added) fResult.Names.push_back(name);
    fResult.NameIndexes.push_back(known->second);
    fResult.Occurrences.push_back(std::move(name));
  }

  bool StartsWithExecuteBlock() const {
    std::vector<std::string> words;
    size_t i = 0;
    while (words.size() < 2 && i < fSQL.size()) {
      while (i < fSQL.size() && std::isspace(static_cast<unsigned char>(fSQL[i]))) ++i;
      size_t start = i;
      while (i < fSQL.size() && IsNameChar(fSQL[i])) ++i;
      if (i == start) break;
      words.emplace_back(fSQL.substr(start, i - start));
    }
    return words.size() == 2 && SameText(words[0], "EXECUTE") && SameText(words[1], "BLOCK");
  }

  std::string_view fSQL;
  TSQLDialect fDialect;
  size_t fPos = 0;
  int fDepth = 0;
  bool fExecuteBlock = false;
  bool fInBlockBody = false;
  std::unordered_map<std::string, size_t> fNameIndexes;  // upper-cased name -> index in Names
  TSQLParameterScan fResult;
};

}  // namespace

std::string NumberedSQL(const TSQLParameterScan& AScan, const std::string& APrefix) {
  std::string result;
  size_t from = 0;
  for (size_t i = 0; i < AScan.Offsets.size(); ++i) {
    result.append(AScan.PositionalSQL, from, AScan.Offsets[i] - from);
    result += ":" + APrefix + std::to_string(i + 1);
    from = AScan.Offsets[i] + 1;
  }
  result.append(AScan.PositionalSQL, from, std::string::npos);
  return result;
}

TSQLParameterScan ScanSQLParameters(std::string_view ASQL, TSQLDialect ADialect) {
  return TScanner(ASQL, ADialect).Run();
}
