#include "runtime/Format.h"

#include <cstdio>

namespace {

struct Directive {
  int index = -1;         // explicit argument index, -1 for "next"
  bool leftAlign = false;
  int width = -1;
  int precision = -1;
  char type = 0;
};

[[noreturn]] void ThrowInvalid(std::string_view pattern) {
  throw EFormatError("Format '" + std::string(pattern) + "' invalid or incompatible with argument");
}

// Reads a decimal number at pos; returns -1 when there is none.
int ReadNumber(std::string_view pattern, size_t& pos) {
  if (pos >= pattern.size() || pattern[pos] < '0' || pattern[pos] > '9') return -1;
  int64_t value = 0;
  while (pos < pattern.size() && pattern[pos] >= '0' && pattern[pos] <= '9') {
    value = value * 10 + (pattern[pos++] - '0');
    if (value > 1000000) ThrowInvalid(pattern);
  }
  return static_cast<int>(value);
}

// Parses the directive after a "%" at pos (pos points after the "%").
Directive ParseDirective(std::string_view pattern, size_t& pos) {
  Directive d;
  size_t start = pos;
  int number = ReadNumber(pattern, pos);
  if (number >= 0 && pos < pattern.size() && pattern[pos] == ':') {
    d.index = number;
    ++pos;
  } else {
    pos = start;
  }
  if (pos < pattern.size() && pattern[pos] == '-') {
    d.leftAlign = true;
    ++pos;
  }
  d.width = ReadNumber(pattern, pos);
  if (pos < pattern.size() && pattern[pos] == '.') {
    ++pos;
    d.precision = ReadNumber(pattern, pos);
    if (d.precision < 0) ThrowInvalid(pattern);
  }
  if (pos >= pattern.size()) ThrowInvalid(pattern);
  d.type = static_cast<char>(pattern[pos] | 0x20);  // letter case does not matter
  ++pos;
  return d;
}

std::string RenderValue(const Directive& d, const TFormatArg& arg, std::string_view pattern) {
  char buffer[40];
  switch (d.type) {
    case 's': {
      if (arg.kind() != TFormatArg::Kind::Text) ThrowInvalid(pattern);
      std::string_view text = arg.text();
      if (d.precision >= 0 && text.size() > static_cast<size_t>(d.precision)) text = text.substr(0, d.precision);
      return std::string(text);
    }
    case 'd':
    case 'u':
    case 'x': {
      if (arg.kind() != TFormatArg::Kind::Integer) ThrowInvalid(pattern);
      int64_t value = arg.integer();
      if (d.type == 'd')
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value < 0 ? -value : value));
      else if (d.type == 'u')
        std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(static_cast<uint32_t>(value)));
      else
        std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(value));
      std::string digits = buffer;
      if (d.precision > 0 && digits.size() < static_cast<size_t>(d.precision))
        digits.insert(0, d.precision - digits.size(), '0');
      if (d.type == 'd' && value < 0) digits.insert(0, 1, '-');
      return digits;
    }
    case 'p': {
      if (arg.kind() != TFormatArg::Kind::Pointer) ThrowInvalid(pattern);
      std::snprintf(buffer, sizeof buffer, "%016llX",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(arg.pointer())));
      return buffer;
    }
    default:
      ThrowInvalid(pattern);
  }
}

}  // namespace

std::string Format(std::string_view pattern, std::span<const TFormatArg> args) {
  std::string out;
  out.reserve(pattern.size() + 16 * args.size());
  size_t nextArg = 0;
  size_t pos = 0;
  while (pos < pattern.size()) {
    size_t percent = pattern.find('%', pos);
    if (percent == std::string_view::npos) {
      out.append(pattern.substr(pos));
      break;
    }
    out.append(pattern.substr(pos, percent - pos));
    pos = percent + 1;
    if (pos < pattern.size() && pattern[pos] == '%') {
      out.push_back('%');
      ++pos;
      continue;
    }
    Directive d = ParseDirective(pattern, pos);
    size_t argIndex = d.index >= 0 ? static_cast<size_t>(d.index) : nextArg;
    if (argIndex >= args.size()) ThrowInvalid(pattern);
    nextArg = argIndex + 1;
    std::string value = RenderValue(d, args[argIndex], pattern);
    if (d.width > 0 && value.size() < static_cast<size_t>(d.width)) {
      std::string padding(d.width - value.size(), ' ');
      value = d.leftAlign ? value + padding : padding + value;
    }
    out.append(value);
  }
  return out;
}

std::string Format(std::string_view pattern, TFormatArgs args) {
  return Format(pattern, std::span<const TFormatArg>(args.begin(), args.size()));
}
