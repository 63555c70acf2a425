// Running outside programs from tests (Python, Node, Mono, the shell) and finding the source tree
// they read: the command's exit status and everything it wrote, within a time limit.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

// TESSARIN_SOURCE_DIR (set by CTest), else the current folder.
inline std::string SourceDir() {
  const char* dir = std::getenv("TESSARIN_SOURCE_DIR");
  return dir ? dir : ".";
}

// A shell word in single quotes.
inline std::string Quoted(const std::string& AText) {
  std::string out = "'";
  for (char c : AText) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct TToolRun {
  int ExitCode = -1;
  std::string Output;  // standard output and error together
};

// Runs a command line through the shell, in ADirectory when one is given, for at most ASeconds.
inline TToolRun RunTool(const std::string& ACommand, const std::string& ADirectory = "", int ASeconds = 120) {
  TToolRun run;
  const std::string inFolder = ADirectory.empty() ? "" : "cd " + Quoted(ADirectory) + " && ";
  FILE* pipe = popen((inFolder + "timeout " + std::to_string(ASeconds) + " " + ACommand + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  std::array<char, 4096> buffer{};
  size_t count = 0;
  while ((count = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.Output.append(buffer.data(), count);
  const int status = pclose(pipe);
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
