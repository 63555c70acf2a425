// Path and file helpers with the framework's conventions: "/" separators, directories named
// with or without a trailing separator.
#pragma once

#include <string>
#include <string_view>

constexpr char cPathDelimiter = '/';

std::string IncludeTrailingPathDelimiter(std::string_view path);
std::string ExcludeTrailingPathDelimiter(std::string_view path);
std::string ExtractFilePath(std::string_view fileName);  // folder with trailing "/", or empty
std::string ExtractFileName(std::string_view fileName);
bool FileExists(const std::string& fileName);             // a regular file
bool DirectoryExists(const std::string& path);
bool ForceDirectories(const std::string& path);           // creates every missing level
bool CreateDir(const std::string& path);                  // one level
// The folder of the running executable, without a trailing separator.
std::string ExecutableDirectory();
