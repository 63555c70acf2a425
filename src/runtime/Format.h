// Runtime format directives shared by the logger, the raise operations and the context stack:
// "%" [index ":"] ["-"] [width] ["." precision] type, with the types s (text), d (decimal),
// u (unsigned decimal), x (upper-case hexadecimal) and p (pointer); "%%" writes one "%".
// Arguments without an index are taken in order, continuing after the last indexed one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

// Raised when a pattern is malformed or does not match its arguments.
class EFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One typed argument of a format call. Holds a view on text arguments: it must not outlive
// the value it was made from (format arguments live for one call).
class TFormatArg {
 public:
  enum class Kind { Text, Integer, Pointer };

  TFormatArg(std::string_view text) : fKind(Kind::Text), fText(text) {}
  TFormatArg(const std::string& text) : fKind(Kind::Text), fText(text) {}
  TFormatArg(const char* text) : fKind(Kind::Text), fText(text ? text : "") {}
  TFormatArg(int value) : fKind(Kind::Integer), fInteger(value) {}
  TFormatArg(long value) : fKind(Kind::Integer), fInteger(value) {}
  TFormatArg(long long value) : fKind(Kind::Integer), fInteger(value) {}
  TFormatArg(unsigned value) : fKind(Kind::Integer), fInteger(value) {}
  TFormatArg(unsigned long value) : fKind(Kind::Integer), fInteger(static_cast<int64_t>(value)) {}
  TFormatArg(unsigned long long value) : fKind(Kind::Integer), fInteger(static_cast<int64_t>(value)) {}
  TFormatArg(const void* pointer) : fKind(Kind::Pointer), fPointer(pointer) {}

  Kind kind() const { return fKind; }
  std::string_view text() const { return fText; }
  int64_t integer() const { return fInteger; }
  const void* pointer() const { return fPointer; }

 private:
  Kind fKind;
  std::string_view fText;
  int64_t fInteger = 0;
  const void* fPointer = nullptr;
};

using TFormatArgs = std::initializer_list<TFormatArg>;

// Applies the pattern to the arguments; throws EFormatError on a bad directive, a missing
// argument or an argument of the wrong type for its directive.
std::string Format(std::string_view pattern, std::span<const TFormatArg> args);
std::string Format(std::string_view pattern, TFormatArgs args);
