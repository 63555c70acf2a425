/*
 * Turns an SQL text with ":Name" parameters into positional text with "?" and records each
 * occurrence's name, its distinct-name index and the offset of its "?", in one pass. TScanner::Run
 * walks the text with Step: quoted text and comments are skipped whole, words are consumed whole,
 * and each parameter is cut out by TakeParameter, which copies the plain text since the last cut
 * and emits the "?". NameIndex deduplicates names ignoring ASCII case, with TSameTextHash and
 * TSameTextEqual for many names. SharedSQLParameterScan keeps finished scans per thread and per
 * dialect.
 */
#include "database/SQLParameters.h"

#include <functional>
#include <unordered_map>

#include "runtime/StringUtils.h"

size_t TSameTextHash::operator()(std::string_view AText) const {
  // Only ASCII upper-case letters are folded, so names that differ only in ASCII case hash alike,
  // as TSameTextEqual requires.
  size_t hash = 14695981039346656037ull;  // FNV-1a over the lower-cased bytes
  for (char ch : AText) hash = (hash ^ static_cast<unsigned char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch)) * 1099511628211ull;
  return hash;
}

bool TSameTextEqual::operator()(std::string_view ALeft, std::string_view ARight) const {
  // The exact comparison is tried first as a cheap path before the case-ignoring one.
  return ALeft == ARight || SameText(ALeft, ARight);  // names are mostly written alike
}

namespace {

// ASCII only, as the C locale classifies.
bool IsLetter(char AChar) { return (AChar >= 'a' && AChar <= 'z') || (AChar >= 'A' && AChar <= 'Z'); }
bool IsNameStart(char AChar) { return IsLetter(AChar) || AChar == '_'; }
bool IsNameChar(char AChar) { return IsLetter(AChar) || (AChar >= '0' && AChar <= '9') || AChar == '_' || AChar == '$'; }
bool IsBlank(char AChar) { return AChar == ' ' || (AChar >= '\t' && AChar <= '\r'); }

// Walks the text once; plain text between parameters is copied in runs, not character by
// character, and the names are deduplicated through an index once there are many of them.
class TScanner {
 public:
  TScanner(std::string_view ASQL, TSQLDialect ADialect) : fSQL(ASQL), fDialect(ADialect) {}

  TSQLParameterScan Run() {
    // The positional text is never longer than the source, since each ":name" of two or more
    // characters becomes one "?".
    fResult.PositionalSQL.reserve(fSQL.size());
    // Only a text whose first two words are EXECUTE BLOCK gets the block-body rule.
    fExecuteBlock = fDialect == TSQLDialect::sdFirebird && StartsWithExecuteBlock();
    while (fPos < fSQL.size()) Step();
    // Copies the plain text after the last parameter.
    fResult.PositionalSQL.append(fSQL.substr(fCopied));
    return std::move(fResult);
  }

 private:
  static constexpr size_t cNamesSearchedInPlace = 8;

  bool MySQL() const { return fDialect == TSQLDialect::sdMySQL; }

  // Moves past the quoted text at fPos, up to and including the closing character AClose.
  void SkipQuoted(char AClose, bool ABackslashEscapes) {
    size_t i = fPos + 1;
    while (i < fSQL.size()) {
      if (ABackslashEscapes && fSQL[i] == '\\') {
        // The escaped character is jumped over with the backslash; running past the end is clamped
        // by SkipTo.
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
    SkipTo(i);
  }

  // Clamping lets npos from find mean "to the end of the text", so an unclosed comment or quote
  // ends the scan.
  void SkipTo(size_t AEnd) { fPos = std::min(AEnd, fSQL.size()); }

  void Step() {
    const char c = fSQL[fPos];
    const char next = fPos + 1 < fSQL.size() ? fSQL[fPos + 1] : '\0';
    if (c == '\'') return SkipQuoted('\'', MySQL());
    if (c == '"') return SkipQuoted('"', MySQL());
    if (c == '`' && MySQL()) return SkipQuoted('`', false);
    if (c == '[' && fDialect == TSQLDialect::sdSQLServer) return SkipQuoted(']', false);
    // A line comment is skipped up to its newline; the newline itself is then ordinary text.
    if ((c == '-' && next == '-') || (c == '#' && MySQL())) return SkipTo(fSQL.find('\n', fPos));
    if (c == '/' && next == '*') {
      const size_t end = fSQL.find("*/", fPos + 2);
      return SkipTo(end == std::string_view::npos ? end : end + 2);
    }
    // "::" and ":=" are skipped as a pair, so in "x::int" the "int" is not taken as a parameter.
    if (c == ':' && (next == ':' || next == '=')) return SkipTo(fPos + 2);
    // Once inside a Firebird block body, ":Name" stays in the text as a local-variable reference.
    if (c == ':' && IsNameStart(next) && !fInBlockBody) return TakeParameter();
    // A whole word is consumed, so a ':' can only start a parameter where a word does not run into
    // it.
    if (IsNameChar(c)) return TakeWord();
    // Parentheses inside quotes or comments never reach here, because those were skipped whole.
    if (c == '(') ++fDepth;
    if (c == ')') --fDepth;
    ++fPos;
  }

  void TakeWord() {
    size_t end = fPos;
    while (end < fSQL.size() && IsNameChar(fSQL[end])) ++end;
    // Only an AS outside all parentheses starts the body; fInBlockBody is never reset, so the rest
    // of the text is body.
    if (fExecuteBlock && fDepth == 0 && SameText(fSQL.substr(fPos, end - fPos), "AS")) fInBlockBody = true;
    fPos = end;
  }

  void TakeParameter() {
    size_t end = fPos + 1;
    while (end < fSQL.size() && IsNameChar(fSQL[end])) ++end;
    const std::string_view name = fSQL.substr(fPos + 1, end - fPos - 1);
    // For "a = :x", this copies "a = ", records offset 4 and appends "?", so PositionalSQL becomes
    // "a = ?".
    fResult.PositionalSQL.append(fSQL.substr(fCopied, fPos - fCopied));
    fResult.Offsets.push_back(fResult.PositionalSQL.size());
    fResult.PositionalSQL.push_back('?');
    fPos = fCopied = end;
    fResult.NameIndexes.push_back(NameIndex(name));
    fResult.Occurrences.emplace_back(name);
  }

  // The index of AName in Names, adding it when it is new.
  size_t NameIndex(std::string_view AName) {
    auto& names = fResult.Names;
    // Up to 8 names are searched linearly; at the eighth distinct name the hash index is built
    // once from fNameTexts and then used for every later lookup.
    if (names.size() < cNamesSearchedInPlace) {
      for (size_t i = 0; i < names.size(); ++i)
        if (SameText(names[i], AName)) return i;
    } else {
      if (fNameIndexes.empty())
        for (size_t i = 0; i < names.size(); ++i) fNameIndexes.emplace(fNameTexts[i], i);
      // try_emplace both finds an existing name and registers a new one under the index it is
      // about to get.
      const auto [found, added] = fNameIndexes.try_emplace(AName, names.size());
      if (!added) return found->second;
    }
    // The views point into the source text, which the scanner never copies.
    fNameTexts.push_back(AName);
    names.emplace_back(AName);
    return names.size() - 1;
  }

  bool StartsWithExecuteBlock() const {
    std::string_view words[2];
    size_t count = 0;
    size_t i = 0;
    while (count < 2 && i < fSQL.size()) {
      while (i < fSQL.size() && IsBlank(fSQL[i])) ++i;
      const size_t start = i;
      while (i < fSQL.size() && IsNameChar(fSQL[i])) ++i;
      // A character that is neither blank nor a name character ends the search, so a text starting
      // with a comment is not taken as a block.
      if (i == start) break;
      words[count++] = fSQL.substr(start, i - start);
    }
    return count == 2 && SameText(words[0], "EXECUTE") && SameText(words[1], "BLOCK");
  }

  std::string_view fSQL;
  TSQLDialect fDialect;
  size_t fPos = 0;
  size_t fCopied = 0;  // the text before this offset is in PositionalSQL
  int fDepth = 0;
  bool fExecuteBlock = false;
  bool fInBlockBody = false;
  // Views into the source text, kept so the hash index can be built without copying names.
  std::vector<std::string_view> fNameTexts;  // each name of Names, as it stands in the text
  std::unordered_map<std::string_view, size_t, TSameTextHash, TSameTextEqual> fNameIndexes;  // many names
  TSQLParameterScan fResult;
};

}  // namespace

std::string NumberedSQL(const TSQLParameterScan& AScan, const std::string& APrefix) {
  std::string result;
  size_t from = 0;
  for (size_t i = 0; i < AScan.Offsets.size(); ++i) {
    // For PositionalSQL "a=? and b=?" with offsets 2 and 10 and prefix "p", the result is "a=:p1
    // and b=:p2".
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

std::shared_ptr<const TSQLParameterScan> SharedSQLParameterScan(std::string_view ASQL, TSQLDialect ADialect) {
  constexpr size_t cMaxText = 2048;
  constexpr size_t cMaxScans = 32;
  struct TTextHash {
    using is_transparent = void;
    // The transparent hash together with std::equal_to<> lets find take the string_view without
    // building a std::string.
    size_t operator()(std::string_view AText) const { return std::hash<std::string_view>()(AText); }
  };
  using TScans = std::unordered_map<std::string, std::shared_ptr<const TSQLParameterScan>, TTextHash, std::equal_to<>>;
  // Long texts are scanned each time and never stored.
  if (ASQL.size() > cMaxText) return std::make_shared<const TSQLParameterScan>(ScanSQLParameters(ASQL, ADialect));
  thread_local TScans tvScans[4];  // per dialect
  // One map per dialect value.
  TScans& scans = tvScans[size_t(ADialect) % 4];
  if (const auto found = scans.find(ASQL); found != scans.end()) return found->second;
  // At 32 stored scans the whole map is emptied rather than one entry evicted; callers keep their
  // scans alive through their own shared_ptr.
  if (scans.size() >= cMaxScans) scans.clear();
  auto scan = std::make_shared<const TSQLParameterScan>(ScanSQLParameters(ASQL, ADialect));
  scans.emplace(std::string(ASQL), scan);
  return scan;
}
