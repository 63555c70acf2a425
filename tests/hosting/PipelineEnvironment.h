// The process set-up of the pipeline tests: a root directory with the application's resource
// file and settings file, found through a host settings file (no environment variable), and the
// library context these test programs build themselves: the framework's units and servers with a
// plain application object (or the one a test asks for), built at the first export call.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support/TempDirectory.h"

class THostContext;
class TQuapp;

struct TPipelineRoot {
  static TTempDirectory& Directory();
  static std::string LogFileName();  // today's log file
  static std::string LogText();
  // The process's context (built on first use).
  static THostContext& Context();
  // What the next context built gets as its application object (a plain TQuapp when empty).
  static std::function<std::unique_ptr<TQuapp>()>& ApplicationFactory();
};

// Web forwarding configured in the root's settings file.
constexpr const char* cForwardedHost = "old.example.com";
constexpr const char* cForwardTarget = "http://new.example.com/";
constexpr const char* cTestCompilerVersion = "GNU C++ test";
