// The root logger, the appender registry, event times, the log directory and the start-up log.
#include "diagnostics/SystemLog.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "DiagnosticsTestSupport.h"
#include "diagnostics/SystemExceptions.h"
#include "diagnostics/SystemLogAppender.h"
#include "runtime/FileUtils.h"

namespace {

// Appender that fails on every event it is given. AStandard picks the failure: true throws a
// std::runtime_error, false throws a plain int that does not derive from std::exception. The tests
// use it to check that the logger contains both kinds of exception.
class TThrowingAppender : public TLogAppender {
 public:
  // Uses the llAll threshold so that every event, at any level, reaches AppendEvent and throws.
  TThrowingAppender(std::string AName, bool AStandard) : TLogAppender(std::move(AName), llAll), fStandard(AStandard) {}
  void AppendEvent(const TLogEvent&) override {
    if (fStandard) throw std::runtime_error("disk full");
    throw 1;
  }

 private:
  // Chooses which of the two throws AppendEvent performs.
  bool fStandard;
};

// Restores the log settings a test changes.
class LogSettingsTest : public testing::Test {
 protected:
  // Tests share the process-wide log settings. Clearing the explicit directory, the provider and
  // the started-query here means a later test sees the executable-folder default again, and sees
  // WriteToQuappLog skip its writes as it does before any query is set.
  void TearDown() override {
    SetLogDirectory("");
    SetLogDirectoryProvider({});
    SetQuappStartedQuery({});
  }
};

// ---------------------------------------------------------------------------------------------
// Logger

TEST(LoggerTest, ThresholdEmptyMessagesAndAppenderThresholds) {
  // A default TLogger drops trace events and passes debug events and everything above them.
  TLogger logger;
  auto all = std::make_unique<TCaptureAppender>("All");
  // This appender's own threshold of llWarn lets only the warn and fatal events through, even
  // though the logger passes debug and above.
  auto warnings = std::make_unique<TCaptureAppender>("Warnings", llWarn);
  // Keep references before the unique_ptrs move into the registry, which then owns the appenders;
  // the references stay valid while the logger lives.
  TCaptureAppender& allRef = *all;
  TCaptureAppender& warnRef = *warnings;
  logger.Appenders().RegisterAppender(std::move(all));
  logger.Appenders().RegisterAppender(std::move(warnings));

  logger.Trace("trace");
  logger.Debug("");
  logger.Debug("debug");
  // Formats "%d of %s" with {3, "x"} into "info 3 of x" and stores "TClass" as the event's
  // EventClass.
  logger.Info("info %d of %s", {3, "x"}, "TClass");
  logger.Warn("warn");
  logger.Fatal("fatal %s", {"f"});

  // Four events arrive: trace is below the logger's level and the empty Debug message is dropped,
  // which leaves debug, info, warn and fatal.
  ASSERT_EQ(allRef.Events.size(), 4u);
  EXPECT_EQ(allRef.Events[0].Level, llDebug);
  EXPECT_EQ(allRef.Events[0].Message, "debug");
  EXPECT_EQ(allRef.Events[1].Message, "info 3 of x");
  EXPECT_EQ(allRef.Events[1].EventClass, "TClass");
  EXPECT_EQ(allRef.Events[1].Level, llInfo);
  ASSERT_EQ(warnRef.Events.size(), 2u);
  EXPECT_EQ(warnRef.Events[0].Message, "warn");
  EXPECT_EQ(warnRef.Events[1].Message, "fatal f");
  EXPECT_EQ(warnRef.Events[1].Level, llFatal);
}

TEST(LoggerTest, FormattingFormsFormatBeforeFiltering) {
  // Threshold llError: only Error and Fatal would reach the appenders.
  TLogger logger(llError);
  auto capture = std::make_unique<TCaptureAppender>("All");
  TCaptureAppender& captured = *capture;
  logger.Appenders().RegisterAppender(std::move(capture));

  // Formatting runs before the level check, so a string argument for %d raises EFormatError even
  // from a Debug call that would be filtered out.
  EXPECT_THROW(logger.Debug("%d", {"text"}), EFormatError);  // below the threshold, still formatted
  // Too few arguments for the format also raise, and nothing reaches the appender.
  EXPECT_THROW(logger.Error("%s %s", {"one"}), EFormatError);
  EXPECT_TRUE(captured.Events.empty());
  // The overload without an argument list writes its text unchanged, so a lone "%" is not a format
  // error.
  logger.Error("100% sure");  // the plain forms do not format
  ASSERT_EQ(captured.Events.size(), 1u);
  EXPECT_EQ(captured.Events[0].Message, "100% sure");
}

TEST(LoggerTest, FailingAppenderLosesOnlyItsEvent) {
  TLogger logger;
  auto capture = std::make_unique<TCaptureAppender>("Last");
  TCaptureAppender& captured = *capture;
  // Both failing appenders are registered before the capture. Their exceptions are contained, so
  // the capture after them still receives every event.
  logger.Appenders().RegisterAppender(std::make_unique<TThrowingAppender>("Std", true));
  logger.Appenders().RegisterAppender(std::make_unique<TThrowingAppender>("Other", false));
  logger.Appenders().RegisterAppender(std::move(capture));

  logger.Error("first");
  logger.Error("second");
  ASSERT_EQ(captured.Events.size(), 2u);
  EXPECT_EQ(captured.Events[1].Message, "second");
  // A failing appender stays registered: the count is still 3 after two failed rounds.
  EXPECT_EQ(logger.Appenders().Count(), 3);
}

TEST(AppenderManagerTest, LookupAndUnregisterIgnoreLetterCase) {
  TLogAppenderManager manager;
  manager.RegisterAppender(std::make_unique<TCaptureAppender>("VelderLogFile"));
  manager.RegisterAppender(std::make_unique<TCaptureAppender>("Zenoss"));

  // Name lookup ignores letter case and returns the same pointer as the index lookup; index 1 is
  // the second appender registered.
  EXPECT_EQ(manager.GetAppenderByName("ZENOSS"), manager.GetAppenderByIndex(1));
  // An unknown name gives nullptr and leaves the registry unchanged.
  EXPECT_EQ(manager.UnRegisterAppender("nobody"), nullptr);
  EXPECT_EQ(manager.Count(), 2);

  // UnRegisterAppender hands ownership back to the caller. The appenders after the removed one
  // move down, so Zenoss goes from index 1 to index 0 and index 1 becomes out of range.
  std::unique_ptr<TLogAppender> removed = manager.UnRegisterAppender("velderlogfile");
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->Name(), "VelderLogFile");
  EXPECT_EQ(manager.Count(), 1);
  EXPECT_EQ(manager.GetAppenderByIndex(0)->Name(), "Zenoss");
  EXPECT_THROW(manager.GetAppenderByIndex(1), std::out_of_range);
}

// ---------------------------------------------------------------------------------------------
// Event times

struct TLocalOffsetCase {
  // A POSIX TZ string that is in force for the duration of the case.
  const char* TimeZone;
  std::chrono::system_clock::time_point Utc;
  // Expected local time minus UTC at that instant; negative west of UTC.
  std::chrono::seconds Offset;
};
// Lets gtest name a failing parameter by its zone and its offset in seconds instead of printing
// raw bytes.
void PrintTo(const TLocalOffsetCase& ACase, std::ostream* AOut) { *AOut << ACase.TimeZone << " offset " << ACase.Offset.count(); }

class EventTimeTest : public testing::TestWithParam<TLocalOffsetCase> {};

TEST_P(EventTimeTest, LocalTimeAddsTheOffsetInForce) {
  const TLocalOffsetCase& c = GetParam();
  TTimeZoneOverride zone(c.TimeZone);
  // Adds 1500 microseconds past the instant to show how sub-millisecond parts are treated.
  TLogEvent event = MakeLogEvent(llInfo, "m", "", c.Utc + std::chrono::microseconds(1500));
  // 1.5 ms is truncated to 1 ms, not rounded to 2 ms.
  EXPECT_EQ(event.FStartTime, c.Utc + std::chrono::milliseconds(1));  // millisecond resolution
  // The local time is the UTC time shifted by the offset in force. For example, New York in
  // January turns 12:00 UTC into 07:00, a difference of -5 h.
  EXPECT_EQ(event.FStartTimeLocal - event.FStartTime, c.Offset);
}

using std::chrono::hours;
using std::chrono::minutes;
// POSIX rule: EST is five hours west of UTC, with EDT from the second Sunday of March (M3.2.0) to
// the first Sunday of November (M11.1.0).
const char* const cNewYork = "EST5EDT,M3.2.0,M11.1.0";

// "IST-05:30" uses the POSIX sign, where minus means east, so it gives +5:30. The two March cases
// lie one second apart, on either side of the change to daylight saving.
INSTANTIATE_TEST_SUITE_P(
    Zones, EventTimeTest,
    testing::Values(TLocalOffsetCase{"UTC0", UtcInstant(2024, 1, 15, 12, 0, 0), hours(0)},
                    TLocalOffsetCase{"IST-05:30", UtcInstant(2024, 1, 15, 12, 0, 0), hours(5) + minutes(30)},
                    TLocalOffsetCase{cNewYork, UtcInstant(2024, 1, 15, 12, 0, 0), -hours(5)},
                    TLocalOffsetCase{cNewYork, UtcInstant(2024, 7, 15, 12, 0, 0), -hours(4)},
                    // daylight saving starts at 07:00 UTC on 2024-03-10
                    TLocalOffsetCase{cNewYork, UtcInstant(2024, 3, 10, 6, 59, 59), -hours(5)},
                    TLocalOffsetCase{cNewYork, UtcInstant(2024, 3, 10, 7, 0, 0), -hours(4)}));

// ---------------------------------------------------------------------------------------------
// Root logger

TEST(RootLoggerTest, InitializeRegistersDefaultsOnceAndFinalizeFreesThem) {
  // Logger() returns the one root logger on every call; before it is initialised its level is
  // llDebug.
  TLogger& root = Logger();
  EXPECT_EQ(root.LogLevel(), llDebug);
  // The second call adds nothing: the count below stays at 2.
  InitializeLog();
  InitializeLog();
  EXPECT_EQ(&Logger(), &root);
  ASSERT_EQ(root.Appenders().Count(), 2);
  // The defaults come in a fixed order: the log-file appender at index 0 and the debug-output
  // appender at index 1.
  auto* file = dynamic_cast<TVelderLogFileAppender*>(root.Appenders().GetAppenderByIndex(0));
  auto* debug = dynamic_cast<TVelderDebugAppender*>(root.Appenders().GetAppenderByIndex(1));
  ASSERT_NE(file, nullptr);
  ASSERT_NE(debug, nullptr);
  EXPECT_EQ(file->Name(), "VelderLogFile");
  EXPECT_EQ(file->LogLevel(), llAll);
  EXPECT_EQ(file->PatternString(), "{ltime}: {level} {message} {exception}");
  EXPECT_EQ(debug->Name(), "VelderDebugOut");
  EXPECT_EQ(debug->LogLevel(), llAll);
  EXPECT_EQ(debug->PatternString(), "{level} {message} {exception}");

  // An appender registered after initialisation is freed by FinalizeLog as well, which leaves the
  // registry empty for any later test.
  root.Appenders().RegisterAppender(std::make_unique<TCaptureAppender>("Zenoss"));
  FinalizeLog();
  EXPECT_EQ(root.Appenders().Count(), 0);
}

TEST_F(LogSettingsTest, WriteToQuappLogOnlyOnceStartedAndFailsStartUpOnShutdown) {
  std::vector<TLogEvent> events;
  // The capture writes into the local vector. It is registered on the shared root logger and must
  // be unregistered before the vector goes out of scope.
  Logger().Appenders().RegisterAppender(std::make_unique<TCaptureAppender>("QuappCapture", llAll, &events));

  // No started-query is set yet, so this write is skipped, just as it is when the query returns
  // false.
  WriteToQuappLog("before start");
  SetQuappStartedQuery([] { return false; });
  WriteToQuappLog("still before start");
  SetQuappStartedQuery([] { return true; });
  WriteToQuappLog("running");
  try {
    // With the second argument true, the running call raises an EVLDException with the text at
    // llFatal. The capture shows it did not arrive as an event.
    WriteToQuappLog("Resource file not found", true);
    ADD_FAILURE() << "nothing raised";
  } catch (const EVLDException& e) {
    EXPECT_EQ(e.Message, "Resource file not found");
    EXPECT_EQ(e.LogLevel, llFatal);
  }
  Logger().Appenders().UnRegisterAppender("QuappCapture");

  // Only "running" arrived, at llInfo.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Message, "running");
  EXPECT_EQ(events[0].Level, llInfo);
}

// ---------------------------------------------------------------------------------------------
// Log directory

TEST_F(LogSettingsTest, ExplicitDirectoryThenProviderThenExecutableFolder) {
  // With nothing set, the path is the executable folder plus "/Log/". A provider takes precedence
  // over that, and an explicit directory over both. Each result ends in exactly one "/".
  EXPECT_EQ(GetLogFilesPath(), ExecutableDirectory() + "/Log/");
  SetLogDirectoryProvider([] { return std::string("/srv/app/Log"); });
  EXPECT_EQ(GetLogFilesPath(), "/srv/app/Log/");
  SetLogDirectory("/var/log/tessarin");
  EXPECT_EQ(GetLogFilesPath(), "/var/log/tessarin/");
  // Clearing the explicit directory falls back to the provider, not to the executable folder.
  SetLogDirectory("");
  EXPECT_EQ(GetLogFilesPath(), "/srv/app/Log/");
}

TEST_F(LogSettingsTest, CustomLogAndCacheDirectoriesAreCreated) {
  TTempDir temp;
  // An empty root is ignored and the default path stays.
  SetCustomLogAndCacheDirectory("");  // ignored
  EXPECT_EQ(GetLogFilesPath(), ExecutableDirectory() + "/Log/");

  // Under the custom root, logs go to "logs/Tessarin" and the cache to "cache"; both folders are
  // created on disk.
  SetCustomLogAndCacheDirectory(temp.Path());
  EXPECT_EQ(GetLogFilesPath(), temp.Path() + "/logs/Tessarin/");
  EXPECT_EQ(GetCustomCacheDirectory(), temp.Path() + "/cache/");
  EXPECT_TRUE(DirectoryExists(temp.Path() + "/logs/Tessarin"));
  EXPECT_TRUE(DirectoryExists(temp.Path() + "/cache"));
}

TEST_F(LogSettingsTest, RemoveOldLogFilesDeletesOnlyOldLogFiles) {
  TTempDir temp;
  SetLogDirectory(temp.Path());
  // 31 days against 29. Files of the first age are removed and files of the second are kept, so
  // the cut-off lies between them.
  const time_t old = time(nullptr) - 31 * 24 * 60 * 60;
  const time_t recent = time(nullptr) - 29 * 24 * 60 * 60;
  auto make = [&](const std::string& AName, time_t AModified, bool ADirectory = false) {
    const std::string path = temp.Path() + "/" + AName;
    if (ADirectory)
      std::filesystem::create_directory(path);
    else
      std::ofstream(path) << "x";
    // Sets both the access and the modification time to AModified, in whole seconds.
    timeval times[2] = {{AModified, 0}, {AModified, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  };
  make("Tessarin_2024-01-01.log", old);
  // The upper-case extension is still matched: ".LOG" is removed like ".log".
  make("Tessarin_2024-02-01.LOG", old);
  make("Tessarin_2024-03-01.log", recent);
  // An old file with another extension is kept, as is the old directory named like a log file.
  make("notes.txt", old);
  make("archive.log", old, true);

  RemoveOldLogFiles();

  EXPECT_FALSE(std::filesystem::exists(temp.Path() + "/Tessarin_2024-01-01.log"));
  EXPECT_FALSE(std::filesystem::exists(temp.Path() + "/Tessarin_2024-02-01.LOG"));
  EXPECT_TRUE(std::filesystem::exists(temp.Path() + "/Tessarin_2024-03-01.log"));
  EXPECT_TRUE(std::filesystem::exists(temp.Path() + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(temp.Path() + "/archive.log"));
}

TEST_F(LogSettingsTest, RemoveOldLogFilesIgnoresMissingDirectory) {
  // A directory that does not exist is passed over without an exception.
  SetLogDirectory("/nonexistent/tessarin/log");
  EXPECT_NO_THROW(RemoveOldLogFiles());
}

}  // namespace
