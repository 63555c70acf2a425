// tessarind's own log: one short line per event (start, stop, refused requests, errors) on
// standard error. The library keeps its own log files; this is only the host's side.
#pragma once

#include <string_view>

enum class TServerLogLevel { Info, Warn, Error };

// Writes "hh:mm:ss tessarind <level>: <text>" as one line. Safe to call from any thread.
void ServerLog(TServerLogLevel ALevel, std::string_view AText);

inline void LogInfo(std::string_view AText) { ServerLog(TServerLogLevel::Info, AText); }
inline void LogWarn(std::string_view AText) { ServerLog(TServerLogLevel::Warn, AText); }
inline void LogError(std::string_view AText) { ServerLog(TServerLogLevel::Error, AText); }
