// The process set-up of the pipeline tests: a root directory with the application's resource
// file and settings file, the units started and the catalog loaded, as a host would have them.
#pragma once

#include <string>

#include "support/TempDirectory.h"

struct TPipelineRoot {
  static TTempDirectory& Directory();
  static std::string LogFileName();  // today's log file
  static std::string LogText();
};

// Web forwarding configured in the root's settings file.
constexpr const char* cForwardedHost = "old.example.com";
constexpr const char* cForwardTarget = "http://new.example.com/";
constexpr const char* cTestCompilerVersion = "GNU C++ test";
