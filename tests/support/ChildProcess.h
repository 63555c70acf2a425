// Runs a piece of a test in a forked child, for checks on process-wide state that may happen
// only once per process (start-up, the catalog's root directory). Returns the child's exit
// status, or -1 when it did not exit normally.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

inline int RunInChildProcess(const std::function<int()>& ABody) {
  pid_t child = fork();
  if (child == 0) {
    int status = 1;
    try {
      status = ABody();
    } catch (...) {
      status = 99;
    }
    std::_Exit(status);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
