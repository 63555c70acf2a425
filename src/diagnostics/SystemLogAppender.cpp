// The log appenders: pattern rendering, daily file, debug output and syslog.
#include "diagnostics/SystemLogAppender.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "runtime/Application.h"
#include "runtime/FileUtils.h"
#include "runtime/SafeText.h"
#include "runtime/Format.h"
#include "runtime/StringUtils.h"

namespace {

using TTimePoint = std::chrono::system_clock::time_point;

// The calendar fields of a time point read as UTC (local event times are stored pre-shifted).
std::tm CalendarOf(TTimePoint ATime) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ATime));
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  return fields;
}

std::string FormatTm(const char* APattern, const std::tm& AFields) {
  char buffer[64];
  size_t length = std::strftime(buffer, sizeof buffer, APattern, &AFields);
  return std::string(buffer, length);
}

std::string DateText(TTimePoint ATime) { return FormatTm("%Y-%m-%d", CalendarOf(ATime)); }
std::string TimeText(TTimePoint ATime) { return FormatTm("%H:%M:%S", CalendarOf(ATime)); }

size_t LevelIndex(TLogLevel ALevel) { return std::min<size_t>(ALevel, llOff); }

// A file descriptor closed on scope exit.
class TFileDescriptor {
 public:
  explicit TFileDescriptor(int AFd) : fFd(AFd) {}
  ~TFileDescriptor() {
    if (fFd >= 0) ::close(fFd);
  }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return fFd; }

 private:
  int fFd;
};

[[noreturn]] void ThrowSystemError(const std::string& AWhat) {
  throw std::runtime_error(AWhat + ": " + std::strerror(errno));
}

void WriteAll(int AFd, std::string_view AText, const std::string& AWhat) {
  while (!AText.empty()) {
    ssize_t written = ::write(AFd, AText.data(), AText.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowSystemError(AWhat);
    }
    AText.remove_prefix(static_cast<size_t>(written));
  }
}

std::string LocalHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// RFC 3164 time stamp: "Mmm dd hh:mm:ss", the day padded with a blank.
std::string SyslogTimeStamp(TTimePoint ATime) {
  static constexpr const char* cMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm fields = CalendarOf(ATime);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s %2d %02d:%02d:%02d", cMonths[fields.tm_mon % 12], fields.tm_mday,
                fields.tm_hour, fields.tm_min, fields.tm_sec);
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pattern

TLogAppenderPattern::TLogAppenderPattern(std::string AName, TLogLevel ALogLevel, std::string_view APattern)
    : TLogAppender(std::move(AName), ALogLevel) {
  TLogAppenderPattern::SetPatternString(APattern);
  FApplicationName = GetApplicationName();
}

void TLogAppenderPattern::SetPatternString(std::string_view APatternStr) {
  static constexpr std::pair<std::string_view, std::string_view> cMacros[] = {
      {"{date}", "%0:s"},     {"{time}", "%1:s"},      {"{level}", "%2:s"},        {"{process}", "%3:10d"},
      {"{thread}", "%4:10d"}, {"{message}", "%5:s"},   {"{exception}", "%6:s"},    {"{application}", "%7:s"},
      {"{class}", "%8:s"},    {"{ldate}", "%9:s"},     {"{ltime}", "%10:s"}};
  FPatternString = APatternStr;
  std::string compiled(APatternStr);
  for (const auto& [macro, directive] : cMacros) compiled = ReplaceFirst(compiled, macro, directive);
  FFormatString = ReplaceAll(compiled, "{n}", "\r\n");
}

std::string TLogAppenderPattern::GetEventString(const TLogEvent& AEvent) const {
  const std::string exception = AEvent.ExceptionDetails[1] + " " + AEvent.ExceptionDetails[0];
  const std::string date = DateText(AEvent.FStartTime), time = TimeText(AEvent.FStartTime);
  const std::string localDate = DateText(AEvent.FStartTimeLocal), localTime = TimeText(AEvent.FStartTimeLocal);
  return Format(FFormatString, {date, time, cLogLevelNames[LevelIndex(AEvent.Level)], static_cast<long>(getpid()),
                                static_cast<long>(gettid()), LogSafeText(AEvent.Message, ltfUtf8Lines),
                                LogSafeText(exception, ltfUtf8Lines), FApplicationName,
                                LogSafeText(AEvent.EventClass, ltfUtf8Lines), localDate, localTime});
}

// ---------------------------------------------------------------------------------------------
// Debug output

void TVelderDebugAppender::AppendEvent(const TLogEvent& AEvent) {
  if (std::getenv("TESSARIN_DEBUG_OUTPUT") == nullptr) return;
  WriteAll(STDERR_FILENO, GetEventString(AEvent) + "\n", "debug output");
}

// ---------------------------------------------------------------------------------------------
// Daily file

TVelderLogFileAppender::TVelderLogFileAppender(std::string AName, TLogLevel ALogLevel, std::string_view APattern,
                                               TClock AClock)
    : TLogAppenderPattern(std::move(AName), ALogLevel, APattern), fClock(std::move(AClock)) {}

std::string TVelderLogFileAppender::GetLogFileName() const {
  const std::string directory = GetLogFilesPath();
  if (!DirectoryExists(ExcludeTrailingPathDelimiter(directory))) CreateDir(directory);
  std::time_t now = std::chrono::system_clock::to_time_t(fClock ? fClock() : std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return directory + FApplicationName + "_" + FormatTm("%Y-%m-%d", local) + ".log";
}

TVelderLogFileAppender::~TVelderLogFileAppender() {
  try {
    if (fRepeats > 0) WriteRepeatCount(GetLogFileName(), std::chrono::system_clock::now());
  } catch (...) {
    // The count is lost with the appender; nothing may leave a destructor.
  }
  WaitForPruning();
}

void TVelderLogFileAppender::WaitForPruning() {
  if (!fPruning.joinable()) return;
  if (getpid() == fPruningProcess) {
    fPruning.join();
  } else {
    // A child forked while the clean-up ran: the thread stayed in the parent.
    fPruning.detach();
    fPruneRunning = false;
  }
}

void TVelderLogFileAppender::PruneOnNewDay(const std::string& AFileName) {
  constexpr size_t cDayLength = sizeof("yyyy-mm-dd.log") - 1;
  std::string day = AFileName.size() >= cDayLength ? AFileName.substr(AFileName.size() - cDayLength) : AFileName;
  if (day == fDay) return;
  const bool firstEvent = fDay.empty();
  fDay = std::move(day);
  // The first event's day was cleaned by the start-up; a clean-up still running is left alone.
  if (firstEvent || (fPruneRunning.load() && getpid() == fPruningProcess)) return;
  WaitForPruning();  // finished (or the parent's): only the thread object is left
  const std::string directory = ExtractFilePath(AFileName);
  const auto now = fClock ? fClock() : std::chrono::system_clock::now();
  fPruneRunning = true;
  fPruningProcess = getpid();
  try {
    fPruning = std::thread([this, directory, now] {
      RemoveOldLogFiles(directory, now);
      fPruneRunning = false;
    });
  } catch (const std::system_error&) {
    fPruneRunning = false;  // no thread to be had: the next day tries again
  }
}

void TVelderLogFileAppender::AppendEvent(const TLogEvent& AEvent) {
  std::string key = std::to_string(AEvent.Level) + '\0' + AEvent.EventClass + '\0' + AEvent.Message + '\0' +
                    AEvent.ExceptionDetails[0] + '\0' + AEvent.ExceptionDetails[1];
  const std::string fileName = GetLogFileName();
  PruneOnNewDay(fileName);
  if (key == fLastKey) {
    ++fRepeats;
    if (AEvent.FStartTime - fLastWritten >= cRepeatReportInterval) WriteRepeatCount(fileName, AEvent.FStartTime);
    return;
  }
  if (fRepeats > 0) WriteRepeatCount(fileName, AEvent.FStartTime);
  fLastKey = std::move(key);
  fLastLevel = AEvent.Level;
  fLastClass = AEvent.EventClass;
  fLastWritten = AEvent.FStartTime;
  WriteLine(fileName, GetEventString(AEvent) + "\r\n", AEvent);
}

void TVelderLogFileAppender::WriteRepeatCount(const std::string& AFileName, std::chrono::system_clock::time_point ATime) {
  const TLogEvent count = MakeLogEvent(
      fLastLevel, "(the previous entry was repeated " + std::to_string(fRepeats) + " more times)", fLastClass, ATime);
  fRepeats = 0;
  fLastWritten = ATime;
  WriteLine(AFileName, GetEventString(count) + "\r\n", count);
}

void TVelderLogFileAppender::WriteLine(const std::string& AFileName, const std::string& ALine, const TLogEvent& AEvent) {
  if (AFileName == fFullFile) return;
  TFileDescriptor file(::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (file.Get() < 0) ThrowSystemError("cannot open " + AFileName);
  const int64_t limit = DailyLogLimit();
  struct stat info {};
  if (limit > 0 && ::fstat(file.Get(), &info) == 0 && info.st_size + static_cast<int64_t>(ALine.size()) > limit) {
    fFullFile = AFileName;
    if (info.st_size >= limit) return;  // another process wrote the notice
    const TLogEvent notice = MakeLogEvent(
        llWarn, "The daily log reached its limit of " + std::to_string(limit) + " bytes ([Log] MaxDailySize): " +
                    "the entries of the rest of this day are dropped",
        "", AEvent.FStartTime);
    WriteAll(file.Get(), GetEventString(notice) + "\r\n", "cannot write " + AFileName);
    return;
  }
  WriteAll(file.Get(), ALine, "cannot write " + AFileName);
}

// ---------------------------------------------------------------------------------------------
// Syslog

TSyslogAppender::TSyslogAppender(std::string AName, std::string AHost, TLogLevel ALogLevel, std::string_view APattern)
    : TLogAppenderPattern(std::move(AName), ALogLevel, APattern), FSyslogHost(std::move(AHost)) {}

std::string TSyslogSynapseAppender::BuildSyslogMessage(const TLogEvent& AEvent) const {
  const int priority = cFacility * 8 + cSysLogLevels[LevelIndex(AEvent.Level)];
  std::string message = "<" + std::to_string(priority) + ">" + SyslogTimeStamp(AEvent.FStartTime) + " " +
                        LocalHostName() + " " + std::string(cTag) + ": " + GetEventString(AEvent);
  if (message.size() > static_cast<size_t>(std::max(FMessageLimit, 0))) message.resize(FMessageLimit);
  return message;
}

void TSyslogSynapseAppender::AppendEvent(const TLogEvent& AEvent) {
  const std::string message = BuildSyslogMessage(AEvent);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(FSyslogPort);
  if (int error = getaddrinfo(FSyslogHost.c_str(), port.c_str(), &hints, &found); error != 0)
    throw std::runtime_error("syslog host " + FSyslogHost + ": " + gai_strerror(error));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, &freeaddrinfo);

  TFileDescriptor socket(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (socket.Get() < 0) ThrowSystemError("syslog socket");
  if (::sendto(socket.Get(), message.data(), message.size(), 0, found->ai_addr, found->ai_addrlen) < 0)
    ThrowSystemError("syslog send to " + FSyslogHost);
}

std::string TZenossSynapseAppender::GetEventString(const TLogEvent& AEvent) const {
  std::string text = TSyslogSynapseAppender::GetEventString(AEvent);
  text = ReplaceAll(text, "\r\n", "<br/>");
  text = ReplaceAll(text, "\n", "<br/>");
  return ReplaceAll(text, "\r", "<br/>");
}
