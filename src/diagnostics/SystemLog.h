// The process-wide root logger, its appender registry, the log directory with its clean-up,
// and the start-up log call. Any thread may log; one lock serialises delivery of an event to
// all appenders, so appenders need no locks of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/LogLevel.h"
#include "runtime/Format.h"

struct TLogEvent {
  std::chrono::system_clock::time_point FStartTime;       // UTC
  std::chrono::system_clock::time_point FStartTimeLocal;  // FStartTime shifted by the local offset
  TLogLevel Level = llAll;
  std::string EventClass;
  std::string Message;
  std::string ExceptionDetails[2];  // never filled by the log itself; rendered as "second first"
};

// An event stamped at AUtcNow; FStartTimeLocal adds the local offset from UTC in force at that
// instant (daylight saving included).
TLogEvent MakeLogEvent(TLogLevel ALevel, std::string_view AMessage, std::string_view AClass,
                       std::chrono::system_clock::time_point AUtcNow = std::chrono::system_clock::now());

// Base of every appender. Appenders are called one event at a time (under the logger's lock).
class TLogAppender {
 public:
  TLogAppender(std::string AName, TLogLevel ALogLevel) : FName(std::move(AName)), FLogLevel(ALogLevel) {}
  virtual ~TLogAppender() = default;
  virtual void AppendEvent(const TLogEvent& AEvent) = 0;

  const std::string& Name() const { return FName; }
  TLogLevel LogLevel() const { return FLogLevel; }

 protected:
  std::string FName;
  TLogLevel FLogLevel;
  bool FEnabled = true;
};

class TLogAppenderManager {
 public:
  void RegisterAppender(std::unique_ptr<TLogAppender> AAppender);
  // Removes the appender (found by name, letter case ignored) and hands it back; null if none.
  std::unique_ptr<TLogAppender> UnRegisterAppender(std::string_view AName);
  TLogAppender* GetAppenderByName(std::string_view AName) const;
  int Count() const;
  TLogAppender* GetAppenderByIndex(int AIndex) const;  // throws std::out_of_range
  // Unregisters and frees every appender.
  void Clear();
  // Holds the list steady: while the returned lock is held, appenders found by index stay
  // registered (an unregistering thread waits), so they cannot be freed under the caller.
  std::unique_lock<std::recursive_mutex> LockList() const { return std::unique_lock(FCS); }

 private:
  mutable std::recursive_mutex FCS;
  std::vector<std::unique_ptr<TLogAppender>> FAppenderList;
};

class TLogger {
 public:
  explicit TLogger(TLogLevel ALogLevel = llDebug) : FLogLevel(ALogLevel) {}

  void Fatal(std::string_view AMessage, std::string_view AClass = {});
  void Fatal(std::string_view AMessage, TFormatArgs AData, std::string_view AClass = {});
  void Error(std::string_view AMessage, std::string_view AClass = {});
  void Error(std::string_view AMessage, TFormatArgs AData, std::string_view AClass = {});
  void Warn(std::string_view AMessage, std::string_view AClass = {});
  void Warn(std::string_view AMessage, TFormatArgs AData, std::string_view AClass = {});
  void Info(std::string_view AMessage, std::string_view AClass = {});
  void Info(std::string_view AMessage, TFormatArgs AData, std::string_view AClass = {});
  void Debug(std::string_view AMessage, std::string_view AClass = {});
  void Debug(std::string_view AMessage, TFormatArgs AData, std::string_view AClass = {});
  void Trace(std::string_view AMessage, std::string_view AClass = {});

  void DoLog(TLogLevel ALogLevel, std::string_view AMessage, std::string_view AClass);
  void DoLog(const TLogEvent& AEvent);

  TLogAppenderManager& Appenders() { return FAppenders; }
  TLogLevel LogLevel() const { return FLogLevel; }

 private:
  std::recursive_mutex FCS;
  TLogAppenderManager FAppenders;
  TLogLevel FLogLevel;
};

// The root logger. It exists from its first use on and is never destroyed, so logging stays safe
// during static destruction; InitializeLog (idempotent) registers the default appenders,
// FinalizeLog unregisters and frees every appender.
TLogger& Logger();
void InitializeLog();
void FinalizeLog();

// The log directory, with a trailing separator. The catalog supplies it (SetLogDirectoryProvider);
// without a provider it is the executable's folder followed by "Log/".
std::string GetLogFilesPath();
void SetLogDirectoryProvider(std::function<std::string()> AProvider);
// An explicit log directory (the catalog's SetProperty_LogDirectory); empty returns to the provider.
void SetLogDirectory(std::string_view ADirectory);
// Moves the log directory to RootDir/logs/<application>/ and the cache folder to RootDir/cache/,
// creating both; the cache folder is kept here for the application object to read.
void SetCustomLogAndCacheDirectory(std::string_view RootDir);
std::string GetCustomCacheDirectory();  // empty until SetCustomLogAndCacheDirectory ran
// Deletes every regular "*.log" file (letter case ignored) of the log directory whose modification
// time lies more than 30 days before now; other entries stay, failures to delete are ignored.
// Runs at start-up; the daily file appender also runs it (on a thread of its own) when the day
// changes, so a process that runs for months keeps the same 30 days.
void RemoveOldLogFiles();
// The same in ADirectory, with ANow as the current time.
void RemoveOldLogFiles(const std::string& ADirectory, std::chrono::system_clock::time_point ANow);

// The most bytes the daily log file takes per day ([Log] MaxDailySize; 100 MiB unless set).
// Past it the file appender writes one line saying so and drops the day's further entries;
// 0 or less: no limit.
inline constexpr int64_t cDefaultDailyLogLimit = 104857600;
void SetDailyLogLimit(int64_t ABytes);
int64_t DailyLogLimit();

// Start-up log: logged at info once the application has started running, dropped before.
// With ShutdownQuappNow the start-up is failing: raises EVLDException (llFatal) with the text,
// so the host sees the failure instead of the process ending.
void WriteToQuappLog(std::string_view S, bool ShutdownQuappNow = false);
void SetQuappStartedQuery(std::function<bool()> AQuery);
