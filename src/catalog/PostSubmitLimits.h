// Byte limits on POST bodies per request type (the URL parameter "cls"); "*" is the default.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

class TPostSubmitLimits {
 public:
  TPostSubmitLimits();  // "soap" 1 MiB, "blob" 1 MiB, "upl" 5 MiB, "*" 1 MiB
  // Adds or replaces the limit of a request type (letter case ignored): a configured limit,
  // which AddDefaultLimit leaves alone.
  void AddLimit(std::string_view ARequestType, int64_t ALimitInBytes);
  // The limit of a request type unless one was configured (AddLimit, RemoveLimit): how the
  // service installs its own defaults after the settings file was read without overriding it.
  void AddDefaultLimit(std::string_view ARequestType, int64_t ALimitInBytes);
  // Removes the limit of a request type; without one (and without "*") every size is accepted.
  void RemoveLimit(std::string_view ARequestType);
  // True when the type (or "*") has no limit, or the limit is not negative and the size is
  // below it (a size of -1, meaning unknown, is below every non-negative limit).
  bool CanAccept(std::string_view ARequestType, int64_t ARequestSize) const;

 private:
  std::map<std::string, int64_t> fLimits;  // keys lower-cased
  std::set<std::string> fConfigured;        // types set by AddLimit or RemoveLimit, lower-cased
};
