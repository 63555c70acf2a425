// A fresh directory under the system's temporary folder, removed with everything in it when
// the object goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

class TTempDirectory {
 public:
  TTempDirectory() {
    // mkdtemp replaces the six X's in place, so the pattern string is both the template and, on
    // success, the path of the created folder.
    std::string pattern = (std::filesystem::temp_directory_path() / "tessarin-XXXXXX").string();
    // When mkdtemp fails, fPath stays empty.
    fPath = mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TTempDirectory() {
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(fPath, error);
  }
  // Copies are deleted so that two objects never remove the same folder.
  TTempDirectory(const TTempDirectory&) = delete;
  TTempDirectory& operator=(const TTempDirectory&) = delete;

  const std::string& Path() const { return fPath; }
  std::string File(const std::string& AName) const { return fPath + "/" + AName; }

 private:
  std::string fPath;
};

inline std::string ReadWholeFile(const std::string& AFileName) {
  std::ifstream in(AFileName, std::ios::binary);
  std::ostringstream content;
  // Streaming rdbuf copies every byte unchanged; a file that cannot be opened yields an empty
  // string.
  content << in.rdbuf();
  return content.str();
}

inline void WriteWholeFile(const std::string& AFileName, const std::string& AContent) {
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when the call returns.
  std::ofstream(AFileName, std::ios::binary | std::ios::trunc) << AContent;
}
