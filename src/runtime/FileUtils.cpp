#include "runtime/FileUtils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <filesystem>

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string out(path);
  if (out.empty() || out.back() != cPathDelimiter) out.push_back(cPathDelimiter);
  return out;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
  std::string out(path);
  if (!out.empty() && out.back() == cPathDelimiter) out.pop_back();
  return out;
}

std::string ExtractFilePath(std::string_view fileName) {
  size_t slash = fileName.rfind(cPathDelimiter);
  return slash == std::string_view::npos ? std::string() : std::string(fileName.substr(0, slash + 1));
}

std::string ExtractFileName(std::string_view fileName) {
  size_t slash = fileName.rfind(cPathDelimiter);
  return std::string(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
}

bool FileExists(const std::string& fileName) {
  struct stat info;
  return stat(fileName.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool ForceDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code error;
  std::filesystem::create_directories(ExcludeTrailingPathDelimiter(path), error);
  return DirectoryExists(ExcludeTrailingPathDelimiter(path));
}

bool CreateDir(const std::string& path) {
  return mkdir(ExcludeTrailingPathDelimiter(path).c_str(), 0755) == 0 || DirectoryExists(path);
}

std::string ExecutableDirectory() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.parent_path().string();
}
