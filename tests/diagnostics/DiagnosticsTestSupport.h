// Helpers shared by the diagnostics tests: a temporary directory, a time-zone override, a
// capturing appender and local-time construction.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/SystemLog.h"

// A fresh directory under the system's temp folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-diag-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    fPath = pattern;
  }
  ~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return fPath; }

 private:
  std::string fPath;
};

// Sets TZ (a POSIX rule, so no zone database is needed) for the scope and restores it after.
class TTimeZoneOverride {
 public:
  explicit TTimeZoneOverride(const char* ATimeZone) {
    if (const char* old = std::getenv("TZ")) fOld = old;
    setenv("TZ", ATimeZone, 1);
    tzset();
  }
  ~TTimeZoneOverride() {
    if (fOld)
      setenv("TZ", fOld->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  TTimeZoneOverride(const TTimeZoneOverride&) = delete;
  TTimeZoneOverride& operator=(const TTimeZoneOverride&) = delete;

 private:
  std::optional<std::string> fOld;
};

// The instant at which the local clock shows the given date and time.
inline std::chrono::system_clock::time_point LocalInstant(int AYear, int AMonth, int ADay, int AHour, int AMinute,
                                                         int ASecond) {
  std::tm fields{};
  fields.tm_year = AYear - 1900;
  fields.tm_mon = AMonth - 1;
  fields.tm_mday = ADay;
  fields.tm_hour = AHour;
  fields.tm_min = AMinute;
  fields.tm_sec = ASecond;
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&fields));
}

inline std::chrono::system_clock::time_point UtcInstant(int AYear, int AMonth, int ADay, int AHour, int AMinute,
                                                       int ASecond) {
  using namespace std::chrono;
  return sys_days(year(AYear) / month(AMonth) / day(ADay)) + hours(AHour) + minutes(AMinute) + seconds(ASecond);
}

inline std::string ReadFile(const std::string& AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records every event it receives.
class TCaptureAppender : public TLogAppender {
 public:
  explicit TCaptureAppender(std::string AName, TLogLevel ALogLevel = llAll, std::vector<TLogEvent>* ASink = nullptr)
      : TLogAppender(std::move(AName), ALogLevel), fSink(ASink ? ASink : &Events) {}
  void AppendEvent(const TLogEvent& AEvent) override { fSink->push_back(AEvent); }

  std::vector<TLogEvent> Events;

 private:
  std::vector<TLogEvent>* fSink;
};
