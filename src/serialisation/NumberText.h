// Number texts of the serializers: 15 significant digits for doubles (exponent as "E38",
// "E-5"), the shortest exact text for singles, four decimals for currency, lenient parsing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

std::string DoubleToText(double AValue);
std::string SingleToText(float AValue);
std::string CurrencyToText(double AValue);
// Surrounding blanks and a leading "+" are accepted; nullopt for anything else that is no number.
std::optional<double> TextToDouble(std::string_view AText);
std::optional<int64_t> TextToInt64(std::string_view AText);
