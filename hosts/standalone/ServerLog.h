// tessarind's own log: one short line per event (start, stop, refused requests, errors) on
// standard error. The library keeps its own log files; this is only the host's side.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

enum class TServerLogLevel { slInfo, slWarn, slError };

// Writes "hh:mm:ss tessarind <level>: <text>" as one line. Safe to call from any thread.
void ServerLog(TServerLogLevel ALevel, std::string_view AText);

inline void LogInfo(std::string_view AText) { ServerLog(TServerLogLevel::slInfo, AText); }
inline void LogWarn(std::string_view AText) { ServerLog(TServerLogLevel::slWarn, AText); }
inline void LogError(std::string_view AText) { ServerLog(TServerLogLevel::slError, AText); }

// A warning for an event that can come in floods (a refused connection, a full queue): the first
// one is logged at once, later ones at most once per interval, each line with the number of
// events since the line before. Safe to call from any thread.
class TThrottledWarning {
 public:
  explicit TThrottledWarning(std::string AEvent, std::chrono::seconds AInterval = std::chrono::seconds(10))
      : fEvent(std::move(AEvent)), fInterval(AInterval) {}

  // Counts one event; ADetail says how it came (counts, the client) and is logged with it.
  void Note(std::string_view ADetail);

 private:
  const std::string fEvent;
  const std::chrono::seconds fInterval;
  std::mutex fLock;
  uint64_t fCount = 0;  // events not yet reported
  bool fReported = false;
  std::chrono::steady_clock::time_point fLastLine;
};
