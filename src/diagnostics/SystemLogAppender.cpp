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
#include <optional>
#include <mutex>
#include <condition_variable>
#include <stdexcept>
#include <system_error>

#include "runtime/Application.h"
#include "runtime/FileUtils.h"
#include "runtime/SafeText.h"
#include "diagnostics/SystemLog.h"
#include "runtime/Format.h"
#include "runtime/StringUtils.h"

namespace {

using TTimePoint = std::chrono::system_clock::time_point;

// The calendar fields of a time point read as UTC (local event times are stored pre-shifted).
std::tm CalendarOf(TTimePoint ATime) {
  // Flooring to whole seconds before to_time_t keeps a time such as hh:mm:59.9 in its own second.
  // gmtime_r reads the fields as UTC into a caller-owned struct, so concurrent calls share no
  // state.
  std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(ATime));
  std::tm fields{};
  gmtime_r(&seconds, &fields);
  return fields;
}

// strftime returns 0 when the result does not fit the 64-byte buffer, and the text is then empty.
// The patterns used here produce 8 or 10 characters.
std::string FormatTm(const char* APattern, const std::tm& AFields) {
  char buffer[64];
  size_t length = std::strftime(buffer, sizeof buffer, APattern, &AFields);
  return std::string(buffer, length);
}

std::string DateText(TTimePoint ATime) { return FormatTm("%Y-%m-%d", CalendarOf(ATime)); }
std::string TimeText(TTimePoint ATime) { return FormatTm("%H:%M:%S", CalendarOf(ATime)); }

// Levels beyond llOff are clamped to llOff, so the name and severity tables are always indexed
// within the entry for llOff.
size_t LevelIndex(TLogLevel ALevel) { return std::min<size_t>(ALevel, llOff); }

// A file descriptor closed on scope exit.
class TFileDescriptor {
 public:
  // A negative descriptor from a failed open is kept but never closed, so callers test Get() < 0
  // right after construction.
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

// errno is read when the throw happens, so this must follow the failing call before anything else
// can change errno.
[[noreturn]] void ThrowSystemError(const std::string& AWhat) {
  throw std::runtime_error(AWhat + ": " + std::strerror(errno));
}

// write may take only part of the text, so the loop drops what was written and tries again. For
// example, 100 bytes with 60 written leaves 40 for the next round. EINTR retries; any other error
// throws with AWhat and the system message.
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
  // Passing size - 1 into a zeroed buffer leaves the last byte as a terminator even if the name is
  // cut. An error or an empty name gives "localhost".
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// RFC 3164 time stamp: "Mmm dd hh:mm:ss", the day padded with a blank.
std::string SyslogTimeStamp(TTimePoint ATime) {
  static constexpr const char* cMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm fields = CalendarOf(ATime);
  char buffer[32];
  // The modulo keeps the month inside the table. "%2d" pads a one-digit day with a blank, so day 5
  // at 07:04:09 becomes "Mmm  5 07:04:09".
  std::snprintf(buffer, sizeof buffer, "%s %2d %02d:%02d:%02d", cMonths[fields.tm_mon % 12], fields.tm_mday,
                fields.tm_hour, fields.tm_min, fields.tm_sec);
  return buffer;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pattern

TLogAppenderPattern::TLogAppenderPattern(std::string AName, TLogLevel ALogLevel, std::string_view APattern)
    : TLogAppender(std::move(AName), ALogLevel) {
  // The qualified call states that this class's compilation runs; a derived override could not run
  // here anyway, because the derived part is not yet built.
  TLogAppenderPattern::SetPatternString(APattern);
  // The application name is read once, at construction, and reused for every event and every file
  // name.
  FApplicationName = GetApplicationName();
}

void TLogAppenderPattern::SetPatternString(std::string_view APatternStr) {
  // Each macro becomes a positional directive whose index matches the argument order in
  // GetEventString. For example, "{ltime}: {level} {message}" compiles to "%10:s: %2:s %5:s".
  static constexpr std::pair<std::string_view, std::string_view> cMacros[] = {
      {"{date}", "%0:s"},     {"{time}", "%1:s"},      {"{level}", "%2:s"},        {"{process}", "%3:10d"},
      {"{thread}", "%4:10d"}, {"{message}", "%5:s"},   {"{exception}", "%6:s"},    {"{application}", "%7:s"},
      {"{class}", "%8:s"},    {"{ldate}", "%9:s"},     {"{ltime}", "%10:s"}};
  FPatternString = APatternStr;
  std::string compiled(APatternStr);
  // ReplaceFirst rewrites only the first occurrence, so a second "{date}" stays as literal text.
  for (const auto& [macro, directive] : cMacros) compiled = ReplaceFirst(compiled, macro, directive);
  FFormatString = ReplaceAll(compiled, "{n}", "\r\n");
}

std::string TLogAppenderPattern::GetEventString(const TLogEvent& AEvent) const {
  // The second detail comes first and a blank joins the two, so two empty details render as one
  // blank.
  const std::string exception = AEvent.ExceptionDetails[1] + " " + AEvent.ExceptionDetails[0];
  // UTC fields come from FStartTime. Local fields come from FStartTimeLocal, which is already
  // shifted and therefore also read through gmtime.
  const std::string date = DateText(AEvent.FStartTime), time = TimeText(AEvent.FStartTime);
  const std::string localDate = DateText(AEvent.FStartTimeLocal), localTime = TimeText(AEvent.FStartTimeLocal);
  // The eleven values are in directive-index order. Process and thread ids are passed as long for
  // the "10d" directives. Only message, exception and class go through LogSafeText; level and
  // application name are passed as they are.
  return Format(FFormatString, {date, time, cLogLevelNames[LevelIndex(AEvent.Level)], static_cast<long>(getpid()),
                                static_cast<long>(gettid()), LogSafeText(AEvent.Message, ltfUtf8Lines),
                                LogSafeText(exception, ltfUtf8Lines), FApplicationName,
                                LogSafeText(AEvent.EventClass, ltfUtf8Lines), localDate, localTime});
}

// ---------------------------------------------------------------------------------------------
// Debug output

void TVelderDebugAppender::AppendEvent(const TLogEvent& AEvent) {
  // The environment is checked for every event, so setting or clearing the variable takes effect
  // on the next event.
  if (std::getenv("TESSARIN_DEBUG_OUTPUT") == nullptr) return;
  // Writes go straight to descriptor 2 without buffering; a failed write throws and loses this
  // event.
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
  // The injected clock, when set, decides the date; localtime_r turns it into the local calendar.
  // The name is then "<directory><application>_yyyy-mm-dd.log".
  std::time_t now = std::chrono::system_clock::to_time_t(fClock ? fClock() : std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  return directory + FApplicationName + "_" + FormatTm("%Y-%m-%d", local) + ".log";
}

// A pending repeat count is written with the current time, and any failure is swallowed. The
// pruning thread captures this, so it is waited for before the members are destroyed.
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
  // Only the process that started the thread can join it. In a forked child the std::thread object
  // is a copy with no thread behind it, so it is detached and the flag is cleared to let the child
  // prune on its own.
  if (getpid() == fPruningProcess) {
    fPruning.join();
  } else {
    // A child forked while the clean-up ran: the thread stayed in the parent.
    fPruning.detach();
    fPruneRunning = false;
  }
}

void TVelderLogFileAppender::PruneOnNewDay(const std::string& AFileName) {
  // The last 14 characters of the name ("yyyy-mm-dd.log") form the day key; a shorter name is used
  // whole.
  constexpr size_t cDayLength = sizeof("yyyy-mm-dd.log") - 1;
  std::string day = AFileName.size() >= cDayLength ? AFileName.substr(AFileName.size() - cDayLength) : AFileName;
  if (day == fDay) return;
  // The first event only records its day, because the start-up clean-up has already handled that
  // day.
  const bool firstEvent = fDay.empty();
  fDay = std::move(day);
  // The first event's day was cleaned by the start-up; a clean-up still running is left alone.
  if (firstEvent || (fPruneRunning.load() && getpid() == fPruningProcess)) return;
  // Assigning to a std::thread that is still joinable calls std::terminate, so the finished thread
  // is joined or detached first.
  WaitForPruning();  // finished (or the parent's): only the thread object is left
  const std::string directory = ExtractFilePath(AFileName);
  const auto now = fClock ? fClock() : std::chrono::system_clock::now();
  // The flag is set before the thread exists. If it were set after, a clean-up that finished at
  // once could clear it first and leave it true for good.
  fPruneRunning = true;
  fPruningProcess = getpid();
  try {
    // The lambda captures this; the destructor's WaitForPruning keeps the object alive until
    // RemoveOldLogFiles returns.
    fPruning = std::thread([this, directory, now] {
      RemoveOldLogFiles(directory, now);
      fPruneRunning = false;
    });
  } catch (const std::system_error&) {
    fPruneRunning = false;  // no thread to be had: the next day tries again
  }
}

void TVelderLogFileAppender::AppendEvent(const TLogEvent& AEvent) {
  // NUL separators keep fields apart, so message "ab" with class "c" differs from "a" with "bc",
  // as long as no field itself holds a NUL.
  std::string key = std::to_string(AEvent.Level) + '\0' + AEvent.EventClass + '\0' + AEvent.Message + '\0' +
                    AEvent.ExceptionDetails[0] + '\0' + AEvent.ExceptionDetails[1];
  const std::string fileName = GetLogFileName();
  // The day check runs for every event, repeats included, so a repeat can be what starts the new
  // day's clean-up.
  PruneOnNewDay(fileName);
  // Suppose the entry is written at t and repeats come at t+10 through t+59: each one is only
  // counted. A repeat at t+61 writes the count, including itself, and moves fLastWritten to t+61.
  if (key == fLastKey) {
    ++fRepeats;
    if (AEvent.FStartTime - fLastWritten >= cRepeatReportInterval) WriteRepeatCount(fileName, AEvent.FStartTime);
    return;
  }
  // A pending count is written before the new entry, with the new event's time, so it directly
  // follows the entry it refers to.
  if (fRepeats > 0) WriteRepeatCount(fileName, AEvent.FStartTime);
  fLastKey = std::move(key);
  fLastLevel = AEvent.Level;
  fLastClass = AEvent.EventClass;
  fLastWritten = AEvent.FStartTime;
  WriteLine(fileName, GetEventString(AEvent) + "\r\n", AEvent);
}

// The count line takes the repeated entry's level and class. The counters are reset before
// writing, so a failed write loses the count instead of repeating it.
void TVelderLogFileAppender::WriteRepeatCount(const std::string& AFileName, std::chrono::system_clock::time_point ATime) {
  const TLogEvent count = MakeLogEvent(
      fLastLevel, "(the previous entry was repeated " + std::to_string(fRepeats) + " more times)", fLastClass, ATime);
  fRepeats = 0;
  fLastWritten = ATime;
  WriteLine(AFileName, GetEventString(count) + "\r\n", count);
}

void TVelderLogFileAppender::WriteLine(const std::string& AFileName, const std::string& ALine, const TLogEvent& AEvent) {
  // Once a file is marked full, each further line for it is skipped without opening the file. The
  // next day's name differs, so writing resumes then.
  if (AFileName == fFullFile) return;
  // Opening for each line with O_APPEND lets several processes append to the same file, each write
  // landing at the end. O_CLOEXEC keeps the descriptor out of programs started by exec.
  TFileDescriptor file(::open(AFileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (file.Get() < 0) ThrowSystemError("cannot open " + AFileName);
  // A limit of zero or less means the file has no limit.
  const int64_t limit = DailyLogLimit();
  struct stat info {};
  // With a limit of 1000, a size of 990 and a 20-byte line, 1010 exceeds 1000: the line becomes
  // the notice. If fstat fails, the line is written unchecked.
  if (limit > 0 && ::fstat(file.Get(), &info) == 0 && info.st_size + static_cast<int64_t>(ALine.size()) > limit) {
    fFullFile = AFileName;
    // A size already at the limit means another writer crossed it and wrote the notice, so this
    // one writes nothing.
    if (info.st_size >= limit) return;  // another process wrote the notice
    const TLogEvent notice = MakeLogEvent(
        llWarn, "The daily log reached its limit of " + std::to_string(limit) + " bytes ([Log] MaxDailySize): " +
                    "the entries of the rest of this day are dropped",
        "", AEvent.FStartTime);
    // The notice itself is not held to the limit.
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
  // The priority is facility * 8 + severity; a WARN event gives 21 * 8 + 4 = 172, written as
  // "<172>".
  const int priority = cFacility * 8 + cSysLogLevels[LevelIndex(AEvent.Level)];
  std::string message = "<" + std::to_string(priority) + ">" + SyslogTimeStamp(AEvent.FStartTime) + " " +
                        LocalHostName() + " " + std::string(cTag) + ": " + GetEventString(AEvent);
  if (message.size() > static_cast<size_t>(std::max(FMessageLimit, 0))) message.resize(FMessageLimit);
  return message;
}

// ---------------------------------------------------------------------------------------------
// Syslog delivery

struct TSyslogTarget {
  // The socket belongs to the target and closes with it. Port records what it was built for, so
  // HaveTarget can tell when the configured port has changed.
  sockaddr_storage Address{};
  socklen_t Length = 0;
  int Socket = -1;
  int Port = 0;
  ~TSyslogTarget() {
    if (Socket >= 0) ::close(Socket);
  }
};

struct TSyslogResolution {
  // This is the hand-over slot. The resolver stores a target with exchange and the appender takes
  // it with exchange(nullptr), so exactly one side owns each pointer; the destructor deletes one
  // never taken.
  std::atomic<TSyslogTarget*> Found{nullptr};  // resolved and not yet taken by the appender
  std::atomic<bool> Running{false};
  std::mutex Lock;  // for the pause between attempts only
  std::condition_variable Wake;
  bool Stop = false;
  ~TSyslogResolution() { delete Found.exchange(nullptr); }
};

namespace {

// Only the first getaddrinfo result is used. The error code is returned unchanged so that
// gai_strerror can describe it.
int ResolveByName(const std::string& AHost, const std::string& APort, sockaddr_storage& AAddress, unsigned& ALength) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (int error = getaddrinfo(AHost.c_str(), APort.c_str(), &hints, &found); error != 0) return error;
  std::memcpy(&AAddress, found->ai_addr, found->ai_addrlen);
  ALength = static_cast<unsigned>(found->ai_addrlen);
  freeaddrinfo(found);
  return 0;
}

// The resolver is an atomic pointer, so SetResolver and the loads in resolver threads do not race.
std::atomic<TSyslogSynapseAppender::TResolver> gSyslogResolver{&ResolveByName};

// A numeric address needs no name server: resolved on the spot; null for a name.
std::unique_ptr<TSyslogTarget> NumericTarget(const std::string& AHost, int APort) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  // The numeric flags make getaddrinfo fail at once for a host name instead of asking a name
  // server; a null result means "this is a name".
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(AHost.c_str(), std::to_string(APort).c_str(), &hints, &found) != 0) return nullptr;
  auto target = std::make_unique<TSyslogTarget>();
  std::memcpy(&target->Address, found->ai_addr, found->ai_addrlen);
  target->Length = found->ai_addrlen;
  target->Port = APort;
  freeaddrinfo(found);
  return target;
}

// The target's socket: non-blocking, so that a full buffer drops a message instead of waiting.
bool OpenSocket(TSyslogTarget& ATarget) {
  // The socket family follows the resolved address, giving an IPv4 or IPv6 socket. On failure
  // Socket stays negative and the destructor skips close.
  ATarget.Socket = ::socket(ATarget.Address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return ATarget.Socket >= 0;
}

// The retry pause doubles from 1 s (1, 2, 4, 8, 16, 32) up to a cap of 60 s.
constexpr std::chrono::seconds cFirstRetryPause{1};
constexpr std::chrono::seconds cLongestRetryPause{60};
constexpr std::chrono::minutes cWarningInterval{10};
constexpr std::chrono::seconds cBoundedWaitAtEnd{2};

// The background resolution: retries until the name resolves or the appender goes.
void ResolveInBackground(std::shared_ptr<TSyslogResolution> AState, std::string AHost, int APort) {
  const std::string shownHost = LogSafeExcerpt(AHost, 256);
  std::chrono::steady_clock::duration pause = cFirstRetryPause;
  std::optional<std::chrono::steady_clock::time_point> lastWarning;
  while (true) {
    sockaddr_storage address{};
    unsigned length = 0;
    // The resolver is reloaded for every attempt, so a newly installed one is used at the next
    // try.
    const int error = gSyslogResolver.load()(AHost, std::to_string(APort), address, length);
    // The result is used only when its length fits sockaddr_storage.
    if (error == 0 && length <= sizeof address) {
      auto target = std::make_unique<TSyslogTarget>();
      target->Address = address;
      target->Length = static_cast<socklen_t>(length);
      target->Port = APort;
      if (OpenSocket(*target)) {
        // The target is published; any earlier target still untaken is deleted.
        delete AState->Found.exchange(target.release());
        if (lastWarning)
          Logger().Info("The syslog host \"" + shownHost + "\" resolves again; messages to it are sent.");
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    // The first failure warns at once; later failures warn again only after ten minutes.
    if (!lastWarning || now - *lastWarning >= cWarningInterval) {
      lastWarning = now;
      // A nonzero code is a resolver error. Otherwise the name resolved and the socket failed, so
      // errno explains it.
      const std::string reason = error != 0 ? std::string(gai_strerror(error)) : std::string(std::strerror(errno));
      Logger().Warn("The syslog host \"" + shownHost + "\" cannot be resolved (" + LogSafeExcerpt(reason, 256) +
                    "): messages to it are dropped until it can; tried again in the background.");
    }
    std::unique_lock lock(AState->Lock);
    // A true return means Stop was set and the loop ends. A timeout retries after a pause that is
    // doubled up to the cap.
    if (AState->Wake.wait_for(lock, pause, [&] { return AState->Stop; })) break;
    pause = std::min<std::chrono::steady_clock::duration>(pause * 2, cLongestRetryPause);
  }
  {
    // Running is cleared under the lock, so the destructor's predicate cannot check it just before
    // the change and then sleep through the notification.
    std::lock_guard lock(AState->Lock);
    AState->Running = false;
  }
  AState->Wake.notify_all();
}

}  // namespace

TSyslogSynapseAppender::TSyslogSynapseAppender(std::string AName, std::string AHost, TLogLevel ALogLevel,
                                               std::string_view APattern)
    : TSyslogAppender(std::move(AName), std::move(AHost), ALogLevel, APattern) {}

// Stop is set under the lock and the thread is woken. In the owning process the destructor waits
// up to 2 s for Running to clear, then joins; otherwise it detaches, and the thread's own
// shared_ptr keeps the state alive.
TSyslogSynapseAppender::~TSyslogSynapseAppender() {
  if (!fResolution) return;
  {
    std::lock_guard lock(fResolution->Lock);
    fResolution->Stop = true;
  }
  fResolution->Wake.notify_all();
  if (!fResolver.joinable()) return;
  // A name server that does not answer holds the resolution in getaddrinfo: it is waited for a
  // bounded time, then left to end by itself (it keeps its own state alive).
  bool ended = getpid() == fResolverProcess;
  if (ended) {
    std::unique_lock lock(fResolution->Lock);
    ended = fResolution->Wake.wait_for(lock, cBoundedWaitAtEnd, [this] { return !fResolution->Running.load(); });
  }
  if (ended)
    fResolver.join();
  else
    fResolver.detach();
}

void TSyslogSynapseAppender::SetResolver(TResolver AResolver) {
  // A null resolver restores the getaddrinfo default.
  gSyslogResolver = AResolver ? AResolver : &ResolveByName;
}

bool TSyslogSynapseAppender::HaveTarget() {
  // Only the process that started the resolution takes its result; in a forked child the thread
  // was never copied, so nothing arrives.
  if (fResolution && getpid() == fResolverProcess) {
    if (TSyslogTarget* found = fResolution->Found.exchange(nullptr)) fTarget.reset(found);
  }
  // A target counts only for the current port; after SetSyslogPort a numeric host is rebuilt and a
  // name is resolved again.
  if (fTarget && fTarget->Port == FSyslogPort) return true;
  if (auto numeric = NumericTarget(FSyslogHost, FSyslogPort)) {
    if (!OpenSocket(*numeric)) return false;
    fTarget = std::move(numeric);
    return true;
  }
  // A target for an old port is dropped; the call returns false until a new resolution hands over
  // a target.
  if (fTarget && fTarget->Port != FSyslogPort) fTarget.reset();
  if (!fTarget) StartResolution(cLongestRetryPause);
  return fTarget != nullptr;
}

void TSyslogSynapseAppender::StartResolution(std::chrono::steady_clock::duration AMinimumPause) {
  const int process = getpid();
  const auto now = std::chrono::steady_clock::now();
  // In the owning process, a running resolution is not doubled. While a target is in use, a new
  // resolution waits until AMinimumPause has passed since the last start.
  if (fResolution && process == fResolverProcess) {
    if (fResolution->Running) return;
    if (fTarget && now - fResolutionStarted < AMinimumPause) return;
  }
  // Reaching this point in the owning process means the old thread has ended, so join returns at
  // once; a child only detaches its copy.
  if (fResolver.joinable()) {
    if (process == fResolverProcess)
      fResolver.join();  // it has ended
    else
      fResolver.detach();  // a forked child: the thread stayed in the parent
  }
  // Each resolution gets fresh state, so a detached older thread keeps writing only to its own.
  auto state = std::make_shared<TSyslogResolution>();
  state->Running = true;
  try {
    fResolver = std::thread(ResolveInBackground, state, FSyslogHost, FSyslogPort);
  } catch (const std::system_error&) {
    // If no thread can be created, the previous state and times stay as they were.
    return;  // no thread to be had: the next event tries again
  }
  fResolution = std::move(state);
  fResolverProcess = process;
  fResolutionStarted = now;
}

bool TSyslogSynapseAppender::Send(const std::string& AMessage) {
  // MSG_DONTWAIT keeps the call from blocking, and MSG_NOSIGNAL suppresses SIGPIPE.
  const ssize_t sent = ::sendto(fTarget->Socket, AMessage.data(), AMessage.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&fTarget->Address), fTarget->Length);
  if (sent >= 0) return true;
  ++fDropped;
  // A full buffer passes; anything else may mean the name now stands for another address.
  if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS && errno != EINTR)
    if (!NumericTarget(FSyslogHost, FSyslogPort)) StartResolution(cLongestRetryPause);
  return false;
}

void TSyslogSynapseAppender::AppendEvent(const TLogEvent& AEvent) {
  // The message is built before the target check, so a held message keeps its event's time stamp.
  std::string message = BuildSyslogMessage(AEvent);
  if (!HaveTarget()) {
    // Once 64 messages are held, the oldest is dropped and counted for each new one; the 65th
    // evicts the first.
    if (fHeld.size() >= cMaxHeldMessages) {
      fHeld.erase(fHeld.begin());
      ++fDropped;
    }
    fHeld.push_back(std::move(message));
    return;
  }
  std::vector<std::string> held;
  // Swapping empties fHeld before sending, so each held message is tried only once and the newest
  // goes last.
  held.swap(fHeld);
  held.push_back(std::move(message));
  for (const std::string& text : held) {
    if (!Send(text)) continue;
    // After a successful send, drops since the last report are announced. With 3 dropped and 0
    // reported, the notice says 3; the reported mark moves only if the notice itself gets through.
    const uint64_t dropped = fDropped;
    if (dropped > fDroppedReported) {
      TLogEvent notice = MakeLogEvent(llWarn, "(" + std::to_string(dropped - fDroppedReported) +
                                                  " earlier syslog messages of this process were dropped)", "");
      if (Send(BuildSyslogMessage(notice))) fDroppedReported = dropped;
    }
  }
}

std::string TZenossSynapseAppender::GetEventString(const TLogEvent& AEvent) const {
  std::string text = TSyslogSynapseAppender::GetEventString(AEvent);
  // CR LF is replaced first, so the pair becomes one "<br/>" rather than two.
  text = ReplaceAll(text, "\r\n", "<br/>");
  text = ReplaceAll(text, "\n", "<br/>");
  return ReplaceAll(text, "\r", "<br/>");
}
