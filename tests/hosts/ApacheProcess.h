// The real Apache httpd 2.4 with mod_tessarin as a child process for end-to-end tests: a fresh
// service root holding the resource file written for Apache, Apache's own configuration filled
// in from hosts/apache/httpd.conf.in (mpm_event, one child process with threads, 127.0.0.1 on a
// free port below the ephemeral range), workers as www-data when the tests run as root. Apache
// runs in the foreground in a process group of its own: it is stopped by its PID, and whatever
// of it remains by that group.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hosts/HostProcess.h"
#include "hosts/RawHttpConnection.h"
#include "support/ServiceRoot.h"

// The build names the httpd program and Apache's module folder (apxs -q).
#if !defined(TESSARIN_APACHE_BINARY) || !defined(TESSARIN_APACHE_MODULES)
#error "TESSARIN_APACHE_BINARY and TESSARIN_APACHE_MODULES must be defined"
#endif

class TApacheProcess : public THostProcess {
 public:
  struct TSetup {
    std::string Configuration;             // the whole LocalDorrin.ini (see TServiceRoot)
    std::vector<std::string> WorkerFiles;  // files the workers must own (an embedded database)
    std::string Library;                   // TessarinLibrary; empty: the built libtessarin.so
    bool WithResourceFile = true;          // false: a root without Tessarin.Vqr
    std::string ResourceFile;              // the one copied into the root; empty: Apache's
    std::string Directives;                // lines appended to Apache's configuration
    std::string IdentityServiceURL;        // when set, in the default configuration
  };

  explicit TApacheProcess(const TSetup& ASetup)
      : fRoot(RootSetup(ASetup)),
        fLibrary(ASetup.Library.empty() ? BuildDir() + "/libtessarin.so" : ASetup.Library),
        fDirectives(ASetup.Directives) {
    std::filesystem::create_directories(ServerRoot() + "/logs");
    std::filesystem::create_directories(fRoot.Top("firebird-lock"));
    if (geteuid() == 0) GiveToWorkers(ASetup.WorkerFiles);
    // A port another process takes between the check and Apache's bind: try another one.
    for (int attempt = 0; attempt < 5; ++attempt) {
      fPort = FreePort();
      WriteConfiguration();
      Spawn();
      if (WaitUntilServing()) return;
      if (ErrorLog().find("Address already in use") == std::string::npos)
        throw std::runtime_error("Apache did not serve:\n" + ErrorOutput());
    }
    throw std::runtime_error("Apache found no free port:\n" + ErrorOutput());
  }
  ~TApacheProcess() override { Stop(); }
  TApacheProcess(const TApacheProcess&) = delete;
  TApacheProcess& operator=(const TApacheProcess&) = delete;

  uint16_t Port() const override { return fPort; }
  const TServiceRoot& Root() const override { return fRoot; }
  pid_t Pid() const { return fPid; }
  std::string ErrorLog() const { return ReadWholeFile(ServerRoot() + "/logs/error.log"); }
  // The error log and what Apache wrote to standard error.
  std::string ErrorOutput() const { return ErrorLog() + ReadWholeFile(ServerRoot() + "/stderr.txt"); }

  // Apache's child processes (their PIDs), read from /proc.
  std::vector<pid_t> Children() const {
    std::vector<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = ReadWholeFile(entry.path().string() + "/stat");
      const size_t end = stat.rfind(')');  // "pid (name) state ppid ..."
      int parent = 0;
      if (end != std::string::npos && std::sscanf(stat.c_str() + end + 1, " %*c %d", &parent) == 1 && parent == fPid)
        children.push_back(std::stoi(name));
    }
    return children;
  }

  // A graceful restart (what "apache2 -k graceful" sends): SIGUSR1 to the parent.
  void GracefulRestart() const {
    if (fPid > 0) kill(fPid, SIGUSR1);
  }

  // "apache2 -k graceful-stop" with this configuration: the children finish their requests and
  // end, then the parent. True when the parent ended within a minute.
  bool GracefulStop() {
    const pid_t command = Launch({"-k", "graceful-stop"});
    int status = 0;
    if (command < 0 || waitpid(command, &status, 0) != command || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return false;
    return WaitForExit(std::chrono::seconds(60));
  }

 private:
  static constexpr const char* cWorkerUser = "www-data";

  static TServiceRoot::TSetup RootSetup(const TSetup& ASetup) {
    TServiceRoot::TSetup setup;
    setup.ResourceFile = ASetup.ResourceFile.empty() ? BuildDir() + "/apache/Tessarin.Vqr" : ASetup.ResourceFile;
    setup.WithResourceFile = ASetup.WithResourceFile;
    setup.Configuration = ASetup.Configuration;
    if (!ASetup.IdentityServiceURL.empty()) setup.IdentityServiceURL = ASetup.IdentityServiceURL;
    return setup;
  }

  static std::string SourceDir() {
    const char* dir = std::getenv("TESSARIN_SOURCE_DIR");
    return dir ? dir : ".";
  }

  std::string ServerRoot() const { return fRoot.Top("httpd"); }
  std::string ConfigFile() const { return ServerRoot() + "/httpd.conf"; }

  // The workers write the service's log and cache under the root, read its configuration in the
  // parent folder and keep the Firebird lock files: they own the whole folder (Apache's parent
  // writes its own files there as root). The files named, and their folders, become theirs too.
  void GiveToWorkers(const std::vector<std::string>& AFiles) const {
    const passwd* worker = getpwnam(cWorkerUser);
    if (worker == nullptr) throw std::runtime_error(std::string("no user ") + cWorkerUser);
    auto give = [worker](const std::filesystem::path& APath) {
      if (chown(APath.c_str(), worker->pw_uid, worker->pw_gid) != 0)
        throw std::runtime_error("cannot give " + APath.string() + " to the workers");
    };
    const std::filesystem::path top = std::filesystem::path(fRoot.Path()).parent_path();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top)) give(entry.path());
    give(top);
    for (const std::string& file : AFiles) {
      give(file);
      give(std::filesystem::path(file).parent_path());
    }
  }

  // A port below the ephemeral range (a client's own port never meets it) where nothing listens.
  static uint16_t FreePort() {
    int low = 32768;
    if (FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(range, "%d", &low) != 1) low = 32768;
      std::fclose(range);
    }
    if (low <= 12000) low = 32768;
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> ports(10000, low - 1);
    for (int i = 0; i < 200; ++i) {
      const auto port = static_cast<uint16_t>(ports(random));
      if (CanBind(port)) return port;
    }
    throw std::runtime_error("no free port found");
  }

  static bool CanBind(uint16_t APort) {
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    if (probe < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(APort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return free;
  }

  void WriteConfiguration() const {
    std::string text = ReadWholeFile(SourceDir() + "/hosts/apache/httpd.conf.in");
    if (text.empty()) throw std::runtime_error("hosts/apache/httpd.conf.in not found");
    const std::pair<std::string, std::string> values[] = {
        {"@SERVER_ROOT@", ServerRoot()},
        {"@PORT@", std::to_string(fPort)},
        {"@MODULES@", TESSARIN_APACHE_MODULES},
        {"@MODULE@", BuildDir() + "/mod_tessarin.so"},
        {"@LIBRARY@", fLibrary},
        {"@ROOT@", fRoot.Path()},
        {"@USER@", cWorkerUser},
        {"@GROUP@", cWorkerUser},
    };
    for (const auto& [name, value] : values)
      for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    WriteWholeFile(ConfigFile(), text + "\n" + fDirectives + "\n");
  }

  void Spawn() {
    fPid = Launch({"-D", "FOREGROUND"});
    if (fPid < 0) throw std::runtime_error("fork failed");
  }

  // Runs the httpd program with this configuration and AArguments, in a process group of its
  // own, standard error appended to stderr.txt.
  pid_t Launch(const std::vector<std::string>& AArguments) const {
    std::vector<std::string> arguments = {TESSARIN_APACHE_BINARY, "-f", ConfigFile()};
    arguments.insert(arguments.end(), AArguments.begin(), AArguments.end());
    const std::string err = ServerRoot() + "/stderr.txt";
    const std::string lock = fRoot.Top("firebird-lock");
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      if (!freopen(err.c_str(), "a", stderr) || !freopen("/dev/null", "w", stdout)) std::_Exit(126);
      setenv("FIREBIRD_LOCK", lock.c_str(), 1);
#ifdef TESSARIN_APACHE_PRELOAD
      // The sanitizer build's library and module need the sanitizer's runtime loaded first.
      // Apache frees nothing at exit, which is no leak of ours.
      setenv("LD_PRELOAD", TESSARIN_APACHE_PRELOAD, 1);
      std::string asanOptions = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
      setenv("ASAN_OPTIONS", (asanOptions + (asanOptions.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
#endif
      std::vector<char*> argv;
      for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      std::_Exit(127);
    }
    if (pid > 0) setpgid(pid, pid);  // also from here: the group exists before anything signals it
    return pid;
  }

  // Until a connection test is answered (the library has started by then: child-init runs
  // StartupProc before the child serves); false when Apache ended first; raises when a child
  // crashed. Two minutes at most: a sanitizer build starts slowly.
  bool WaitUntilServing() {
    for (int i = 0; i < 1200; ++i) {
      int status = 0;
      if (waitpid(fPid, &status, WNOHANG) == fPid) {
        KillGroup();
        fPid = -1;
        return false;
      }
      if (ErrorLog().find("exit signal") != std::string::npos) {  // a child crashed: no use waiting
        Stop();
        throw std::runtime_error("an Apache child crashed:\n" + ErrorOutput());
      }
      try {
        std::optional<TRawResponse> reply = Get(fPort, "/tessarin?cls=test");
        if (reply) return true;
      } catch (const std::runtime_error&) {  // not listening yet
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Stop();
    throw std::runtime_error("Apache did not serve in time:\n" + ErrorOutput());
  }

  bool WaitForExit(std::chrono::seconds ALimit) {
    const auto deadline = std::chrono::steady_clock::now() + ALimit;
    while (fPid > 0 && std::chrono::steady_clock::now() < deadline) {
      if (waitpid(fPid, nullptr, WNOHANG) == fPid) {
        KillGroup();  // a child left behind by a parent that ended
        fPid = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fPid <= 0;
  }

  void KillGroup() const {
    if (fPid > 0) kill(-fPid, SIGKILL);
  }

  void Stop() {
    if (fPid <= 0) return;
    kill(fPid, SIGTERM);
    if (WaitForExit(std::chrono::seconds(30))) return;
    KillGroup();
    waitpid(fPid, nullptr, 0);
    fPid = -1;
  }

  TServiceRoot fRoot;
  std::string fLibrary;
  std::string fDirectives;
  pid_t fPid = -1;
  uint16_t fPort = 0;
};
