// Where the service's daily log file of today is, for tests that read what was logged.
#pragma once

#include <ctime>
#include <string>

// "Tessarin_<local yyyy-mm-dd>.log"
inline std::string TodaysLogFileName() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return "Tessarin_" + std::string(date) + ".log";
}
