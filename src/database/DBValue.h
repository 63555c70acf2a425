// One database value (null, Boolean, integer, floating point, text or date-time) with the
// conversions that field and parameter accessors offer.
//
// Date-times are points in time without a zone: the database columns store wall-clock values,
// and this type carries them as if they were UTC (a value read back is the value written).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A failure of the database layer itself (not of a database platform): a missing field or
// parameter, a value that cannot be converted, a pool time-out.
class EDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using TDBDateTime = std::chrono::sys_time<std::chrono::microseconds>;

// Date-time <-> broken-down calendar time (UTC fields) and the sub-second part in microseconds.
std::tm DateTimeToTm(TDBDateTime AValue, int32_t& AMicroseconds);
TDBDateTime TmToDateTime(const std::tm& AValue, int32_t AMicroseconds);
// "YYYY-MM-DD HH:MM:SS" with ".ffffff" when the sub-second part is not zero.
std::string DateTimeToText(TDBDateTime AValue);
// Accepts "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" and an optional ".f..." (also with "T").
bool TryTextToDateTime(std::string_view AText, TDBDateTime& AValue);

class TDBValue;
// Values borrowed for one call (a statement's parameter values, in the order it binds them).
using TDBValueRefs = std::vector<const TDBValue*>;

class TDBValue {
 public:
  TDBValue() = default;
  TDBValue(bool AValue) : fValue(AValue) {}
  TDBValue(int32_t AValue) : fValue(int64_t{AValue}) {}
  TDBValue(int64_t AValue) : fValue(AValue) {}
  TDBValue(double AValue) : fValue(AValue) {}
  TDBValue(std::string AValue) : fValue(std::move(AValue)) {}
  TDBValue(const char* AValue) : fValue(std::string(AValue)) {}
  TDBValue(TDBDateTime AValue) : fValue(AValue) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(fValue); }
  bool IsBoolean() const { return std::holds_alternative<bool>(fValue); }
  bool IsInteger() const { return std::holds_alternative<int64_t>(fValue); }
  bool IsFloat() const { return std::holds_alternative<double>(fValue); }
  bool IsText() const { return std::holds_alternative<std::string>(fValue); }
  bool IsDateTime() const { return std::holds_alternative<TDBDateTime>(fValue); }

  // The text of a text value (no copy); null for a value of another kind.
  const std::string* TextIf() const { return std::get_if<std::string>(&fValue); }

  // Conversions; null gives the empty text, 0, False or the zero date-time. A value that cannot
  // be converted raises EDatabaseError.
  std::string AsString() const;
  int64_t AsInt64() const;
  int32_t AsInteger() const;  // raises when out of the 32-bit range
  double AsFloat() const;
  bool AsBoolean() const;
  TDBDateTime AsDateTime() const;

  bool operator==(const TDBValue&) const = default;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, TDBDateTime> fValue;
};
