/*
 * Reads the process's own figures from /proc on every call and writes each one as a single-sample
 * family. WriteOne skips a figure whose source could not be read or parsed, together with its
 * header. StatFields, BootTimeSeconds, MaxOpenFiles and OpenFiles each read one source.
 * WriteProcessMetrics converts their clock ticks and pages to seconds and bytes. The build version
 * is compiled in from TESSARIN_VERSION, and the build fails without it.
 */
#include "runtime/ProcessMetrics.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "runtime/Metrics.h"

#ifndef TESSARIN_VERSION
#error "TESSARIN_VERSION is set by the build (src/runtime/CMakeLists.txt)"
#endif

namespace {

// Reads the whole file into a string; nullopt only when it cannot be opened.
std::optional<std::string> ReadSmallFile(const char* APath) {
  std::ifstream file(APath);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name (which may hold blanks and parentheses):
// the first of them is field 3 (state).
std::vector<std::string> StatFields() {
  std::vector<std::string> fields;
  const std::optional<std::string> stat = ReadSmallFile("/proc/self/stat");
  if (!stat) return fields;
  // Splits after the last ')' because the command name inside the parentheses may itself contain
  // ')'.
  const size_t end = stat->rfind(')');
  if (end == std::string::npos) return fields;
  std::istringstream rest(stat->substr(end + 1));
  for (std::string field; rest >> field;) fields.push_back(field);
  return fields;
}

std::optional<double> BootTimeSeconds() {
  std::ifstream file("/proc/stat");
  for (std::string line; std::getline(file, line);)
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  return std::nullopt;
}

std::optional<double> MaxOpenFiles() {
  std::ifstream file("/proc/self/limits");
  for (std::string line; std::getline(file, line);)
    if (line.rfind("Max open files", 0) == 0) {
      // 14 is the length of "Max open files"; the first field after it is the soft limit.
      // "unlimited" gives no figure.
      std::istringstream fields(line.substr(14));
      std::string soft;
      fields >> soft;
      if (soft == "unlimited") return std::nullopt;
      return std::strtod(soft.c_str(), nullptr);
    }
  return std::nullopt;
}

std::optional<double> OpenFiles() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return std::nullopt;
  double count = 0;
  // An error while stepping yields no figure rather than a partial count.
  for (auto at = entries; at != std::filesystem::directory_iterator(); at.increment(error)) {
    if (error) return std::nullopt;
    ++count;
  }
  return count - 1;  // the iterator's own descriptor on the folder
}

void WriteOne(std::string& AOut, std::string_view AName, std::string_view AType, std::string_view AHelp,
              std::optional<double> AValue) {
  if (!AValue) return;
  WriteMetricHeader(AOut, AName, AType, AHelp);
  WriteMetricSample(AOut, AName, "", *AValue);
}

}  // namespace

const char* BuildVersion() { return TESSARIN_VERSION; }

void WriteBuildInfo(std::string& AOut) {
  WriteMetricHeader(AOut, "tessarin_build_info", "gauge", "The build that runs (value 1), by version.");
  WriteMetricSample(AOut, "tessarin_build_info", "version=\"" + EscapeLabelValue(BuildVersion()) + "\"", 1);
}

void WriteProcessMetrics(std::string& AOut) {
  const std::vector<std::string> stat = StatFields();
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  // Fields counted from 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  auto field = [&stat](size_t ANumber) -> std::optional<double> {
    // Field numbers below 3 or beyond what was read give nothing, so an unreadable /proc/self/stat
    // drops every figure derived from it. Field 14 is stat[11].
    if (ANumber < 3 || ANumber - 3 >= stat.size()) return std::nullopt;
    return std::strtod(stat[ANumber - 3].c_str(), nullptr);
  };
  std::optional<double> cpu;
  // utime plus stime in ticks, divided by ticks per second: at 100 ticks a second, 250 + 50 ticks
  // give 3 s.
  if (field(14) && field(15) && ticks > 0) cpu = (*field(14) + *field(15)) / ticks;
  std::optional<double> start;
  // starttime counts ticks since boot, so adding it in seconds to btime gives the start in seconds
  // since the epoch.
  if (const auto bootTime = BootTimeSeconds(); bootTime && field(22) && ticks > 0) start = *bootTime + *field(22) / ticks;
  std::optional<double> resident;
  // rss counts pages: 1000 pages of 4096 bytes give 4096000 bytes.
  if (field(24)) resident = *field(24) * pageSize;
  WriteOne(AOut, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.", cpu);
  WriteOne(AOut, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", resident);
  // vsize is already in bytes and is written as read.
  WriteOne(AOut, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.", field(23));
  WriteOne(AOut, "process_open_fds", "gauge", "Number of open file descriptors.", OpenFiles());
  WriteOne(AOut, "process_max_fds", "gauge", "Maximum number of open file descriptors.", MaxOpenFiles());
  WriteOne(AOut, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           start);
}
