#include "ServerLog.h"

#include <unistd.h>

#include <ctime>
#include <string>

namespace {

std::string_view LevelName(TServerLogLevel ALevel) {
  switch (ALevel) {
    case TServerLogLevel::Info: return "info";
    case TServerLogLevel::Warn: return "warn";
    case TServerLogLevel::Error: return "error";
  }
  return "info";
}

}  // namespace

void ServerLog(TServerLogLevel ALevel, std::string_view AText) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
  std::string line = std::string(clock) + " tessarind " + std::string(LevelName(ALevel)) + ": ";
  line.append(AText);
  line += '\n';
  // One write per line, so lines of different threads never interleave.
  for (size_t written = 0; written < line.size();) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
}
