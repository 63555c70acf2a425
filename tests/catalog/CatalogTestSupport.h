// Helpers shared by the catalog tests: a temporary folder, file writing, an environment
// variable set for one scope, and a log appender that keeps the messages.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/SystemLog.h"

// mkdtemp replaces the XXXXXX suffix in place with a unique name and creates the folder. If it
// fails, a test failure is recorded and the unfilled pattern is still kept as the path.
class TTempFolder {
 public:
  TTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-cat-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    fPath = pattern;
  }
  // The error_code overload never throws, which keeps the destructor from throwing during
  // unwinding.
  ~TTempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(fPath, ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  const std::string& Path() const { return fPath; }

 private:
  std::string fPath;
};

// Missing parent folders are created first, then the whole content is replaced byte for byte.
// ASSERT_TRUE returns only from this helper, so the calling test continues after a failed write.
inline void WriteFile(const std::string& AFileName, const std::string& AContent) {
  std::filesystem::create_directories(std::filesystem::path(AFileName).parent_path());
  std::ofstream out(AFileName, std::ios::binary | std::ios::trunc);
  out.write(AContent.data(), static_cast<std::streamsize>(AContent.size()));
  ASSERT_TRUE(out.good()) << AFileName;
}

// Sets (or, with nullopt, removes) an environment variable and restores it afterwards.
class TEnvironmentOverride {
 public:
  // Records the current value, or none if the variable is unset, before applying AValue, so the
  // destructor can restore the old value or unset the variable again.
  TEnvironmentOverride(std::string AName, std::optional<std::string> AValue) : fName(std::move(AName)) {
    if (const char* old = std::getenv(fName.c_str())) fOld = old;
    Apply(AValue);
  }
  ~TEnvironmentOverride() { Apply(fOld); }
  TEnvironmentOverride(const TEnvironmentOverride&) = delete;
  TEnvironmentOverride& operator=(const TEnvironmentOverride&) = delete;

 private:
  void Apply(const std::optional<std::string>& AValue) {
    if (AValue)
      setenv(fName.c_str(), AValue->c_str(), 1);
    else
      unsetenv(fName.c_str());
  }
  std::string fName;
  std::optional<std::string> fOld;
};

// Registered on the root logger for its lifetime; collects "LEVEL message" lines.
class TLogCapture {
 public:
  // The appender keeps a raw pointer back to this object, which is why copying is deleted. The
  // destructor unregisters it by the same fixed name before the pointer can dangle.
  TLogCapture() {
    auto appender = std::make_unique<TAppender>(this);
    Logger().Appenders().RegisterAppender(std::move(appender));
  }
  ~TLogCapture() { Logger().Appenders().UnRegisterAppender(cName); }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  // Keeps only events logged at exactly ALevel, in arrival order.
  std::vector<std::string> Messages(TLogLevel ALevel) const {
    std::vector<std::string> out;
    for (const auto& [level, message] : fEvents)
      if (level == ALevel) out.push_back(message);
    return out;
  }
  // Covers every level, one message per line, so a test can prove that some text never reached the
  // log at all.
  std::string AllText() const {
    std::string text;
    for (const auto& event : fEvents) text += event.second + "\n";
    return text;
  }

 private:
  static constexpr const char* cName = "CatalogTestCapture";
  class TAppender : public TLogAppender {
   public:
    explicit TAppender(TLogCapture* AOwner) : TLogAppender(cName, llAll), fOwner(AOwner) {}
    // Stores the level and message pair; nothing else from the event is kept.
    void AppendEvent(const TLogEvent& AEvent) override { fOwner->fEvents.emplace_back(AEvent.Level, AEvent.Message); }

   private:
    TLogCapture* fOwner;
  };
  std::vector<std::pair<TLogLevel, std::string>> fEvents;
};
