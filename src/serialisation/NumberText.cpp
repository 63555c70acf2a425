// Number texts of the serializers.
#include "serialisation/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "runtime/StringUtils.h"

namespace {

// "1E+20" / "1e-07" -> "1E20" / "1E-7".
std::string NormaliseExponent(std::string AText) {
  // %G writes "E" and to_chars writes "e", so both are looked for.
  const size_t e = AText.find_first_of("eE");
  if (e == std::string::npos) return AText;
  std::string mantissa = AText.substr(0, e);
  std::string exponent = AText.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    if (exponent[0] == '-') sign = "-";
    exponent.erase(0, 1);
  }
  const size_t digits = exponent.find_first_not_of('0');
  // An exponent of zeros only (or none) becomes "0". For "1e-07", the sign "-" is kept and "07"
  // becomes "7", giving "1E-7".
  exponent = digits == std::string::npos ? "0" : exponent.substr(digits);
  return mantissa + "E" + sign + exponent;
}

std::string_view Unsigned(std::string_view AText, bool& ANegative) {
  ANegative = false;
  if (!AText.empty() && (AText[0] == '+' || AText[0] == '-')) {
    ANegative = AText[0] == '-';
    AText.remove_prefix(1);
  }
  return AText;
}

}  // namespace

std::string DoubleToText(double AValue) {
  if (std::isnan(AValue)) return "NAN";
  if (std::isinf(AValue)) return AValue < 0 ? "-INF" : "INF";
  char buffer[64];
  // Gives 15 significant digits: 1.0/3 gives "0.333333333333333". %G switches to exponent form
  // from 1E15 up and below 1E-4, so 1e20 gives "1E+20" and then "1E20".
  std::snprintf(buffer, sizeof buffer, "%.15G", AValue);
  return NormaliseExponent(buffer);
}

std::string SingleToText(float AValue) {
  if (std::isnan(AValue)) return "NAN";
  if (std::isinf(AValue)) return AValue < 0 ? "-INF" : "INF";
  char buffer[64];
  // Without a format, to_chars gives the shortest text that reads back exactly: 1e-7f gives
  // "1e-07", then "1E-7".
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, AValue);
  return NormaliseExponent(std::string(buffer, result.ptr));
}

std::string CurrencyToText(double AValue) {
  char buffer[64];
  // Trailing zeros are cut after four decimals: 12.5 gives "12.5000" and then "12.5"; 3 gives "3."
  // and then "3".
  std::snprintf(buffer, sizeof buffer, "%.4f", AValue);
  std::string text = buffer;
  if (text.find('.') != std::string::npos) {
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
  }
  // -0.00001 gives "-0.0000", then "-0", which is written "0".
  return text == "-0" ? "0" : text;
}

std::optional<double> TextToDouble(std::string_view AText) {
  const std::string trimmed = Trim(AText);
  bool negative = false;
  const std::string_view digits = Unsigned(trimmed, negative);
  // Only one sign is allowed: without this check, "--1" would pass its second "-" to from_chars
  // and read as 1.
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
  double value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be a number, so "1.5x" is refused, and so is an out-of-range value like
  // "1e999".
  if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
  return negative ? -value : value;
}

std::optional<int64_t> TextToInt64(std::string_view AText) {
  const std::string trimmed = Trim(AText);
  std::string_view text = trimmed;
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // An empty text after trimming is refused, as is a value past int64, e.g. "9223372036854775808".
  if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}
