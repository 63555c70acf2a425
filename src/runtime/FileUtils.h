// Path and file helpers with the framework's conventions: "/" separators, directories named
// with or without a trailing separator.
#pragma once

#include <string>
#include <string_view>

constexpr char cPathDelimiter = '/';

std::string IncludeTrailingPathDelimiter(std::string_view APath);
std::string ExcludeTrailingPathDelimiter(std::string_view APath);
std::string ExtractFilePath(std::string_view AFileName);  // folder with trailing "/", or empty
std::string ExtractFileName(std::string_view AFileName);
bool FileExists(const std::string& AFileName);             // a regular file
bool DirectoryExists(const std::string& APath);
bool ForceDirectories(const std::string& APath);           // creates every missing level
bool CreateDir(const std::string& APath);                  // one level
// The folder of the running executable, without a trailing separator.
std::string ExecutableDirectory();
