// Small text helpers used across the framework: case-insensitive comparison, case mapping of
// ASCII letters, integer conversion with the framework's lenient rules, and replacement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
bool SameText(std::string_view a, std::string_view b);
bool StartsText(std::string_view prefix, std::string_view text);  // case-insensitive
bool ContainsText(std::string_view text, std::string_view part);  // case-insensitive

// Decimal 32-bit integer with optional surrounding blanks and sign; nullopt when not a number
// or out of range.
std::optional<int32_t> TryStrToInt(std::string_view text);
int32_t StrToIntDef(std::string_view text, int32_t fallback);

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);
std::string ReplaceFirst(std::string_view text, std::string_view from, std::string_view to);
std::vector<std::string> SplitString(std::string_view text, char separator);
std::string Trim(std::string_view text);
// A secret (a session identifier, a key) as it may appear in logs: its last four characters
// after "****", enough to tell entries apart, too little to use; short secrets are all stars.
std::string MaskSecret(std::string_view secret);
