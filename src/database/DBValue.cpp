/*
 * Converts a TDBValue that holds null, a Boolean, a 64-bit integer, a double, text or a date-time
 * into each of those types. It also converts date-times to and from "YYYY-MM-DD hh:mm:ss[.ffffff]"
 * text through std::tm. A conversion that cannot hold raises EDatabaseError naming the value and
 * the target type.
 */
#include "database/DBValue.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "runtime/StringUtils.h"

using namespace std::chrono;

std::tm DateTimeToTm(TDBDateTime AValue, int32_t& AMicroseconds) {
  // floor rounds toward the earlier day, so a time before the epoch still gets a non-negative time
  // of day.
  const auto day = floor<days>(AValue);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> time{AValue - day};
  std::tm result{};
  result.tm_year = int(ymd.year()) - 1900;
  result.tm_mon = int(unsigned(ymd.month())) - 1;
  result.tm_mday = int(unsigned(ymd.day()));
  result.tm_hour = int(time.hours().count());
  result.tm_min = int(time.minutes().count());
  result.tm_sec = int(time.seconds().count());
  // tm_wday counts Sunday as 0 and tm_yday counts 1 January as 0; for example, 1 March 2024 is day
  // 60.
  result.tm_wday = int(weekday{day}.c_encoding());
  result.tm_yday = int((day - sys_days{ymd.year() / January / 1}).count());
  AMicroseconds = int32_t(time.subseconds().count());
  return result;
}

TDBDateTime TmToDateTime(const std::tm& AValue, int32_t AMicroseconds) {
  // Starts at the first of the month and adds tm_mday - 1 days, so an out-of-range day rolls over:
  // 32 January becomes 1 February. tm_wday and tm_yday are not read.
  const sys_days day{year{AValue.tm_year + 1900} / month(unsigned(AValue.tm_mon + 1)) / 1};
  return TDBDateTime{day + days{AValue.tm_mday - 1} + hours{AValue.tm_hour} + minutes{AValue.tm_min} +
                     seconds{AValue.tm_sec} + microseconds{AMicroseconds}};
}

std::string DateTimeToText(TDBDateTime AValue) {
  int32_t micro = 0;
  const std::tm t = DateTimeToTm(AValue, micro);
  char buffer[48];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
                        t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  // Microseconds are written only when they are not zero: 250000 gives "12:00:00.250000".
  if (micro != 0) std::snprintf(buffer + n, sizeof buffer - size_t(n), ".%06d", micro);
  return buffer;
}

namespace {

// Reads exactly ADigits characters and consumes them only on success.
bool ReadNumber(std::string_view& AText, size_t ADigits, int& AValue) {
  if (AText.size() < ADigits) return false;
  auto [end, ec] = std::from_chars(AText.data(), AText.data() + ADigits, AValue);
  if (ec != std::errc() || end != AText.data() + ADigits) return false;
  AText.remove_prefix(ADigits);
  return true;
}

bool Expect(std::string_view& AText, std::string_view AChars) {
  if (AText.empty() || AChars.find(AText.front()) == std::string_view::npos) return false;
  AText.remove_prefix(1);
  return true;
}

[[noreturn]] void ConversionError(std::string_view AText, std::string_view AType) {
  throw EDatabaseError("'" + std::string(AText) + "' is not a valid " + std::string(AType) + " value");
}

}  // namespace

// Accepts "YYYY-MM-DD", optionally followed by a space or "T" and "hh:mm:ss", optionally followed
// by "." and 1 to 9 fraction digits; anything left over fails. AValue is written only on success.
bool TryTextToDateTime(std::string_view AText, TDBDateTime& AValue) {
  std::string_view s = AText;
  std::tm t{};
  int y = 0, m = 0, d = 0, micro = 0;
  if (!ReadNumber(s, 4, y) || !Expect(s, "-") || !ReadNumber(s, 2, m) || !Expect(s, "-") || !ReadNumber(s, 2, d))
    return false;
  if (!s.empty()) {
    if (!Expect(s, " T") || !ReadNumber(s, 2, t.tm_hour) || !Expect(s, ":") || !ReadNumber(s, 2, t.tm_min) ||
        !Expect(s, ":") || !ReadNumber(s, 2, t.tm_sec))
      return false;
    if (!s.empty()) {
      if (!Expect(s, ".") || s.empty() || s.size() > 9) return false;
      std::string digits(s);
      // The fraction is padded or cut to six digits: ".5" gives 500000 µs and ".1234567" gives
      // 123456.
      digits.resize(6, '0');
      std::string_view six(digits);
      if (!ReadNumber(six, 6, micro)) return false;
    }
  }
  const year_month_day ymd{year{y}, month(unsigned(m)), day(unsigned(d))};
  // ok() rejects impossible dates such as 30 February.
  if (!ymd.ok() || t.tm_hour > 23 || t.tm_min > 59 || t.tm_sec > 59) return false;
  t.tm_year = y - 1900;
  t.tm_mon = m - 1;
  t.tm_mday = d;
  AValue = TmToDateTime(t, micro);
  return true;
}

std::string TDBValue::AsString() const {
  struct TVisitor {
    std::string operator()(std::monostate) const { return {}; }
    std::string operator()(bool AValue) const { return AValue ? "True" : "False"; }
    std::string operator()(int64_t AValue) const { return std::to_string(AValue); }
    std::string operator()(double AValue) const {
      char buffer[64];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, AValue);
      return std::string(buffer, end);
    }
    std::string operator()(const std::string& AValue) const { return AValue; }
    std::string operator()(TDBDateTime AValue) const { return DateTimeToText(AValue); }
  };
  return std::visit(TVisitor{}, fValue);
}

int64_t TDBValue::AsInt64() const {
  struct TVisitor {
    int64_t operator()(std::monostate) const { return 0; }
    int64_t operator()(bool AValue) const { return AValue ? 1 : 0; }
    int64_t operator()(int64_t AValue) const { return AValue; }
    int64_t operator()(double AValue) const {
      // A magnitude of 9.2e18 or more is refused, which keeps the rounded result within int64_t;
      // llround rounds halves away from zero, so 2.5 gives 3.
      if (!std::isfinite(AValue) || std::fabs(AValue) >= 9.2e18) ConversionError(TDBValue(AValue).AsString(), "integer");
      return std::llround(AValue);
    }
    int64_t operator()(const std::string& AValue) const {
      // The text is trimmed first; an empty or partly numeric text such as "12a" raises.
      const std::string text = Trim(AValue);
      int64_t result = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) ConversionError(AValue, "integer");
      return result;
    }
    int64_t operator()(TDBDateTime AValue) const { ConversionError(DateTimeToText(AValue), "integer"); }
  };
  return std::visit(TVisitor{}, fValue);
}

int32_t TDBValue::AsInteger() const {
  const int64_t value = AsInt64();
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    ConversionError(std::to_string(value), "integer");
  return int32_t(value);
}

double TDBValue::AsFloat() const {
  if (const auto* d = std::get_if<double>(&fValue)) return *d;
  if (const auto* s = std::get_if<std::string>(&fValue)) {
    const std::string text = Trim(*s);
    double result = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) ConversionError(*s, "floating point");
    return result;
  }
  // A date-time raises; null, Boolean and integer go through AsInt64, so null gives 0.0 and true
  // gives 1.0.
  if (IsDateTime()) ConversionError(AsString(), "floating point");
  return double(AsInt64());
}

bool TDBValue::AsBoolean() const {
  if (const auto* b = std::get_if<bool>(&fValue)) return *b;
  if (const auto* s = std::get_if<std::string>(&fValue)) {
    // Other text goes through AsInt64, so "1" gives true and "yes" raises.
    if (SameText(*s, "True")) return true;
    if (SameText(*s, "False")) return false;
  }
  if (IsDateTime()) ConversionError(AsString(), "Boolean");
  return AsInt64() != 0;
}

TDBDateTime TDBValue::AsDateTime() const {
  if (const auto* d = std::get_if<TDBDateTime>(&fValue)) return *d;
  // Null gives a default-constructed TDBDateTime.
  if (IsNull()) return TDBDateTime{};
  if (const auto* s = std::get_if<std::string>(&fValue)) {
    TDBDateTime result;
    if (TryTextToDateTime(Trim(*s), result)) return result;
  }
  // Text that does not parse after trimming raises, as does every other type; for example, integer
  // 5 gives "'5' is not a valid date and time value".
  ConversionError(AsString(), "date and time");
}
