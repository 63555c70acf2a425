// Date-time values and their XML texts.
#include "serialisation/DateTimeText.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>

#include "serialisation/SystemSerialiser.h"

namespace {

// The time of day is the fraction of a day, so it is counted in units of this many milliseconds.
constexpr int64_t cMSecsPerDay = 86400000;
// Days from 1970-01-01 to 1899-12-30 reversed: the date-time of the Unix epoch.
constexpr int64_t cUnixEpochDays = 25569;
// 0001-01-01 and 9999-12-31 as date-times.
constexpr double cMinDateTime = -693593.0;
constexpr double cMaxDateTime = 2958466.0;

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t AYear, unsigned AMonth, unsigned ADay) {
  // Years are counted from March, so a leap day falls at the end of a year; January and February
  // belong to the year before.
  AYear -= AMonth <= 2;
  // Rounds toward minus infinity for negative years, so each era covers 400 years, which is 146097
  // days (400 × 365 + 97 leap days).
  const int64_t era = (AYear >= 0 ? AYear : AYear - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(AYear - era * 400);
  // Day of the year from March 1st. May is month index 2, and (153 × 2 + 2) / 5 = 61 days (March
  // plus April) come before it.
  const unsigned doy = (153 * (AMonth + (AMonth > 2 ? -3 : 9)) + 2) / 5 + ADay - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Subtracting 719468 makes 1970-01-01 give 0: there era 4 and doe 135080 sum to exactly 719468.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t ADays, int& AYear, int& AMonth, int& ADay) {
  ADays += 719468;
  const int64_t era = (ADays >= 0 ? ADays : ADays - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(ADays - era * 146097);
  // Undoes the leap days of every 4th and 100th year, and the extra day at an era's end, to find
  // the year within the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  ADay = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  AMonth = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 11 and 12 of the March-based year are January and February, which belong to the next
  // civil year.
  AYear = static_cast<int>(y + (AMonth <= 2));
}

bool IsLeapYear(int AYear) { return AYear % 4 == 0 && (AYear % 100 != 0 || AYear % 400 == 0); }

int DaysInMonth(int AYear, int AMonth) {
  static constexpr int cDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // AMonth must be 1..12; TryEncodeDate checks it before calling.
  return AMonth == 2 && IsLeapYear(AYear) ? 29 : cDays[AMonth - 1];
}

// Digits only (no sign, no blanks); nullopt for anything else or too many digits.
std::optional<int> ParseDigits(std::string_view AText) {
  // At most nine digits, so 999999999 still fits in an int.
  if (AText.empty() || AText.size() > 9) return std::nullopt;
  int value = 0;
  for (const char c : AText) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

std::optional<TDateTime> ParseDate(std::string_view AText) {
  const size_t first = AText.find('-');
  const size_t second = first == std::string_view::npos ? first : AText.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto year = ParseDigits(AText.substr(0, first));
  const auto month = ParseDigits(AText.substr(first + 1, second - first - 1));
  const auto day = ParseDigits(AText.substr(second + 1));
  TDateTime result = 0;
  // Anything but plain digits between the two dashes fails: "2024-01-15-x" rejects "15-x", and
  // TryEncodeDate rejects years outside 1..9999.
  if (!year || !month || !day || !TryEncodeDate(*year, *month, *day, result)) return std::nullopt;
  return result;
}

// "hh:nn[:ss][.fff...][Z]"; nullopt when it cannot be converted.
std::optional<TDateTime> ParseTime(std::string_view AText) {
  const size_t colon = AText.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = ParseDigits(AText.substr(0, colon));
  std::string_view rest = AText.substr(colon + 1);
  // The minutes end at ':', '.', 'Z' or the end of the text.
  const size_t minuteEnd = rest.find_first_of(":.Z");
  const auto minute = ParseDigits(rest.substr(0, minuteEnd));
  int second = 0;
  int millisecond = 0;
  rest = minuteEnd == std::string_view::npos ? std::string_view() : rest.substr(minuteEnd);
  if (!rest.empty() && rest.front() == ':') {
    rest.remove_prefix(1);
    const size_t secondEnd = rest.find_first_of(".Z");
    const auto seconds = ParseDigits(rest.substr(0, secondEnd));
    if (!seconds) return std::nullopt;
    second = *seconds;
    rest = secondEnd == std::string_view::npos ? std::string_view() : rest.substr(secondEnd);
  }
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits past the third are dropped, not rounded: ".12345" gives 123 ms. The loop below pads
      // short fractions, so ".5" gives 500. Anything after the fraction, such as "Z", is not
      // checked.
      if (digits < 3) millisecond = millisecond * 10 + (rest.front() - '0');
      ++digits;
      rest.remove_prefix(1);
    }
    for (int i = digits; i < 3; ++i) millisecond *= 10;
  }
  TDateTime result = 0;
  // TryEncodeTime also rejects out-of-range parts, so "24:00" fails.
  if (!hour || !minute || !TryEncodeTime(*hour, *minute, second, millisecond, result)) return std::nullopt;
  return result;
}

}  // namespace

bool TryEncodeDate(int AYear, int AMonth, int ADay, TDateTime& AValue) {
  if (AYear < 1 || AYear > 9999 || AMonth < 1 || AMonth > 12 || ADay < 1 || ADay > DaysInMonth(AYear, AMonth))
    return false;
  // 1970-01-01 gives 0 + 25569.
  AValue = static_cast<TDateTime>(DaysFromCivil(AYear, AMonth, ADay) + cUnixEpochDays);
  return true;
}

bool TryEncodeTime(int AHour, int AMinute, int ASecond, int AMillisecond, TDateTime& AValue) {
  if (AHour < 0 || AHour > 23 || AMinute < 0 || AMinute > 59 || ASecond < 0 || ASecond > 59 || AMillisecond < 0 ||
      AMillisecond > 999)
    return false;
  // 12:00 gives 43200000 ms, which is 0.5 of a day.
  const int64_t ms = ((AHour * 60LL + AMinute) * 60 + ASecond) * 1000 + AMillisecond;
  AValue = static_cast<TDateTime>(ms) / cMSecsPerDay;
  return true;
}

// Date -1 (1899-12-29) with 06:00 (0.25) gives -1.25, whose fraction still reads as 06:00.
TDateTime ComposeDateTime(TDateTime ADate, TDateTime ATime) {
  // Before the epoch the day number is negative while the time of day still counts forward.
  return ADate < 0 ? ADate - ATime : ADate + ATime;
}

TDateTimeParts DecodeDateTime(TDateTime AValue) {
  TDateTimeParts parts;
  // NaN, infinite and out-of-range values return default-constructed parts.
  if (!std::isfinite(AValue) || AValue < cMinDateTime || AValue >= cMaxDateTime) return parts;
  int64_t days = static_cast<int64_t>(std::trunc(AValue));
  // The fraction is taken as its absolute value to match ComposeDateTime: -1.25 gives day -1 and
  // 21600000 ms (06:00).
  int64_t ms = std::llround(std::fabs(AValue - static_cast<double>(days)) * cMSecsPerDay);
  // Rounding may reach a whole day: 0.9999999999 rounds to 86400000 ms, which becomes 00:00 of day
  // 1.
  if (ms >= cMSecsPerDay) {
    ms -= cMSecsPerDay;
    days += 1;
  }
  CivilFromDays(days - cUnixEpochDays, parts.Year, parts.Month, parts.Day);
  parts.Hour = static_cast<int>(ms / 3600000);
  parts.Minute = static_cast<int>(ms / 60000 % 60);
  parts.Second = static_cast<int>(ms / 1000 % 60);
  parts.Millisecond = static_cast<int>(ms % 1000);
  return parts;
}

TDateTime EncodeDateTime(const TDateTimeParts& AParts) {
  TDateTime date = 0;
  TDateTime time = 0;
  // A part that fails its check leaves 0 in its variable, since the Try functions write only on
  // success.
  TryEncodeDate(AParts.Year, AParts.Month, AParts.Day, date);
  TryEncodeTime(AParts.Hour, AParts.Minute, AParts.Second, AParts.Millisecond, time);
  return ComposeDateTime(date, time);
}

TDateTime Now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  TDateTimeParts parts{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour,        local.tm_min,     local.tm_sec < 60 ? local.tm_sec : 59,
                       static_cast<int>(ms)};
  return EncodeDateTime(parts);
}

std::string DateTimeToXMLText(TDateTime AValue, TDateTimeFormat AFormat) {
  // 0 gives an empty text, as do values outside the range.
  if (AValue == 0 || !std::isfinite(AValue) || AValue < cMinDateTime || AValue >= cMaxDateTime) return {};
  const TDateTimeParts p = DecodeDateTime(AValue);
  char buffer[64];
  switch (AFormat) {
    case dtf_date:
      // The date form keeps the trailing 'T', which XMLTextToDateTime reads back as a date alone.
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT", p.Year, p.Month, p.Day);
      break;
    case dtf_time:
      std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03dZ", p.Hour, p.Minute, p.Second, p.Millisecond);
      break;
    case dtf_datetime:
    default:
      std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", p.Year, p.Month, p.Day, p.Hour,
                    p.Minute, p.Second, p.Millisecond);
      break;
  }
  return buffer;
}

TDateTime XMLTextToDateTime(std::string_view AText) {
  // An empty text and NilString both give 0.
  if (AText.empty() || AText == NilString) return 0;
  const size_t t = AText.find('T');
  const std::string_view before = AText.substr(0, t);
  // Text with no '-' before any 'T' is a time alone, such as "10:30:00Z"; an unparseable time
  // gives 0.
  if (before.find('-') == std::string_view::npos) return ParseTime(before).value_or(0);
  // An unparseable date part is replaced by Now(), which includes the current time of day.
  const TDateTime date = ParseDate(before).value_or(Now());
  // "2024-01-15" and "2024-01-15T" give the date alone.
  if (t == std::string_view::npos || t + 1 >= AText.size()) return date;
  const auto time = ParseTime(AText.substr(t + 1));
  // An unparseable time part adds nothing.
  return ComposeDateTime(date, time.value_or(0));
}
