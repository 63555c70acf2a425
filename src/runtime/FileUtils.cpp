/*
 * Splits path strings into folder and file parts around cPathDelimiter, and wraps stat, mkdir and
 * std::filesystem so that each check or creation answers a bool instead of raising.
 */
#include "runtime/FileUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <filesystem>

std::string IncludeTrailingPathDelimiter(std::string_view APath) {
  std::string out(APath);
  // An empty path becomes "/" alone.
  if (out.empty() || out.back() != cPathDelimiter) out.push_back(cPathDelimiter);
  return out;
}

std::string ExcludeTrailingPathDelimiter(std::string_view APath) {
  std::string out(APath);
  if (!out.empty() && out.back() == cPathDelimiter) out.pop_back();
  return out;
}

std::string ExtractFilePath(std::string_view AFileName) {
  size_t slash = AFileName.rfind(cPathDelimiter);
  // The delimiter is kept: "logs/app.txt" gives "logs/", and a bare "app.txt" gives empty text.
  return slash == std::string_view::npos ? std::string() : std::string(AFileName.substr(0, slash + 1));
}

std::string ExtractFileName(std::string_view AFileName) {
  size_t slash = AFileName.rfind(cPathDelimiter);
  return std::string(slash == std::string_view::npos ? AFileName : AFileName.substr(slash + 1));
}

bool FileExists(const std::string& AFileName) {
  struct stat info;
  return stat(AFileName.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool DirectoryExists(const std::string& APath) {
  struct stat info;
  return stat(APath.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ForceDirectories(const std::string& APath) {
  if (APath.empty()) return false;
  std::error_code error;
  // The error is ignored and success is judged by the folder existing afterwards, so a folder that
  // already exists also returns true.
  std::filesystem::create_directories(ExcludeTrailingPathDelimiter(APath), error);
  return DirectoryExists(ExcludeTrailingPathDelimiter(APath));
}

bool CreateDir(const std::string& APath) {
  // mkdir fails on an existing folder, which still counts as success.
  return mkdir(ExcludeTrailingPathDelimiter(APath).c_str(), 0755) == 0 || DirectoryExists(APath);
}

std::string ExecutableDirectory() {
  std::error_code error;
  // The Linux /proc self link names the running binary; any read error yields empty text.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.parent_path().string();
}
