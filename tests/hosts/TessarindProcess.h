// The real tessarind as a child process for end-to-end tests: a fresh service root (resource
// file and configuration), port 0, the bound port read from a port file, standard error kept.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hosts/HostProcess.h"
#include "support/ServiceRoot.h"

// Runs tessarind with the given arguments (plus --root/--port/--port-file unless told not to);
// kills it when the object goes and it still runs.
class TTessarindProcess : public THostProcess {
 public:
  struct TSetup {
    std::vector<std::string> Arguments;
    bool WithResourceFile = true;   // copy the built Tessarin.Vqr into the root
    std::string ResourceFile;       // the resource file copied instead, when set
    bool Listen = true;             // add --port 0 and --port-file and wait for the port
    std::string Configuration;      // the whole LocalDorrin.ini when set (see TServiceRoot)
    std::string IdentityServiceURL;  // when set, in the default configuration
    unsigned DescriptorLimit = 0;    // when set, tessarind's RLIMIT_NOFILE
    std::vector<std::pair<std::string, std::string>> TopFiles;  // see TServiceRoot
  };

  explicit TTessarindProcess(const TSetup& ASetup) : fRoot(RootSetup(ASetup)) {
    std::vector<std::string> arguments = {BuildDir() + "/tessarind", "--root", fRoot.Path()};
    if (ASetup.Listen)
      arguments.insert(arguments.end(), {"--port", "0", "--port-file", PortFile()});
    arguments.insert(arguments.end(), ASetup.Arguments.begin(), ASetup.Arguments.end());
    Spawn(arguments, ASetup.DescriptorLimit);
    if (ASetup.Listen) WaitForPort();
  }
  ~TTessarindProcess() override {
    if (fPid > 0) {
      kill(fPid, SIGKILL);
      waitpid(fPid, nullptr, 0);
    }
  }
  TTessarindProcess(const TTessarindProcess&) = delete;
  TTessarindProcess& operator=(const TTessarindProcess&) = delete;

  uint16_t Port() const override { return fPort; }
  const TServiceRoot& Root() const override { return fRoot; }
  pid_t Pid() const { return fPid; }
  std::string ErrorOutput() const { return ReadWholeFile(fRoot.File("stderr.txt")); }
  std::string StandardOutput() const { return ReadWholeFile(fRoot.File("stdout.txt")); }

  void Signal(int ASignal) const { kill(fPid, ASignal); }

  // Waits (at most two minutes) for the process to end; its exit status, -1 when it did not
  // exit normally or did not end in time.
  int Wait() {
    for (int i = 0; i < 1200 && fPid > 0; ++i) {
      int status = 0;
      if (waitpid(fPid, &status, WNOHANG) == fPid) {
        fPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

 private:
  static TServiceRoot::TSetup RootSetup(const TSetup& ASetup) {
    TServiceRoot::TSetup setup;
    setup.WithResourceFile = ASetup.WithResourceFile;
    if (!ASetup.ResourceFile.empty()) setup.ResourceFile = ASetup.ResourceFile;
    setup.Configuration = ASetup.Configuration;
    setup.TopFiles = ASetup.TopFiles;
    if (!ASetup.IdentityServiceURL.empty()) setup.IdentityServiceURL = ASetup.IdentityServiceURL;
    return setup;
  }

  std::string PortFile() const { return fRoot.File("port"); }

  void Spawn(const std::vector<std::string>& AArguments, unsigned ADescriptorLimit) {
    const std::string out = fRoot.File("stdout.txt"), err = fRoot.File("stderr.txt");
    fPid = fork();
    if (fPid == 0) {
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) std::_Exit(126);
      if (ADescriptorLimit > 0) {
        rlimit limit{ADescriptorLimit, ADescriptorLimit};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(125);
      }
      // In the sanitizer build LeakSanitizer's exit-time scan of tessarind crashes in its own
      // thread tracer now and then ("Tracer caught signal 11"), failing the exit status these
      // tests check; leaks are checked in-process by the other suites.
      std::string asanOptions = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
      setenv("ASAN_OPTIONS", (asanOptions + (asanOptions.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
      std::vector<char*> argv;
      for (const std::string& argument : AArguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      std::_Exit(127);
    }
    if (fPid < 0) throw std::runtime_error("fork failed");
  }

  void WaitForPort() {
    for (int i = 0; i < 1200; ++i) {  // two minutes: a sanitizer build starts slowly
      std::string text = ReadWholeFile(PortFile());
      if (!text.empty() && text.back() == '\n') {
        fPort = static_cast<uint16_t>(std::stoi(text));
        return;
      }
      int status = 0;
      if (waitpid(fPid, &status, WNOHANG) == fPid) {
        fPid = -1;
        throw std::runtime_error("tessarind ended before listening:\n" + ErrorOutput());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("tessarind did not listen in time:\n" + ErrorOutput());
  }

  TServiceRoot fRoot;
  pid_t fPid = -1;
  uint16_t fPort = 0;
};
