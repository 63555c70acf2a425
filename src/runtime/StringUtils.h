// Small text helpers used across the framework: case-insensitive comparison, case mapping of
// ASCII letters, integer conversion with the framework's lenient rules, and replacement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

std::string UpperCase(std::string_view AText);
std::string LowerCase(std::string_view AText);
bool SameText(std::string_view ALeft, std::string_view ARight);
bool StartsText(std::string_view APrefix, std::string_view AText);  // case-insensitive
bool ContainsText(std::string_view AText, std::string_view APart);  // case-insensitive

// Decimal 32-bit integer with optional surrounding blanks and sign; nullopt when not a number
// or out of range.
std::optional<int32_t> TryStrToInt(std::string_view AText);
int32_t StrToIntDef(std::string_view AText, int32_t AFallback);

std::string ReplaceAll(std::string_view AText, std::string_view AFrom, std::string_view ATo);
std::string ReplaceFirst(std::string_view AText, std::string_view AFrom, std::string_view ATo);
std::vector<std::string> SplitString(std::string_view AText, char ASeparator);
std::string Trim(std::string_view AText);
// A secret (a session identifier, a key) as it may appear in logs: its last four characters
// after "****", enough to tell entries apart, too little to use; short secrets are all stars.
std::string MaskSecret(std::string_view ASecret);
