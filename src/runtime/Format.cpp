/*
 * Expands runtime format patterns. Format walks the pattern and copies literal text. It hands each
 * directive to ParseDirective, lets RenderValue turn the chosen TFormatArg into text, then pads
 * that text to the directive's width. A malformed directive, a missing argument or a kind mismatch
 * ends in ThrowInvalid, which quotes the whole pattern.
 */
#include "runtime/Format.h"

#include <cstdio>

namespace {

// One parsed directive; -1 in Width or Precision means none was given, and Type is stored in lower
// case.
struct TDirective {
  int Index = -1;         // explicit argument index, -1 for "next"
  bool LeftAlign = false;
  int Width = -1;
  int Precision = -1;
  char Type = 0;
};

[[noreturn]] void ThrowInvalid(std::string_view APattern) {
  throw EFormatError("Format '" + std::string(APattern) + "' invalid or incompatible with argument");
}

// Reads a decimal number at APos; returns -1 when there is none.
int ReadNumber(std::string_view APattern, size_t& APos) {
  if (APos >= APattern.size() || APattern[APos] < '0' || APattern[APos] > '9') return -1;
  int64_t value = 0;
  while (APos < APattern.size() && APattern[APos] >= '0' && APattern[APos] <= '9') {
    value = value * 10 + (APattern[APos++] - '0');
    // The cap keeps the value inside int, so "%9999999s" throws.
    if (value > 1000000) ThrowInvalid(APattern);
  }
  return static_cast<int>(value);
}

// Parses the directive after a "%" at APos (APos points after the "%").
TDirective ParseDirective(std::string_view APattern, size_t& APos) {
  TDirective d;
  size_t start = APos;
  int number = ReadNumber(APattern, APos);
  if (number >= 0 && APos < APattern.size() && APattern[APos] == ':') {
    d.Index = number;
    ++APos;
  } else {
    // A number that is not followed by ":" is a width, so the position rewinds to read it again:
    // "%10s" has no index and width 10.
    APos = start;
  }
  if (APos < APattern.size() && APattern[APos] == '-') {
    d.LeftAlign = true;
    ++APos;
  }
  d.Width = ReadNumber(APattern, APos);
  if (APos < APattern.size() && APattern[APos] == '.') {
    ++APos;
    d.Precision = ReadNumber(APattern, APos);
    // A "." must be followed by digits: "%.s" throws.
    if (d.Precision < 0) ThrowInvalid(APattern);
  }
  if (APos >= APattern.size()) ThrowInvalid(APattern);
  // Because of this, "%X" and "%x" are the same directive, and hexadecimal output is upper case
  // either way.
  d.Type = static_cast<char>(APattern[APos] | 0x20);  // letter case does not matter
  ++APos;
  return d;
}

std::string RenderValue(const TDirective& ADirective, const TFormatArg& AArg, std::string_view APattern) {
  char buffer[40];
  switch (ADirective.Type) {
    case 's': {
      if (AArg.Kind() != TFormatArg::TArgKind::akText) ThrowInvalid(APattern);
      std::string_view text = AArg.Text();
      // For text, precision is a maximum length: "%.3s" of "abcdef" gives "abc".
      if (ADirective.Precision >= 0 && text.size() > static_cast<size_t>(ADirective.Precision)) text = text.substr(0, ADirective.Precision);
      return std::string(text);
    }
    case 'd':
    case 'u':
    case 'x': {
      if (AArg.Kind() != TFormatArg::TArgKind::akInteger) ThrowInvalid(APattern);
      int64_t value = AArg.Integer();
      // Digits are rendered without the sign, so precision zero-pads only the digits and the sign
      // comes after: -5 with "%.3d" gives "-005". "u" keeps only the low 32 bits, so -1 gives
      // 4294967295.
      if (ADirective.Type == 'd')
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value < 0 ? -value : value));
      else if (ADirective.Type == 'u')
        std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(static_cast<uint32_t>(value)));
      else
        std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value));
      std::string digits = buffer;
      if (ADirective.Precision > 0 && digits.size() < static_cast<size_t>(ADirective.Precision))
        digits.insert(0, ADirective.Precision - digits.size(), '0');
      if (ADirective.Type == 'd' && value < 0) digits.insert(0, 1, '-');
      return digits;
    }
    case 'p': {
      if (AArg.Kind() != TFormatArg::TArgKind::akPointer) ThrowInvalid(APattern);
      // A pointer is always 16 hex digits, zero-filled.
      std::snprintf(buffer, sizeof buffer, "%016llX",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(AArg.Pointer())));
      return buffer;
    }
    default:
      ThrowInvalid(APattern);
  }
}

}  // namespace

std::string Format(std::string_view APattern, std::span<const TFormatArg> AArgs) {
  std::string out;
  out.reserve(APattern.size() + 16 * AArgs.size());
  size_t nextArg = 0;
  size_t pos = 0;
  while (pos < APattern.size()) {
    size_t percent = APattern.find('%', pos);
    if (percent == std::string_view::npos) {
      out.append(APattern.substr(pos));
      break;
    }
    out.append(APattern.substr(pos, percent - pos));
    pos = percent + 1;
    if (pos < APattern.size() && APattern[pos] == '%') {
      out.push_back('%');
      ++pos;
      continue;
    }
    TDirective d = ParseDirective(APattern, pos);
    // An indexed directive also moves the sequence on: "%1:s %s" with a, b, c gives "b c".
    size_t argIndex = d.Index >= 0 ? static_cast<size_t>(d.Index) : nextArg;
    if (argIndex >= AArgs.size()) ThrowInvalid(APattern);
    nextArg = argIndex + 1;
    std::string value = RenderValue(d, AArgs[argIndex], APattern);
    // Width pads with spaces after rendering, on the left unless "-" asked for left alignment; a
    // longer value is never cut.
    if (d.Width > 0 && value.size() < static_cast<size_t>(d.Width)) {
      std::string padding(d.Width - value.size(), ' ');
      value = d.LeftAlign ? value + padding : padding + value;
    }
    out.append(value);
  }
  return out;
}

std::string Format(std::string_view APattern, TFormatArgs AArgs) {
  return Format(APattern, std::span<const TFormatArg>(AArgs.begin(), AArgs.size()));
}
