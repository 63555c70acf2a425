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
  enum class TArgKind { akText, akInteger, akPointer };

  TFormatArg(std::string_view AText) : fKind(TArgKind::akText), fText(AText) {}
  TFormatArg(const std::string& AText) : fKind(TArgKind::akText), fText(AText) {}
  TFormatArg(const char* AText) : fKind(TArgKind::akText), fText(AText ? AText : "") {}
  TFormatArg(int AValue) : fKind(TArgKind::akInteger), fInteger(AValue) {}
  TFormatArg(long AValue) : fKind(TArgKind::akInteger), fInteger(AValue) {}
  TFormatArg(long long AValue) : fKind(TArgKind::akInteger), fInteger(AValue) {}
  TFormatArg(unsigned AValue) : fKind(TArgKind::akInteger), fInteger(AValue) {}
  TFormatArg(unsigned long AValue) : fKind(TArgKind::akInteger), fInteger(static_cast<int64_t>(AValue)) {}
  TFormatArg(unsigned long long AValue) : fKind(TArgKind::akInteger), fInteger(static_cast<int64_t>(AValue)) {}
  TFormatArg(const void* APointer) : fKind(TArgKind::akPointer), fPointer(APointer) {}

  TArgKind Kind() const { return fKind; }
  std::string_view Text() const { return fText; }
  int64_t Integer() const { return fInteger; }
  const void* Pointer() const { return fPointer; }

 private:
  TArgKind fKind;
  std::string_view fText;
  int64_t fInteger = 0;
  const void* fPointer = nullptr;
};

using TFormatArgs = std::initializer_list<TFormatArg>;

// Applies the pattern to the arguments; throws EFormatError on a bad directive, a missing
// argument or an argument of the wrong type for its directive.
std::string Format(std::string_view APattern, std::span<const TFormatArg> AArgs);
std::string Format(std::string_view APattern, TFormatArgs AArgs);
