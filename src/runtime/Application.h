// The application's own name and version, compiled into the program; the catalog, the log,
// the error page and the start-up lines read them from here.
#pragma once

#include <string>

inline const std::string& GetApplicationName() {
  static const std::string name = "Tessarin";
  return name;
}

inline const std::string& GetApplicationVersion() {
  static const std::string version = "2020.0.5.22";
  return version;
}
