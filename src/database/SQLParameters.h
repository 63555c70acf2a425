// Finds the named parameters (":Name") of an SQL text, skipping literals, quoted identifiers and
// comments, and rewrites the text into the positional form ("?") that a native client binds. A scan
// costs time linear in the text, however many parameters it holds.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

enum class TSQLDialect { sdFirebird, sdMySQL, sdSQLServer, sdOracle };

// Hash and equality of names compared ignoring the letter case of ASCII letters (as SameText),
// for unordered containers looked up by std::string_view without a copy.
struct TSameTextHash {
  using is_transparent = void;
  size_t operator()(std::string_view AText) const;
};
struct TSameTextEqual {
  using is_transparent = void;
  bool operator()(std::string_view ALeft, std::string_view ARight) const;
};

struct TSQLParameterScan {
  // The text with every parameter occurrence replaced by "?".
  std::string PositionalSQL;
  // The name of each occurrence, in text order (a name used twice appears twice).
  std::vector<std::string> Occurrences;
  // Distinct names in order of first appearance (compared ignoring letter case).
  std::vector<std::string> Names;
  // For each occurrence, the index of its name in Names.
  std::vector<size_t> NameIndexes;
  // The offset of each occurrence's "?" in PositionalSQL.
  std::vector<size_t> Offsets;
};

// PositionalSQL with the occurrences renamed ":<APrefix>1", ":<APrefix>2", ... in text order.
std::string NumberedSQL(const TSQLParameterScan& AScan, const std::string& APrefix);

// Scans ASQL. Skipped: '...' literals (MySQL also honours backslash escapes inside them),
// "..." (identifiers, or literals on MySQL), `...` (MySQL), -- and /* */ comments, # comments
// (MySQL), "::" and ":=". In a Firebird "EXECUTE BLOCK" only the header before its AS holds
// parameters: ":Name" inside the block body is a reference to a local variable.
TSQLParameterScan ScanSQLParameters(std::string_view ASQL, TSQLDialect ADialect);

// The scan of ASQL, shared with the earlier scans of the same text on this thread: each thread
// keeps the scans of the recent texts of up to 2 KiB (at most 32 per dialect).
std::shared_ptr<const TSQLParameterScan> SharedSQLParameterScan(std::string_view ASQL, TSQLDialect ADialect);
