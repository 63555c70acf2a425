// The root logger, its appender registry, the log directory and the start-up log call.
#include "diagnostics/SystemLog.h"

#include <cxxabi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <new>
#include <stdexcept>

#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLogAppender.h"
#include "runtime/Application.h"
#include "runtime/FileUtils.h"
#include "runtime/StringUtils.h"

namespace {

// Holds a T that is constructed on first use and never destroyed, so the log can still be used
// while other static objects are being destroyed.
template <class T>
class TNoDestructor {
 public:
  // Placement new into the buffer; no destructor is declared that would destroy T, so T's
  // destructor never runs.
  TNoDestructor() { new (fStorage) T(); }
  // std::launder is needed to reach the object created by placement new through a pointer to the
  // raw buffer.
  T& Get() { return *std::launder(reinterpret_cast<T*>(fStorage)); }

 private:
  alignas(T) unsigned char fStorage[sizeof(T)];
};

// Where the log goes, and the application's started flag as seen from here.
struct TLogSettings {
  // Guards the strings and the two functions; DailyLogLimit is atomic and read without it.
  std::mutex Lock;
  std::string LogDirectory;    // explicit; empty: ask the provider
  std::string CacheDirectory;  // set by SetCustomLogAndCacheDirectory
  std::function<std::string()> LogDirectoryProvider;
  std::function<bool()> QuappStartedQuery;
  std::atomic<int64_t> DailyLogLimit{cDefaultDailyLogLimit};
};

TLogSettings& Settings() {
  // A function-local static is built once, on the first call, with thread-safe initialization, and
  // is never destroyed.
  static TNoDestructor<TLogSettings> settings;
  return settings.Get();
}

// 30 days is 2,592,000 seconds in RemoveOldLogFiles.
constexpr int cOldLogFileDays = 30;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Events

TLogEvent MakeLogEvent(TLogLevel ALevel, std::string_view AMessage, std::string_view AClass,
                       std::chrono::system_clock::time_point AUtcNow) {
  TLogEvent event;
  // Truncated to whole milliseconds, so FStartTime and FStartTimeLocal both carry no finer part.
  event.FStartTime = std::chrono::floor<std::chrono::milliseconds>(AUtcNow);
  std::time_t seconds = std::chrono::system_clock::to_time_t(event.FStartTime);
  std::tm local{};
  // If localtime_r fails the offset is 0 and local time equals UTC; at UTC+2 with daylight saving
  // the offset is 7200, and the local stamp is two hours later.
  long offset = localtime_r(&seconds, &local) ? local.tm_gmtoff : 0;  // seconds east of UTC, DST included
  // A system_clock time_point that holds local wall-clock time, not a true UTC instant.
  event.FStartTimeLocal = event.FStartTime + std::chrono::seconds(offset);
  event.Level = ALevel;
  event.EventClass = AClass;
  event.Message = AMessage;
  return event;
}

// ---------------------------------------------------------------------------------------------
// Appender registry

void TLogAppenderManager::RegisterAppender(std::unique_ptr<TLogAppender> AAppender) {
  // A null appender is ignored; duplicate names are not rejected, and lookups by name return the
  // first one.
  if (!AAppender) return;
  std::lock_guard guard(FCS);
  FAppenderList.push_back(std::move(AAppender));
}

std::unique_ptr<TLogAppender> TLogAppenderManager::UnRegisterAppender(std::string_view AName) {
  std::lock_guard guard(FCS);
  // The mutex is recursive, so the nested lock inside GetAppenderByName succeeds; the match is
  // then removed by pointer identity.
  TLogAppender* found = GetAppenderByName(AName);
  for (auto it = FAppenderList.begin(); it != FAppenderList.end(); ++it) {
    if (it->get() == found) {
      std::unique_ptr<TLogAppender> appender = std::move(*it);
      FAppenderList.erase(it);
      return appender;
    }
  }
  // No appender has that name.
  return nullptr;
}

TLogAppender* TLogAppenderManager::GetAppenderByName(std::string_view AName) const {
  std::lock_guard guard(FCS);
  for (const auto& appender : FAppenderList)
    if (SameText(appender->Name(), AName)) return appender.get();
  return nullptr;
}

int TLogAppenderManager::Count() const {
  std::lock_guard guard(FCS);
  return static_cast<int>(FAppenderList.size());
}

TLogAppender* TLogAppenderManager::GetAppenderByIndex(int AIndex) const {
  std::lock_guard guard(FCS);
  // Indices run from 0 to Count() - 1.
  if (AIndex < 0 || static_cast<size_t>(AIndex) >= FAppenderList.size())
    throw std::out_of_range("appender index out of range");
  return FAppenderList[static_cast<size_t>(AIndex)].get();
}

void TLogAppenderManager::Clear() {
  std::vector<std::unique_ptr<TLogAppender>> removed;
  {
    std::lock_guard guard(FCS);
    // The list is emptied under the lock, but the appenders are destroyed only when removed goes
    // out of scope, after the lock is released, so their destructors run unlocked. A delivery in
    // progress holds this lock, so Clear waits for it.
    removed.swap(FAppenderList);
  }
}

// ---------------------------------------------------------------------------------------------
// Logger

void TLogger::Fatal(std::string_view AMessage, std::string_view AClass) { DoLog(llFatal, AMessage, AClass); }
void TLogger::Fatal(std::string_view AMessage, TFormatArgs AData, std::string_view AClass) {
  DoLog(llFatal, Format(AMessage, AData), AClass);
}
void TLogger::Error(std::string_view AMessage, std::string_view AClass) { DoLog(llError, AMessage, AClass); }
void TLogger::Error(std::string_view AMessage, TFormatArgs AData, std::string_view AClass) {
  DoLog(llError, Format(AMessage, AData), AClass);
}
void TLogger::Warn(std::string_view AMessage, std::string_view AClass) { DoLog(llWarn, AMessage, AClass); }
void TLogger::Warn(std::string_view AMessage, TFormatArgs AData, std::string_view AClass) {
  DoLog(llWarn, Format(AMessage, AData), AClass);
}
void TLogger::Info(std::string_view AMessage, std::string_view AClass) { DoLog(llInfo, AMessage, AClass); }
void TLogger::Info(std::string_view AMessage, TFormatArgs AData, std::string_view AClass) {
  DoLog(llInfo, Format(AMessage, AData), AClass);
}
void TLogger::Debug(std::string_view AMessage, std::string_view AClass) { DoLog(llDebug, AMessage, AClass); }
void TLogger::Debug(std::string_view AMessage, TFormatArgs AData, std::string_view AClass) {
  DoLog(llDebug, Format(AMessage, AData), AClass);
}
void TLogger::Trace(std::string_view AMessage, std::string_view AClass) { DoLog(llTrace, AMessage, AClass); }

void TLogger::DoLog(TLogLevel ALogLevel, std::string_view AMessage, std::string_view AClass) {
  // Events below the logger level and empty messages are dropped before any time stamp is made;
  // for example, the root logger at llDebug drops Trace.
  if (ALogLevel < FLogLevel || AMessage.empty()) return;
  DoLog(MakeLogEvent(ALogLevel, AMessage, AClass));
}

void TLogger::DoLog(const TLogEvent& AEvent) {
  // Checked again because events built by callers can enter here directly.
  if (AEvent.Level < FLogLevel) return;
  // Serialises whole events, so each appender sees one event at a time in a single order.
  std::lock_guard guard(FCS);
  // Lock order: logger, then the appender list, held for the whole delivery so that no
  // appender can be unregistered and freed while it is being called.
  auto listLock = FAppenders.LockList();
  // The count is read once under the list lock; Count and GetAppenderByIndex relock the recursive
  // mutex on the same thread.
  const int count = FAppenders.Count();
  for (int i = 0; i < count; ++i) {
    try {
      TLogAppender* appender = FAppenders.GetAppenderByIndex(i);
      // Each appender also has its own threshold; the default appenders use llAll and so take
      // every event that passes the logger.
      if (AEvent.Level >= appender->LogLevel()) appender->AppendEvent(AEvent);
    } catch (const abi::__forced_unwind&) {
      throw;  // thread cancellation must keep unwinding
    } catch (...) {
      // A failing appender loses this event only.
    }
  }
}

TLogger& Logger() {
  // The wrapper lets TNoDestructor default-construct a logger at llDebug.
  struct TRoot {
    TLogger Root{llDebug};
  };
  static TNoDestructor<TRoot> root;
  return root.Get().Root;
}

void InitializeLog() {
  // Serialises callers so two threads cannot both pass the name check; a repeated call finds both
  // names and adds nothing.
  static std::mutex initLock;
  std::lock_guard guard(initLock);
  TLogAppenderManager& appenders = Logger().Appenders();
  if (!appenders.GetAppenderByName(cVelderFileAppenderName))
    appenders.RegisterAppender(std::make_unique<TVelderLogFileAppender>(std::string(cVelderFileAppenderName), llAll,
                                                                        cDefaultFileLogPattern));
  if (!appenders.GetAppenderByName(cVelderDebugOutAppenderName))
    appenders.RegisterAppender(std::make_unique<TVelderDebugAppender>(std::string(cVelderDebugOutAppenderName),
                                                                      llAll, cDefaultDebugOutPattern));
}

void FinalizeLog() {
  TLogAppenderManager& appenders = Logger().Appenders();
  // The returned pointer is discarded, which frees the appender at once.
  appenders.UnRegisterAppender(cVelderDebugOutAppenderName);
  appenders.UnRegisterAppender(cVelderFileAppenderName);
  appenders.Clear();  // what freeing the root logger frees: any appender still registered
}

// ---------------------------------------------------------------------------------------------
// Log directory

std::string GetLogFilesPath() {
  // The provider is copied under the lock and called after the lock is released, so a provider may
  // call the setters here without a deadlock on the non-recursive mutex.
  std::function<std::string()> provider;
  {
    TLogSettings& settings = Settings();
    std::lock_guard guard(settings.Lock);
    // An explicit directory wins; SetLogDirectory has already added the trailing delimiter.
    if (!settings.LogDirectory.empty()) return settings.LogDirectory;
    provider = settings.LogDirectoryProvider;
  }
  // A provider that itself logs must not come back here through the file appender.
  thread_local bool tvInProvider = false;
  // On a nested call from inside the provider on this thread, this falls through to the default
  // directory.
  if (provider && !tvInProvider) {
    struct TReentryGuard {
      TReentryGuard() { tvInProvider = true; }
      ~TReentryGuard() { tvInProvider = false; }
    } reentryGuard;
    std::string directory = provider();
    // An empty result from the provider also falls through to the default.
    if (!directory.empty()) return IncludeTrailingPathDelimiter(directory);
  }
  // The executable's directory followed by "Log" and a delimiter; for example, "/opt/app" gives
  // "/opt/app/Log/" when the delimiter is "/".
  return IncludeTrailingPathDelimiter(ExecutableDirectory()) + "Log" + cPathDelimiter;
}

void SetLogDirectoryProvider(std::function<std::string()> AProvider) {
  TLogSettings& settings = Settings();
  std::lock_guard guard(settings.Lock);
  settings.LogDirectoryProvider = std::move(AProvider);
}

void SetLogDirectory(std::string_view ADirectory) {
  TLogSettings& settings = Settings();
  std::lock_guard guard(settings.Lock);
  // An empty value clears the explicit directory, so the provider is asked again.
  settings.LogDirectory = ADirectory.empty() ? std::string() : IncludeTrailingPathDelimiter(ADirectory);
}

void SetCustomLogAndCacheDirectory(std::string_view RootDir) {
  // An empty RootDir changes nothing.
  if (RootDir.empty()) return;
  const std::string root = IncludeTrailingPathDelimiter(RootDir);
  // For example, RootDir "/data" and application "svc" give "/data/logs/svc/" and "/data/cache/",
  // with "/" as the delimiter.
  const std::string logDirectory = root + "logs" + cPathDelimiter + GetApplicationName() + cPathDelimiter;
  const std::string cacheDirectory = root + "cache" + cPathDelimiter;
  {
    TLogSettings& settings = Settings();
    std::lock_guard guard(settings.Lock);
    settings.LogDirectory = logDirectory;
    settings.CacheDirectory = cacheDirectory;
  }
  // The directories are created after the lock is released; the settings are already stored
  // whether or not creation succeeds.
  ForceDirectories(logDirectory);
  ForceDirectories(cacheDirectory);
}

std::string GetCustomCacheDirectory() {
  TLogSettings& settings = Settings();
  std::lock_guard guard(settings.Lock);
  return settings.CacheDirectory;
}

void RemoveOldLogFiles() { RemoveOldLogFiles(GetLogFilesPath(), std::chrono::system_clock::now()); }

void RemoveOldLogFiles(const std::string& ADirectory, std::chrono::system_clock::time_point ANow) {
  // The cut-off is ANow minus 2,592,000 seconds.
  const std::time_t limit =
      std::chrono::system_clock::to_time_t(ANow) - static_cast<std::time_t>(cOldLogFileDays) * 24 * 60 * 60;
  std::error_code error;
  // The error_code overloads never throw; a directory that cannot be opened, or a failed step,
  // simply ends the loop.
  std::filesystem::directory_iterator entries(ADirectory, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::string path = entries->path().string();
    const std::string name = entries->path().filename().string();
    // Only names ending in ".log", letter case ignored, are checked; names shorter than four
    // characters are skipped.
    if (name.size() < 4 || !SameText(std::string_view(name).substr(name.size() - 4), ".log")) continue;
    struct stat info {};
    // stat follows symbolic links, and entries that cannot be examined or are not regular files
    // are left alone.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    // Only files strictly older than the cut-off are deleted.
    if (info.st_mtime < limit) ::unlink(path.c_str());  // failures are ignored
  }
}

// An atomic store with no lock; the file appender reads it through DailyLogLimit.
void SetDailyLogLimit(int64_t ABytes) { Settings().DailyLogLimit = ABytes; }

int64_t DailyLogLimit() { return Settings().DailyLogLimit; }

// ---------------------------------------------------------------------------------------------
// Start-up log

void SetQuappStartedQuery(std::function<bool()> AQuery) {
  TLogSettings& settings = Settings();
  std::lock_guard guard(settings.Lock);
  settings.QuappStartedQuery = std::move(AQuery);
}

void WriteToQuappLog(std::string_view S, bool ShutdownQuappNow) {
  // A start-up that must stop fails visibly instead of ending the process with status 0.
  if (ShutdownQuappNow) RaiseError(S, S, 0, llFatal);
  // The query is copied under the lock and called after it is released.
  std::function<bool()> started;
  {
    TLogSettings& settings = Settings();
    std::lock_guard guard(settings.Lock);
    started = settings.QuappStartedQuery;
  }
  // Without a registered query, or before it reports true, S is dropped; an empty S is dropped by
  // DoLog as well.
  if (started && started()) Logger().Info(S);
}
