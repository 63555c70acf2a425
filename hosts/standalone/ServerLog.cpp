/*
 * Writes the host's log lines to standard error, each with a local wall-clock time.
 * TThrottledWarning counts events under its mutex and logs outside it through LogWarn.
 */
#include "ServerLog.h"

#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>

namespace {

std::string_view LevelName(TServerLogLevel ALevel) {
  switch (ALevel) {
    case TServerLogLevel::slInfo: return "info";
    case TServerLogLevel::slWarn: return "warn";
    case TServerLogLevel::slError: return "error";
  }
  // Only a value outside the enumerators reaches here.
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
    // A failed or empty write gives up on the rest of the line.
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
}

void TThrottledWarning::Note(std::string_view ADetail) {
  uint64_t count = 0;
  {
    std::lock_guard lock(fLock);
    ++fCount;
    const auto now = std::chrono::steady_clock::now();
    if (fReported && now - fLastLine < fInterval) return;
    count = std::exchange(fCount, 0);
    fReported = true;
    fLastLine = now;
  }
  std::string line = fEvent + ": " + std::string(ADetail);
  // Example: a first event logs alone; two more within the interval and one after it log once,
  // with '(3 times since the last report)'.
  if (count > 1) line += " (" + std::to_string(count) + " times since the last report)";
  LogWarn(line);
}
