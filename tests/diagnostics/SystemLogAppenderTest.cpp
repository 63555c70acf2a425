// The appenders: pattern rendering, the daily file, the debug output and the syslog datagram.
#include "diagnostics/SystemLogAppender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <stdexcept>
#include <thread>

#include "DiagnosticsTestSupport.h"

namespace {

class TRenderAppender : public TLogAppenderPattern {
 public:
  // AppendEvent does nothing, so this appender only exposes GetEventString for a pattern; llAll
  // lets every event through.
  explicit TRenderAppender(std::string_view APattern) : TLogAppenderPattern("Render", llAll, APattern) {}
  void AppendEvent(const TLogEvent&) override {}
};

// Right-aligns a number in ten columns, the width the expectations use for {process} and {thread]:
// 1234 becomes six spaces then "1234".
std::string Padded(long AValue) {
  std::string digits = std::to_string(AValue);
  return std::string(10 - digits.size(), ' ') + digits;
}

std::string HostName() {
  // The zeroed buffer, with its last byte held back, keeps the name terminated even if gethostname
  // truncates it.
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// ---------------------------------------------------------------------------------------------
// Pattern

struct TPatternCase {
  std::string Pattern, Expected;
};
void PrintTo(const TPatternCase& ACase, std::ostream* AOut) { *AOut << '"' << ACase.Pattern << '"'; }

class PatternTest : public testing::TestWithParam<TPatternCase> {};

TEST_P(PatternTest, RendersEventValues) {
  // "IST-05:30" puts local time 5:30 ahead of UTC, so 21:08:09 UTC on 5 March renders locally as
  // 02:38:09 on 6 March.
  TTimeZoneOverride zone("IST-05:30");
  // The message holds % signs to show that it is inserted verbatim, not formatted.
  TLogEvent event = MakeLogEvent(llWarn, "50% done %s", "TClass", UtcInstant(2024, 3, 5, 21, 8, 9));
  EXPECT_EQ(TRenderAppender(GetParam().Pattern).GetEventString(event), GetParam().Expected);
}

// Traced from the cases: {date} and {time} are UTC, {ldate} and {ltime} local; {message}, {level}
// and the other fields are replaced once, so a second copy stays literal, while every {n} becomes
// CR LF; levels are five wide, {process} and {thread} ten wide; an empty {exception} renders as
// one space; %% gives a single %.
INSTANTIATE_TEST_SUITE_P(
    Macros, PatternTest,
    testing::Values(
        TPatternCase{"{date} {time}|{ldate} {ltime}", "2024-03-05 21:08:09|2024-03-06 02:38:09"},
        TPatternCase{"{message}|{message}", "50% done %s|{message}"},
        TPatternCase{"a{n}b{n}{level}", "a\r\nb\r\nWARN "},
        TPatternCase{"[{process}][{thread}]",
                     "[" + Padded(getpid()) + "][" + Padded(gettid()) + "]"},
        TPatternCase{"{ltime}: {level} {message} {exception}", "02:38:09: WARN  50% done %s  "},
        TPatternCase{"[A@{application}] [C@{class}] <pre>{message} {exception}</pre>",
                     "[A@Tessarin] [C@TClass] <pre>50% done %s  </pre>"},
        TPatternCase{"{level} {level}", "WARN  {level}"},
        TPatternCase{"100%% {message}", "100% 50% done %s"}));

TEST(PatternTest, LevelNamesAndExceptionDetails) {
  TRenderAppender appender("{level}|{exception}");
  // Indexed by the enum's value, so llAll to llOff must run 0 to 7 in this order for the loop to
  // line up.
  const char* const names[] = {"ALL  ", "TRACE", "DEBUG", "INFO ", "WARN ", "ERROR", "FATAL", "OFF  "};
  for (int level = llAll; level <= llOff; ++level) {
    TLogEvent event = MakeLogEvent(static_cast<TLogLevel>(level), "m", "");
    EXPECT_EQ(appender.GetEventString(event), std::string(names[level]) + "| ");
  }
  TLogEvent event = MakeLogEvent(llError, "m", "");
  event.ExceptionDetails[0] = "first";
  event.ExceptionDetails[1] = "second";
  // Details render in reverse order, the second before the first, separated by a space.
  EXPECT_EQ(appender.GetEventString(event), "ERROR|second first");
}

// The pattern itself goes through format handling, so a lone % fails on every event, unlike the %%
// case.
TEST(PatternTest, StrayPercentInPatternMakesEveryRenderingFail) {
  TRenderAppender appender("100% {message}");
  EXPECT_THROW(appender.GetEventString(MakeLogEvent(llInfo, "m", "")), EFormatError);
}

// ---------------------------------------------------------------------------------------------
// Daily file

class FileAppenderTest : public testing::Test {
 protected:
  // Each test writes under its own temporary directory; TearDown clears the setting so no later
  // test writes into the removed one.
  void SetUp() override { SetLogDirectory(fTemp.Path() + "/Log"); }
  void TearDown() override { SetLogDirectory(""); }
  std::string LogDir() const { return fTemp.Path() + "/Log/"; }

  TTempDir fTemp;
  // Declared after fTemp, so the zone override is in force for each test and is undone first when
  // the fixture is destroyed.
  TTimeZoneOverride fZone{"IST-05:30"};
};

TEST_F(FileAppenderTest, WritesDefaultLineIntoTheDailyFile) {
  const auto now = LocalInstant(2024, 3, 10, 13, 14, 15);
  // The injected clock fixes now, so the file date is 2024-03-10 and the directory exists right
  // after construction.
  TVelderLogFileAppender appender(std::string(cVelderFileAppenderName), llAll, cDefaultFileLogPattern,
                                  [&] { return now; });
  EXPECT_EQ(appender.GetLogFileName(), LogDir() + "Tessarin_2024-03-10.log");
  EXPECT_TRUE(std::filesystem::is_directory(LogDir()));  // created on demand

  appender.AppendEvent(MakeLogEvent(llInfo, "msg", "", now));
  // One second later the line shows 13:14:16, and the message's % signs appear as written.
  appender.AppendEvent(MakeLogEvent(llError, "50% done %s", "", now + std::chrono::seconds(1)));
  EXPECT_EQ(ReadFile(LogDir() + "Tessarin_2024-03-10.log"),
            "13:14:15: INFO  msg  \r\n13:14:16: ERROR 50% done %s  \r\n");
}

TEST_F(FileAppenderTest, EventJustAfterLocalMidnightGoesToTheNewDaysFile) {
  auto now = LocalInstant(2024, 3, 10, 23, 59, 59);
  // The clock is read on each append, so moving now past midnight sends the next line to the next
  // day's file.
  TVelderLogFileAppender appender("File", llAll, cDefaultFileLogPattern, [&] { return now; });
  appender.AppendEvent(MakeLogEvent(llInfo, "before", "", now));
  now = LocalInstant(2024, 3, 11, 0, 0, 1);
  appender.AppendEvent(MakeLogEvent(llInfo, "after", "", now));

  EXPECT_EQ(ReadFile(LogDir() + "Tessarin_2024-03-10.log"), "23:59:59: INFO  before  \r\n");
  EXPECT_EQ(ReadFile(LogDir() + "Tessarin_2024-03-11.log"), "00:00:01: INFO  after  \r\n");
}

TEST_F(FileAppenderTest, RootLoggerWritesThroughTheDefaultAppender) {
  // The real clock is used here, so only the "Tessarin_" prefix and the part of the line after the
  // time can be checked; Trace is below the root threshold and writes nothing.
  InitializeLog();
  Logger().Info("started %s", {"Tessarin"});
  Logger().Trace("never");
  FinalizeLog();

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(LogDir())) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("Tessarin_")) << files[0];
  const std::string text = ReadFile(files[0].string());
  // "hh:mm:ss" only supplies the length of the time field, which substr(8) then skips.
  ASSERT_EQ(text.size(), std::string("hh:mm:ss: INFO  started Tessarin  \r\n").size()) << text;
  EXPECT_EQ(text.substr(8), ": INFO  started Tessarin  \r\n");
}

// A flood of one error costs one entry and a count: the count comes before the next different
// entry, at the first repeat a minute after the last line of that entry, and when the appender
// goes.
TEST_F(FileAppenderTest, RepeatedEntriesAreCountedNotWritten) {
  const auto start = LocalInstant(2024, 3, 10, 13, 0, 0);
  const std::string file = LogDir() + "Tessarin_2024-03-10.log";
  {
    TVelderLogFileAppender appender("File", llAll, cDefaultFileLogPattern, [&] { return start; });
    for (int i = 0; i < 1000; ++i) appender.AppendEvent(MakeLogEvent(llError, "denied", "", start));
    appender.AppendEvent(MakeLogEvent(llError, "denied", "TOther", start));  // another class differs
    appender.AppendEvent(MakeLogEvent(llInfo, "denied", "TOther", start));   // so does another level
    for (int i = 1; i <= 130; ++i)  // one a second: a count after 60 and after 120 seconds
      appender.AppendEvent(MakeLogEvent(llInfo, "denied", "TOther", start + std::chrono::seconds(i)));
    TLogEvent withDetails = MakeLogEvent(llInfo, "denied", "TOther", start + std::chrono::seconds(131));
    withDetails.ExceptionDetails[0] = "x";
    appender.AppendEvent(withDetails);
    appender.AppendEvent(withDetails);
    // Traced: the 999 repeats are counted when the TOther entry arrives; INFO repeats at seconds 1
    // to 60 are counted at 13:01:00, a minute after the first line, and 61 to 120 at 13:02:00; 121
    // to 130 are counted at 13:02:11, when the entry with a detail differs; the second detail
    // entry is counted only when the appender is destroyed.
    EXPECT_EQ(ReadFile(file),
              "13:00:00: ERROR denied  \r\n"
              "13:00:00: ERROR (the previous entry was repeated 999 more times)  \r\n"
              "13:00:00: ERROR denied  \r\n"
              "13:00:00: INFO  denied  \r\n"
              "13:01:00: INFO  (the previous entry was repeated 60 more times)  \r\n"
              "13:02:00: INFO  (the previous entry was repeated 60 more times)  \r\n"
              "13:02:11: INFO  (the previous entry was repeated 10 more times)  \r\n"
              "13:02:11: INFO  denied  x\r\n");
  }
  // The appender went: the last repeat is counted.
  EXPECT_NE(ReadFile(file).find("INFO  (the previous entry was repeated 1 more times)"), std::string::npos);
}

// Past the day's limit one line says so and the rest of the day is dropped; the next day's file
// starts afresh.
TEST_F(FileAppenderTest, TheDailyFileStopsAtItsLimit) {
  auto now = LocalInstant(2024, 3, 10, 13, 0, 0);
  // With the default pattern, "13:00:00: ERROR entry 0  " plus CR LF is 27 bytes: ten single-digit
  // entries take 270, and 26 two-digit ones of 28 bytes bring the total to 998; the next would
  // pass 1000, so the notice follows and the rest are dropped.
  SetDailyLogLimit(1000);
  TVelderLogFileAppender appender("File", llAll, cDefaultFileLogPattern, [&] { return now; });
  for (int i = 0; i < 200; ++i) appender.AppendEvent(MakeLogEvent(llError, "entry " + std::to_string(i), "", now));
  const std::string text = ReadFile(LogDir() + "Tessarin_2024-03-10.log");
  const std::string notice =
      "13:00:00: WARN  The daily log reached its limit of 1000 bytes ([Log] MaxDailySize): the entries of the rest of "
      "this day are dropped  \r\n";
  EXPECT_TRUE(text.ends_with(notice)) << text;
  EXPECT_LE(text.size() - notice.size(), 1000u);
  // Entries are 27 or 28 bytes, so stopping at the last one that fits leaves under 30 bytes
  // unused.
  EXPECT_GT(text.size() - notice.size(), 1000u - 30);  // filled up to the last entry that fits
  now = LocalInstant(2024, 3, 11, 0, 0, 1);
  appender.AppendEvent(MakeLogEvent(llError, "next day", "", now));
  EXPECT_EQ(ReadFile(LogDir() + "Tessarin_2024-03-11.log"), "00:00:01: ERROR next day  \r\n");
  // Without a cap the day's 200 entries run to 10×27 + 90×28 + 100×29 = 5690 bytes.
  SetDailyLogLimit(0);  // no limit
  now = LocalInstant(2024, 3, 12, 0, 0, 1);
  for (int i = 0; i < 200; ++i) appender.AppendEvent(MakeLogEvent(llError, "entry " + std::to_string(i), "", now));
  EXPECT_GT(ReadFile(LogDir() + "Tessarin_2024-03-12.log").size(), 4000u);
  // The limit is global; it is restored so later tests see the default.
  SetDailyLogLimit(cDefaultDailyLogLimit);
}

// A process that runs for months keeps 30 days of daily files: the first event of a new day
// starts the clean-up (the start-up did the first day's), which removes old "*.log" files only,
// once per day, measured from the appender's clock.
TEST_F(FileAppenderTest, OldFilesAreRemovedWhenTheDayChanges) {
  std::filesystem::create_directories(LogDir());
  // Writes a one-byte file and sets both its access and modification times to AModified, so its
  // age matches the date in its name.
  auto make = [&](const std::string& AName, std::chrono::system_clock::time_point AModified) {
    const std::string path = LogDir() + AName;
    std::ofstream(path) << "x";
    const std::time_t modified = std::chrono::system_clock::to_time_t(AModified);
    timeval times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
  };
  auto exists = [&](const std::string& AName) { return std::filesystem::exists(LogDir() + AName); };
  make("Tessarin_2024-02-08.log", LocalInstant(2024, 2, 8, 23, 0, 0));   // 31 days before the 10th
  make("Tessarin_2024-02-09.log", LocalInstant(2024, 2, 9, 23, 0, 0));   // 31 days before the 11th
  make("Tessarin_2024-02-12.log", LocalInstant(2024, 2, 12, 23, 0, 0));  // within 30 days
  make("operator-notes.txt", LocalInstant(2023, 1, 1, 0, 0, 0));         // not a log file

  auto now = LocalInstant(2024, 3, 10, 23, 59, 59);
  TVelderLogFileAppender appender("File", llAll, cDefaultFileLogPattern, [&] { return now; });
  appender.AppendEvent(MakeLogEvent(llInfo, "first", "", now));
  // Waiting lets each check run after any clean-up started by the append has finished.
  appender.WaitForPruning();
  EXPECT_TRUE(exists("Tessarin_2024-02-08.log")) << "the first event's day is the start-up's to clean";

  // The first event after midnight starts the clean-up for 11 March: both files older than 30 days
  // go, while the 28-day-old file and the non-log file stay.
  now = LocalInstant(2024, 3, 11, 0, 0, 1);
  appender.AppendEvent(MakeLogEvent(llInfo, "after midnight", "", now));
  appender.WaitForPruning();
  EXPECT_FALSE(exists("Tessarin_2024-02-08.log"));
  EXPECT_FALSE(exists("Tessarin_2024-02-09.log"));
  EXPECT_TRUE(exists("Tessarin_2024-02-12.log"));
  EXPECT_TRUE(exists("operator-notes.txt"));
  EXPECT_EQ(ReadFile(LogDir() + "Tessarin_2024-03-11.log"), "00:00:01: INFO  after midnight  \r\n");

  // Once per day: a file that turns old later the same day waits for the next day.
  make("Tessarin_2024-02-05.log", LocalInstant(2024, 2, 5, 0, 0, 0));
  // A later event on the same day starts no second clean-up, so the 5 February file survives until
  // the first event of 12 March.
  now = LocalInstant(2024, 3, 11, 12, 0, 0);
  appender.AppendEvent(MakeLogEvent(llInfo, "noon", "", now));
  appender.WaitForPruning();
  EXPECT_TRUE(exists("Tessarin_2024-02-05.log"));
  now = LocalInstant(2024, 3, 12, 0, 0, 1);
  appender.AppendEvent(MakeLogEvent(llInfo, "next day", "", now));
  appender.WaitForPruning();
  EXPECT_FALSE(exists("Tessarin_2024-02-05.log"));
  EXPECT_TRUE(exists("Tessarin_2024-02-12.log"));
  EXPECT_TRUE(exists("Tessarin_2024-03-11.log"));
}

// Every appender renders message, class and exception details without terminal controls; line
// breaks the code composed stay (fields of caller text are escaped where they are composed).
TEST(PatternTest, ControlCharactersDoNotReachTheRenderedText) {
  // Traced from the expectation: each escaped byte becomes a backslash, an x and two lowercase hex
  // digits; the CR LF and the literal text \x0d pass unchanged; the class and exception details
  // are escaped too.
  TRenderAppender appender("{message}|{class}|{exception}");
  TLogEvent event = MakeLogEvent(llError, "a\x1b]0;title\x07" "b\r\n  |_NEXT\\x0d \xc2\x9b", "T\x1b", {});
  event.ExceptionDetails[0] = "\x08\x7f";
  EXPECT_EQ(appender.GetEventString(event), "a\\x1b]0;title\\x07b\r\n  |_NEXT\\x0d \\xc2\\x9b|T\\x1b| \\x08\\x7f");
}

TEST_F(FileAppenderTest, UnwritableDirectoryThrows) {
  // Creating a directory under /proc fails, and the failure is expected at the first append, not
  // at construction.
  SetLogDirectory("/proc/tessarin-no-such-dir");
  TVelderLogFileAppender appender("File", llAll, cDefaultFileLogPattern);
  EXPECT_THROW(appender.AppendEvent(MakeLogEvent(llInfo, "m", "")), std::runtime_error);
}

// ---------------------------------------------------------------------------------------------
// Debug output

// Sends standard error to a file for the scope.
class TCaptureStandardError {
 public:
  // dup keeps the original standard error for the destructor to restore; after dup2 the opened
  // file's own descriptor is no longer needed.
  explicit TCaptureStandardError(const std::string& AFileName) : fSaved(dup(STDERR_FILENO)) {
    int file = open(AFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(file, STDERR_FILENO);
    close(file);
  }
  ~TCaptureStandardError() {
    dup2(fSaved, STDERR_FILENO);
    close(fSaved);
  }

 private:
  int fSaved;
};

TEST(DebugAppenderTest, WritesToStandardErrorOnlyWhenEnabled) {
  TTempDir temp;
  const std::string captured = temp.Path() + "/stderr.txt";
  TVelderDebugAppender appender(std::string(cVelderDebugOutAppenderName), llAll, cDefaultDebugOutPattern);
  {
    TCaptureStandardError redirect(captured);
    // The variable is read for each event, so clearing and setting it between appends decides
    // which of the two events is written.
    unsetenv("TESSARIN_DEBUG_OUTPUT");
    appender.AppendEvent(MakeLogEvent(llWarn, "dropped", ""));
    setenv("TESSARIN_DEBUG_OUTPUT", "1", 1);
    appender.AppendEvent(MakeLogEvent(llWarn, "shown", ""));
    unsetenv("TESSARIN_DEBUG_OUTPUT");
  }
  // The debug pattern ends a line with a bare LF, not the file's CR LF.
  EXPECT_EQ(ReadFile(captured), "WARN  shown  \n");
}

// ---------------------------------------------------------------------------------------------
// Syslog

TEST(SyslogAppenderTest, MessageHasPriorityTimeStampHostAndTag) {
  // The expected datagram is priority, "Mmm dd hh:mm:ss" with the day space-padded to two
  // characters, host name, tag and rendered message; the port defaults to 514.
  TZenossSynapseAppender appender("Zenoss", "127.0.0.1", llAll, "{message}");
  EXPECT_EQ(appender.SyslogPort(), 514);
  const auto at = UtcInstant(2024, 3, 5, 7, 8, 9);
  EXPECT_EQ(appender.BuildSyslogMessage(MakeLogEvent(llWarn, "m", "", at)),
            "<172>Mar  5 07:08:09 " + HostName() + " Log4Velder: m");

  // Each priority is 168 plus a severity: 0 for llFatal, 3 for llError, 4 for llWarn, 6 for llInfo
  // and 7 for each remaining level.
  const std::pair<TLogLevel, const char*> priorities[] = {{llAll, "<175>"},  {llTrace, "<175>"}, {llDebug, "<175>"},
                                                          {llInfo, "<174>"}, {llWarn, "<172>"},  {llError, "<171>"},
                                                          {llFatal, "<168>"}, {llOff, "<175>"}};
  for (const auto& [level, priority] : priorities)
    EXPECT_TRUE(appender.BuildSyslogMessage(MakeLogEvent(level, "m", "", at)).starts_with(priority)) << priority;

  EXPECT_TRUE(appender.BuildSyslogMessage(MakeLogEvent(llInfo, "m", "", UtcInstant(2023, 12, 24, 23, 0, 0)))
                  .starts_with("<174>Dec 24 23:00:00 "));
  // A 5000-byte message is cut so that the whole datagram is 4096 bytes.
  EXPECT_EQ(appender.BuildSyslogMessage(MakeLogEvent(llInfo, std::string(5000, 'x'), "", at)).size(), 4096u);
}

// A UDP socket on 127.0.0.1 with an ephemeral port.
class TUdpReceiver {
 public:
  // Binding with port 0 lets the system choose a free port, which getsockname then reads back.
  TUdpReceiver() : fFd(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fFd, reinterpret_cast<sockaddr*>(&address), &length);
    fPort = ntohs(address.sin_port);
    timeval wait{10, 0};  // a bound on a lost datagram, not a timing check
    setsockopt(fFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~TUdpReceiver() { close(fFd); }
  int Port() const { return fPort; }
  std::string Receive() {
    char buffer[8192];
    ssize_t length = recv(fFd, buffer, sizeof buffer, 0);
    // A timeout or error yields an empty string, which callers treat as no datagram.
    return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
  }

 private:
  int fFd;
  int fPort = 0;
};

TEST(SyslogAppenderTest, ZenossDatagramIsOneLineOnARealSocket) {
  TUdpReceiver receiver;
  // The threshold is llWarn, so the Info call sends nothing and the first datagram received must
  // be the Warn.
  auto zenoss = std::make_unique<TZenossSynapseAppender>(
      "Zenoss", "127.0.0.1", llWarn, "[A@{application}] [C@{class}] <pre>{message} {exception}</pre>");
  zenoss->SetSyslogPort(receiver.Port());
  TLogger logger;
  logger.Appenders().RegisterAppender(std::move(zenoss));

  logger.Info("below the appender's threshold");
  // Each kind of line break, CR LF, LF or CR alone, must become <br/> so the datagram stays on one
  // line.
  logger.Warn("line1\r\nline2\nline3\rline4", "TACLManager");

  const std::string datagram = receiver.Receive();
  const std::string prefix = "<172>";
  ASSERT_TRUE(datagram.starts_with(prefix)) << datagram;
  const std::string tail = " " + HostName() + " Log4Velder: [A@Tessarin] [C@TACLManager] "
                           "<pre>line1<br/>line2<br/>line3<br/>line4  </pre>";
  ASSERT_GE(datagram.size(), tail.size());
  EXPECT_EQ(datagram.substr(datagram.size() - tail.size()), tail);
  // Pins the timestamp between prefix and host name to exactly 15 characters.
  EXPECT_EQ(datagram.size(), prefix.size() + std::string("Mmm dd hh:mm:ss").size() + tail.size());
}

// A resolver the test controls: it waits until released (a name server that does not answer),
// then answers with 127.0.0.1 or fails.
struct TControlledResolver {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Released = false;
  bool Fails = false;
  int Calls = 0;
};
TControlledResolver* gResolver = nullptr;

int ControlledResolve(const std::string& AHost, const std::string& APort, sockaddr_storage& AAddress, unsigned& ALength) {
  std::unique_lock lock(gResolver->Lock);
  ++gResolver->Calls;
  gResolver->Changed.notify_all();
  gResolver->Changed.wait(lock, [] { return gResolver->Released; });
  if (gResolver->Fails || AHost != "collector.test") return EAI_NONAME;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(APort)));
  std::memcpy(&AAddress, &address, sizeof address);
  ALength = sizeof address;
  return 0;
}

class SyslogResolution : public ::testing::Test {
 protected:
  // gResolver is set before the resolver is installed, because ControlledResolve reads it as soon
  // as an appender resolves.
  void SetUp() override {
    gResolver = &fResolver;
    TSyslogSynapseAppender::SetResolver(&ControlledResolve);
  }
  void TearDown() override {
    // Releasing first unblocks any call still waiting in ControlledResolve before the appenders
    // are cleared.
    Release(false);
    fLogger.Appenders().Clear();  // the appender ends its resolution before the resolver goes
    TSyslogSynapseAppender::SetResolver(nullptr);
    gResolver = nullptr;
  }
  void Release(bool AFails) {
    {
      std::lock_guard lock(fResolver.Lock);
      fResolver.Released = true;
      fResolver.Fails = AFails;
    }
    fResolver.Changed.notify_all();
  }
  // The reference points into an appender the logger owns; it stays valid until TearDown clears
  // the list.
  TSyslogSynapseAppender& Add(const std::string& AHost) {
    auto appender = std::make_unique<TSyslogSynapseAppender>("Collector", AHost, llAll, "{message}");
    appender->SetSyslogPort(fReceiver.Port());
    TSyslogSynapseAppender& added = *appender;
    fLogger.Appenders().RegisterAppender(std::move(appender));
    return added;
  }

  TControlledResolver fResolver;
  TUdpReceiver fReceiver;
  TLogger fLogger;
};

// While the name server does not answer, every log call returns (the events are held or dropped
// and counted); once the name resolves, the newest held events and the count of the dropped ones
// reach the collector.
TEST_F(SyslogResolution, ANameServerThatDoesNotAnswerHoldsNoLogCall) {
  TSyslogSynapseAppender& appender = Add("collector.test");
  // The first events start the single resolution; the wait below ensures it is under way before
  // the next fifty arrive.
  for (int i = 0; i < 50; ++i) fLogger.Warn("event " + std::to_string(i));
  {
    std::unique_lock lock(fResolver.Lock);
    fResolver.Changed.wait(lock, [this] { return fResolver.Calls > 0; });
  }
  for (int i = 50; i < 100; ++i) fLogger.Warn("event " + std::to_string(i));
  // Of the 100 events, cMaxHeldMessages are held and the rest counted as dropped.
  EXPECT_EQ(appender.DroppedMessages(), 100 - TSyslogSynapseAppender::cMaxHeldMessages);
  {
    std::lock_guard lock(fResolver.Lock);
    EXPECT_EQ(fResolver.Calls, 1);  // resolved once, not per event
  }

  Release(false);
  // The next event after the resolution sends what is held; until then events keep being held.
  std::vector<std::string> received;
  // Events logged before the resolution completes are still held, so probes repeat, up to 200,
  // until a datagram arrives, each wait bounded by the receiver's timeout.
  for (int probe = 0; received.empty() && probe < 200; ++probe) {
    fLogger.Warn("probe " + std::to_string(probe));
    received.push_back(fReceiver.Receive());
    if (received.back().empty()) received.clear();
  }
  ASSERT_FALSE(received.empty()) << "nothing reached the collector";
  // Read after probing, so the count includes anything dropped while probing.
  const uint64_t dropped = appender.DroppedMessages();
  // Held events, the notice of the dropped ones and the probe that found the name resolved.
  for (size_t i = 1; i < TSyslogSynapseAppender::cMaxHeldMessages + 2; ++i) received.push_back(fReceiver.Receive());
  auto has = [&](const std::string& AText) {
    return std::any_of(received.begin(), received.end(), [&](const std::string& ADatagram) {
      return ADatagram.size() >= AText.size() && ADatagram.ends_with(AText);
    });
  };
  EXPECT_TRUE(has("(" + std::to_string(dropped) + " earlier syslog messages of this process were dropped)"));
  // Event 0 was among the oldest, so it was dropped rather than held.
  EXPECT_FALSE(has(": event 0"));
  EXPECT_TRUE(std::all_of(received.begin(), received.end(), [](const std::string& ADatagram) { return !ADatagram.empty(); }));
  std::lock_guard lock(fResolver.Lock);
  EXPECT_EQ(fResolver.Calls, 1);
}

// A name that does not resolve is tried again in the background; the root log says so once.
TEST_F(SyslogResolution, ANameThatDoesNotResolveIsAWarningAndLoggingGoesOn) {
  std::vector<TLogEvent> events;
  Logger().Appenders().RegisterAppender(std::make_unique<TCaptureAppender>("ResolutionCapture", llAll, &events));
  // Released with Fails set before the appender exists, so its first resolution fails at once.
  Release(true);
  TSyslogSynapseAppender& appender = Add("nowhere.invalid");
  fLogger.Error("first");
  bool warned = false;
  // Polls for up to five seconds, 500 steps of 10 ms, holding the root logger's list lock while
  // events is read.
  for (int i = 0; i < 500 && !warned; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto lock = Logger().Appenders().LockList();
    warned = std::any_of(events.begin(), events.end(), [](const TLogEvent& AEvent) {
      return AEvent.Level == llWarn && AEvent.Message.starts_with("The syslog host \"nowhere.invalid\" cannot be resolved (");
    });
  }
  for (int i = 0; i < 200; ++i) fLogger.Error("more");
  // Unregistered before events goes out of scope, since the capture appender was given a pointer
  // to it.
  Logger().Appenders().UnRegisterAppender("ResolutionCapture");
  EXPECT_TRUE(warned);
  // "first" and the 200 "more" make 201 events, of which cMaxHeldMessages are held.
  EXPECT_EQ(appender.DroppedMessages(), 201 - TSyslogSynapseAppender::cMaxHeldMessages);
}

}  // namespace
