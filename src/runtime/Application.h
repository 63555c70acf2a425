// The application's own name, compiled into the program; the catalog, the log and the error
// page all read it from here.
#pragma once

#include <string>

inline const std::string& GetApplicationName() {
  static const std::string name = "Tessarin";
  return name;
}
