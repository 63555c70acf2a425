// Runs the development identity service (tessarin-dev-identity) as a child process on
// 127.0.0.1 with a free port, for tests that talk to it over real HTTP; stops it (SIGTERM, by its
// process id) when the object goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

class TDevIdentityProcess {
 public:
  TDevIdentityProcess(const std::string& AProgram, const std::string& ADataFile)
      : TDevIdentityProcess(AProgram, {"--listen", "127.0.0.1:0", "--data", ADataFile}) {}
  // Any development program that prints "listening on 127.0.0.1:<port>" as its first line once
  // it serves (the development settings service, the test object store), with its arguments.
  TDevIdentityProcess(const std::string& AProgram, const std::vector<std::string>& AArguments) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> argv = {const_cast<char*>(AProgram.c_str())};
    for (const std::string& argument : AArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    fPid = fork();
    if (fPid < 0) throw std::runtime_error("fork failed");
    if (fPid == 0) {
      dup2(pipeEnds[1], STDOUT_FILENO);
      close(pipeEnds[0]);
      close(pipeEnds[1]);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    close(pipeEnds[1]);
    // The first line is "listening on 127.0.0.1:<port>".
    std::string line;
    char c;
    while (read(pipeEnds[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipeEnds[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
      Stop();
      throw std::runtime_error(AProgram + " did not start: " + line);
    }
    fPort = std::stoi(line.substr(prefix.size()));
  }
  ~TDevIdentityProcess() { Stop(); }
  TDevIdentityProcess(const TDevIdentityProcess&) = delete;
  TDevIdentityProcess& operator=(const TDevIdentityProcess&) = delete;

  int Port() const { return fPort; }
  pid_t Pid() const { return fPid; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(fPort) + "/?cls=soap"; }
  // Stops the service and returns its exit status (-1 when it did not exit normally).
  int Stop() {
    if (fPid <= 0) return fExitStatus;
    kill(fPid, SIGTERM);
    int status = 0;
    waitpid(fPid, &status, 0);
    fPid = -1;
    fExitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return fExitStatus;
  }

 private:
  pid_t fPid = -1;
  int fPort = 0;
  int fExitStatus = -1;
};
