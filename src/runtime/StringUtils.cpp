/*
 * Text helpers that work on ASCII only. Case mapping and case-insensitive comparison change only
 * 'A'..'Z' and 'a'..'z', leaving other bytes, UTF-8 included, unchanged. TryStrToInt parses into a
 * 64-bit value so it can detect 32-bit overflow, and StrToIntDef wraps it with a fallback.
 * Replacement, splitting, trimming and masking take string_view inputs and return new strings.
 */
#include "runtime/StringUtils.h"

#include <cctype>
#include <limits>

namespace {
char AsciiUpper(char AChar) { return (AChar >= 'a' && AChar <= 'z') ? static_cast<char>(AChar - 32) : AChar; }
char AsciiLower(char AChar) { return (AChar >= 'A' && AChar <= 'Z') ? static_cast<char>(AChar + 32) : AChar; }
}  // namespace

std::string UpperCase(std::string_view AText) {
  std::string out(AText);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

std::string LowerCase(std::string_view AText) {
  std::string out(AText);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

bool SameText(std::string_view ALeft, std::string_view ARight) {
  if (ALeft.size() != ARight.size()) return false;
  for (size_t i = 0; i < ALeft.size(); ++i)
    if (AsciiLower(ALeft[i]) != AsciiLower(ARight[i])) return false;
  return true;
}

bool StartsText(std::string_view APrefix, std::string_view AText) {
  return AText.size() >= APrefix.size() && SameText(APrefix, AText.substr(0, APrefix.size()));
}

bool ContainsText(std::string_view AText, std::string_view APart) {
  // An empty APart always matches.
  return LowerCase(AText).find(LowerCase(APart)) != std::string::npos;
}

std::optional<int32_t> TryStrToInt(std::string_view AText) {
  size_t pos = 0;
  while (pos < AText.size() && AText[pos] == ' ') ++pos;
  size_t end = AText.size();
  while (end > pos && AText[end - 1] == ' ') --end;
  bool negative = false;
  // A lone sign is rejected by the empty check that follows.
  if (pos < end && (AText[pos] == '-' || AText[pos] == '+')) negative = AText[pos++] == '-';
  if (pos == end) return std::nullopt;
  int64_t value = 0;
  for (; pos < end; ++pos) {
    if (AText[pos] < '0' || AText[pos] > '9') return std::nullopt;
    value = value * 10 + (AText[pos] - '0');
    // Stopping once past 2147483648, the size of INT32_MIN, keeps long digit strings from
    // overflowing int64. "-2147483648" passes, while "2147483648" fails the range check after the
    // sign.
    if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}

int32_t StrToIntDef(std::string_view AText, int32_t AFallback) {
  return TryStrToInt(AText).value_or(AFallback);
}

std::string ReplaceAll(std::string_view AText, std::string_view AFrom, std::string_view ATo) {
  // An empty AFrom would match at every position, so the text is returned as it is.
  if (AFrom.empty()) return std::string(AText);
  std::string out;
  size_t pos = 0;
  // Searching resumes after each hit, so replaced text is not searched again: ReplaceAll("aaa",
  // "aa", "a") gives "aa".
  for (size_t hit; (hit = AText.find(AFrom, pos)) != std::string_view::npos; pos = hit + AFrom.size()) {
    out.append(AText.substr(pos, hit - pos));
    out.append(ATo);
  }
  out.append(AText.substr(pos));
  return out;
}

std::string ReplaceFirst(std::string_view AText, std::string_view AFrom, std::string_view ATo) {
  size_t hit = AFrom.empty() ? std::string_view::npos : AText.find(AFrom);
  if (hit == std::string_view::npos) return std::string(AText);
  return std::string(AText.substr(0, hit)) + std::string(ATo) + std::string(AText.substr(hit + AFrom.size()));
}

std::vector<std::string> SplitString(std::string_view AText, char ASeparator) {
  std::vector<std::string> parts;
  size_t pos = 0;
  for (size_t hit; (hit = AText.find(ASeparator, pos)) != std::string_view::npos; pos = hit + 1)
    parts.emplace_back(AText.substr(pos, hit - pos));
  parts.emplace_back(AText.substr(pos));
  return parts;
}

std::string Trim(std::string_view AText) {
  size_t start = 0, end = AText.size();
  while (start < end && static_cast<unsigned char>(AText[start]) <= ' ') ++start;
  while (end > start && static_cast<unsigned char>(AText[end - 1]) <= ' ') --end;
  return std::string(AText.substr(start, end - start));
}

std::string MaskSecret(std::string_view ASecret) {
  constexpr size_t cShown = 4;
  // Up to eight characters become all stars, so at least as many stay hidden as are shown:
  // "abcdefghij" gives "****ghij".
  if (ASecret.size() <= 2 * cShown) return std::string(ASecret.size(), '*');
  return "****" + std::string(ASecret.substr(ASecret.size() - cShown));
}
