// The log appenders: a macro pattern renders each event, and the concrete appenders deliver
// the text to the daily log file, the debug-output channel or a syslog collector over UDP.
// Appenders run only inside the root logger's delivery (one event at a time), so they keep no
// locks; a failure throws and loses that one event.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "diagnostics/SystemLog.h"

// Level names, each exactly five characters.
inline constexpr std::array<std::string_view, 8> cLogLevelNames = {"ALL  ", "TRACE", "DEBUG", "INFO ",
                                                                   "WARN ", "ERROR", "FATAL", "OFF  "};
// Syslog severity per level (0 emergency ... 7 debug).
inline constexpr std::array<int, 8> cSysLogLevels = {7, 7, 7, 6, 4, 3, 0, 7};

inline constexpr std::string_view cVelderFileAppenderName = "VelderLogFile";
inline constexpr std::string_view cVelderDebugOutAppenderName = "VelderDebugOut";
inline constexpr std::string_view cDefaultFileLogPattern = "{ltime}: {level} {message} {exception}";
inline constexpr std::string_view cDefaultDebugOutPattern = "{level} {message} {exception}";

// Renders events through a pattern of macros: {date} {time} (UTC), {level}, {process},
// {thread} (decimal, right-aligned in 10), {message}, {exception}, {application}, {class},
// {ldate} {ltime} (local) and {n} (a line break). Each macro is expanded at its first
// occurrence only; {n} everywhere. Any other text goes to the formatter unchanged, so a "%"
// in the pattern acts as a format directive (a malformed one makes every rendering throw).
// Message, exception and class reach the text with control characters other than TAB, CR and LF
// written as \xHH (LogSafeText, form ltfUtf8Lines): no event drives a terminal; a field that
// holds caller or remote text is escaped whole where the message is composed.
class TLogAppenderPattern : public TLogAppender {
 public:
  TLogAppenderPattern(std::string AName, TLogLevel ALogLevel, std::string_view APattern);

  virtual void SetPatternString(std::string_view APatternStr);
  // Throws EFormatError when the compiled pattern does not fit the eleven values.
  virtual std::string GetEventString(const TLogEvent& AEvent) const;

  const std::string& PatternString() const { return FPatternString; }
  const std::string& FormatString() const { return FFormatString; }

 protected:
  std::string FApplicationName;
  std::string FPatternString;
  std::string FFormatString;
};

// Writes the rendered text and a newline to standard error when TESSARIN_DEBUG_OUTPUT is set
// in the environment; drops it otherwise.
class TVelderDebugAppender : public TLogAppenderPattern {
 public:
  using TLogAppenderPattern::TLogAppenderPattern;
  void AppendEvent(const TLogEvent& AEvent) override;
};

// Appends one line (text + CR LF) per event to <log dir><application>_<local yyyy-mm-dd>.log,
// opening and closing the file for each event, so a new file begins at local midnight.
// Two bounds keep a flood of requests from filling the disk:
// - an event equal to the one before (level, class, message, exception details) is counted,
//   not written; the count goes into the file as "(the previous entry was repeated N more
//   times)" before the next different event, at the first repeat once cRepeatReportInterval has
//   passed since the entry or its last count, and when the appender is freed;
// - a file takes at most DailyLogLimit() bytes: the event that would cross it is replaced by one
//   line saying so, and the day's further events are dropped.
// When an event goes to a new day's file, RemoveOldLogFiles runs for the log directory on a thread
// of its own (the event is written at once, not after the clean-up), so a long-running process
// keeps only the last 30 days as the start-up clean-up does; a clean-up still running (a huge or
// hung folder) is not started twice.
class TVelderLogFileAppender : public TLogAppenderPattern {
 public:
  using TClock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::seconds cRepeatReportInterval{60};

  // AClock supplies "now" for the file name (the system clock when empty).
  TVelderLogFileAppender(std::string AName, TLogLevel ALogLevel, std::string_view APattern, TClock AClock = {});
  ~TVelderLogFileAppender() override;

  // The file for the current local date; creates the log directory (one level) when missing.
  virtual std::string GetLogFileName() const;
  void AppendEvent(const TLogEvent& AEvent) override;
  // Waits for a clean-up of old files started at a change of day (the destructor waits too).
  void WaitForPruning();

 private:
  // Starts the clean-up of old files when AFileName's day differs from the last event's.
  void PruneOnNewDay(const std::string& AFileName);

  // The count of repeats not yet written, as a line for AFileName (nothing when there are none).
  void WriteRepeatCount(const std::string& AFileName, std::chrono::system_clock::time_point ATime);
  // Appends ALine to AFileName within the day's limit.
  void WriteLine(const std::string& AFileName, const std::string& ALine, const TLogEvent& AEvent);

  TClock fClock;
  std::string fLastKey;  // the last event written, as compared for repeats
  TLogLevel fLastLevel = llAll;
  std::string fLastClass;
  size_t fRepeats = 0;
  std::chrono::system_clock::time_point fLastWritten;  // the last entry or count of fLastKey
  std::string fFullFile;                               // the file that reached the day's limit
  std::string fDay;                                    // the last event's file, as "yyyy-mm-dd.log"
  std::thread fPruning;                                // the clean-up started at the last change of day
  std::atomic<bool> fPruneRunning{false};
  int fPruningProcess = 0;  // the process that started fPruning (a forked child has no such thread)
};

// A BSD syslog (RFC 3164) sender: one UDP datagram per event to FSyslogHost:FSyslogPort.
class TSyslogAppender : public TLogAppenderPattern {
 public:
  TSyslogAppender(std::string AName, std::string AHost, TLogLevel ALogLevel, std::string_view APattern);

  void SetSyslogPort(int APort) { FSyslogPort = APort; }
  int SyslogPort() const { return FSyslogPort; }
  const std::string& SyslogHost() const { return FSyslogHost; }

 protected:
  std::string FSyslogHost;
  int FSyslogPort = 514;
  int FMessageLimit = 4096;
};

// The address a syslog host resolved to, with the UDP socket messages to it go out on.
struct TSyslogTarget;
// The state a background resolution shares with its appender.
struct TSyslogResolution;

// Sending never waits for the network, as it runs under the logger's lock on the thread of
// whatever request logs: the host is resolved once, a numeric address at once, a name on a
// thread of its own (retried in the background, at most once a minute after the first failures,
// each failure logged as a warning at most once every ten minutes); the socket is kept and
// datagrams are sent without waiting (a full send buffer drops the message). Until a name has
// resolved, the newest 64 messages are held and sent after it; older ones are dropped. Dropped
// messages are counted, and the count goes to the collector with the next message that gets
// through. After a failed send (no route, for example) the name is resolved again in the
// background, at most once a minute. Only UDP is supported.
class TSyslogSynapseAppender : public TSyslogAppender {
 public:
  TSyslogSynapseAppender(std::string AName, std::string AHost, TLogLevel ALogLevel, std::string_view APattern);
  ~TSyslogSynapseAppender() override;

  static constexpr int cFacility = 21;  // local5
  static constexpr std::string_view cTag = "Log4Velder";
  static constexpr size_t cMaxHeldMessages = 64;

  // "<PRI>Mmm dd hh:mm:ss host Log4Velder: text", cut to FMessageLimit bytes; the time stamp is
  // the event's UTC time.
  std::string BuildSyslogMessage(const TLogEvent& AEvent) const;
  // Sends BuildSyslogMessage as one datagram, or holds or drops it as described above; never
  // waits for the network and never throws for a network failure.
  void AppendEvent(const TLogEvent& AEvent) override;

  // Messages dropped since the appender was made (not resolved, send buffer full, send failed).
  uint64_t DroppedMessages() const { return fDropped; }

  // How host names are resolved: fills AAddress and ALength for AHost and APort and returns 0, or
  // returns a getaddrinfo error code. The default calls getaddrinfo (tests install one that waits).
  using TResolver = int (*)(const std::string& AHost, const std::string& APort, struct sockaddr_storage& AAddress,
                            unsigned& ALength);
  static void SetResolver(TResolver AResolver);

 private:
  // Takes a target the background resolution has found; true when one is in use.
  bool HaveTarget();
  // Starts the background resolution unless it runs or ran less than AMinimumPause ago.
  void StartResolution(std::chrono::steady_clock::duration AMinimumPause);
  // Sends one datagram; false when it was dropped.
  bool Send(const std::string& AMessage);

  std::unique_ptr<TSyslogTarget> fTarget;
  std::shared_ptr<TSyslogResolution> fResolution;
  std::thread fResolver;
  int fResolverProcess = 0;
  std::chrono::steady_clock::time_point fResolutionStarted;
  std::vector<std::string> fHeld;
  std::atomic<uint64_t> fDropped{0};
  uint64_t fDroppedReported = 0;
};

// The syslog variant for Zenoss: line breaks (CR LF, then LF, then CR) become "<br/>".
class TZenossSynapseAppender : public TSyslogSynapseAppender {
 public:
  using TSyslogSynapseAppender::TSyslogSynapseAppender;
  std::string GetEventString(const TLogEvent& AEvent) const override;
};
