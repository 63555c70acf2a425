/*
 * Builds one access-log line per record and appends it to a file or to standard output.
 * FormatAccessLine assembles the line from the record, removing session values from the target and
 * escaping each free-text field. Write formats outside the lock and holds it only for the write
 * and flush. Reopen opens the new handle first and swaps it in under the same lock, so a Write
 * never uses a closed file. ReplyErrorCode reads a reply's numeric error code from its header or
 * from a SOAP fault body.
 */
#include "AccessLog.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "runtime/SafeText.h"

namespace {

// Printable ASCII as is; everything else, '"' and '\' as \xHH (no line can be forged).
std::string Escaped(std::string_view AText) { return LogSafeText(AText, ltfAscii); }

std::string FormatTime(std::chrono::system_clock::time_point ATime) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(ATime);
  std::tm parts{};
  // gmtime_r gives UTC, which matches the fixed "+0000" written after the time.
  gmtime_r(&seconds, &parts);
  char text[40];
  // A four-digit year gives 26 characters plus the terminator, well within the 40-byte buffer.
  std::strftime(text, sizeof text, "%d/%b/%Y:%H:%M:%S +0000", &parts);
  return text;
}

}  // namespace

std::string WithoutSessionIdentifiers(std::string_view ATarget) {
  const size_t mark = ATarget.find('?');
  if (mark == std::string_view::npos) return std::string(ATarget);
  // The '?' is kept and only the text after it is rewritten; a target without '?' comes back
  // unchanged.
  return std::string(ATarget.substr(0, mark + 1)) + QueryWithoutSessions(ATarget.substr(mark + 1));
}

std::optional<int64_t> ReplyErrorCode(std::string_view AHeaderValue, std::string_view ABody) {
  std::string_view text = AHeaderValue;
  if (text.empty()) {
    // The body is searched only when the header value is empty, and only if it contains "Fault".
    if (ABody.find("Fault") == std::string_view::npos) return std::nullopt;
    const size_t start = ABody.find("<ErrorCode>");
    if (start == std::string_view::npos) return std::nullopt;
    // Skips the 11 characters of "<ErrorCode>" and takes at most 21 more, enough for
    // "-9223372036854775808" plus the next '<'. For example, "<ErrorCode>-1</ErrorCode>" gives
    // "-1</ErrorCode" here and "-1" after the cut.
    text = ABody.substr(start + 11, 21);
    text = text.substr(0, text.find('<'));
  }
  int64_t code = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
  // The whole text must be the number, so an empty text, "12a", a blank or an out-of-range value
  // all give no code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return code;
}

std::string FormatAccessLine(const TAccessRecord& ARecord) {
  std::string line = Escaped(ARecord.ClientAddress.empty() ? "-" : ARecord.ClientAddress);
  line += " - - [" + FormatTime(ARecord.Time) + "] \"";
  // An empty Method means the head was unreadable, so the request line becomes just "-".
  if (ARecord.Method.empty())
    line += "-";
  else
    line += Escaped(ARecord.Method) + " " + Escaped(WithoutSessionIdentifiers(ARecord.Target)) + " " +
            Escaped(ARecord.Protocol);
  line += "\" " + std::to_string(ARecord.Status);
  line += " " + (ARecord.Bytes ? std::to_string(*ARecord.Bytes) : std::string("-"));
  line += " " + (ARecord.ErrorCode ? std::to_string(*ARecord.ErrorCode) : std::string("-"));
  line += " " + std::to_string(ARecord.Duration.count());
  return line;
}

TAccessLog::TAccessLog(std::string APath) : fPath(std::move(APath)) {
  if (fPath == "-") {
    fFile = stdout;
    return;
  }
  // The "e" flag, a glibc extension, opens the file close-on-exec; "a" makes every write append.
  fFile = std::fopen(fPath.c_str(), "ae");
  if (!fFile) throw std::runtime_error("cannot open the access log " + fPath + ": " + std::strerror(errno));
}

TAccessLog::~TAccessLog() {
  if (fFile && fFile != stdout) std::fclose(fFile);
}

void TAccessLog::Write(const TAccessRecord& ARecord) {
  const std::string line = FormatAccessLine(ARecord) + "\n";
  std::lock_guard lock(fLock);
  std::fwrite(line.data(), 1, line.size(), fFile);
  // Each line is flushed at once, so a crash loses no finished lines.
  std::fflush(fFile);
}

std::optional<std::string> TAccessLog::Reopen() {
  if (fFile == stdout) return std::nullopt;
  // The new file is opened before the lock is taken; if the open fails, fFile stays untouched.
  FILE* file = std::fopen(fPath.c_str(), "ae");
  if (!file) return std::string("cannot reopen the access log ") + fPath + ": " + std::strerror(errno);
  std::lock_guard lock(fLock);
  std::fclose(fFile);
  fFile = file;
  return std::nullopt;
}
