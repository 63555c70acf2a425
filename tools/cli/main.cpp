// tessarin: the operators' command-line client of the service's JSON operations.
//
//   tessarin [--url URL] [--session-file FILE] [--json] COMMAND ...
//     grant  --object GUID... --type TYPE (--user|--group|--organisation GUID | --public) --rights N
//     revoke --object GUID... (--user|--group|--organisation GUID | --public) --rights N
//     revoke --object GUID... --all
//     set    --object GUID... --type TYPE --entry KIND:GUID:N...
//     copy   --from GUID --object GUID... --type TYPE
//     check  --object GUID --trustee GUID --rights N
//     check-session --object GUID --rights N [--for-session-file FILE]
//     list   --object GUID
//     who    --object GUID [--rights N]
//     login  NAME [--password-stdin]
//     logout
//
// The session comes from the environment variable TESSARIN_SESSION or from a file
// (--session-file, TESSARIN_SESSION_FILE, or the default under the user's configuration folder),
// never from an argument: arguments are visible to every user of the machine; nor does the
// password. Exit statuses: the cExit... constants of CliCommands.h. Text from the service is
// printed with control characters escaped.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CliCommands.h"
#include "runtime/Application.h"

namespace {

using json = nlohmann::ordered_json;

constexpr size_t cMaxReplyBytes = 64 << 20;
constexpr long cConnectTimeoutSeconds = 10;
constexpr long cTimeoutSeconds = 120;

class EServiceError : public std::runtime_error {
 public:
  EServiceError(const std::string& AText, int AStatus) : std::runtime_error(AText), Status(AStatus) {}
  int Status;  // cExitRefused, cExitServiceError or cExitIdentityFailed
};
// A local file the client cannot write or remove (exit 2, without the usage text).
class ELocalFile : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EUnreachable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

size_t CollectReply(char* AData, size_t ASize, size_t ACount, void* AReply) {
  auto& reply = *static_cast<std::string*>(AReply);
  if (reply.size() + ASize * ACount > cMaxReplyBytes) return 0;  // ends the transfer
  reply.append(AData, ASize * ACount);
  return ASize * ACount;
}

// One JSON operation: the reply object, or EServiceError with the service's message and code.
json Call(const std::string& AUrl, const std::string& AOperation, const json& ABody) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw EUnreachable("curl could not start");
  const std::string url = AUrl + (AUrl.find('?') == std::string::npos ? "?" : "&") + "cls=json&jsonmethod=" + AOperation;
  const std::string body = ABody.dump();
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, CollectReply);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, cConnectTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, cTimeoutSeconds);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode result = curl_easy_perform(curl.get());
  if (result != CURLE_OK) throw EUnreachable(std::string("cannot reach ") + AUrl + ": " + curl_easy_strerror(result));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  json parsed = ParseReplyText(reply);
  if (status != 200 || parsed.is_discarded() || !parsed.is_object())
    throw EUnreachable("the service answered HTTP " + std::to_string(status) + " without a JSON object");
  if (const std::optional<std::string> error = ServiceErrorText(parsed))
    throw EServiceError(*error, ServiceErrorStatus(parsed));
  return parsed;
}

// The session file: --session-file, else TESSARIN_SESSION_FILE, else the default path.
std::string SessionFile(const std::string& AFile) {
  if (!AFile.empty()) return AFile;
  if (const char* value = std::getenv("TESSARIN_SESSION_FILE"); value && *value) return value;
  return DefaultSessionFile();
}

// The first line of a session file (at most 4 KiB read).
std::string ReadSessionFile(const std::string& AFile) {
  std::ifstream in(AFile);
  if (!in) throw EUsage("cannot read the session file " + AFile);
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return ValidSession(text.substr(0, text.find_first_of("\r\n")));
}

// The session: TESSARIN_SESSION, else the first line of the session file.
std::string Session(const std::string& AFile) {
  if (const char* value = std::getenv("TESSARIN_SESSION"); value && *value) return ValidSession(value);
  const std::string file = SessionFile(AFile);
  if (file.empty()) throw EUsage("no session: set TESSARIN_SESSION or give --session-file FILE");
  if (AFile.empty() && access(file.c_str(), F_OK) != 0)
    throw EUsage("no session: run tessarin login NAME, set TESSARIN_SESSION or give --session-file FILE");
  return ReadSessionFile(file);
}

// One line of at most 4 KiB without its line end; EUsage at the end of the input before a line.
std::string ReadLine(FILE* AInput, const char* AWhat) {
  std::string text;
  for (int c = std::fgetc(AInput); c != EOF && c != '\n'; c = std::fgetc(AInput)) {
    if (text.size() >= 4096) throw EUsage(std::string(AWhat) + " is longer than 4096 bytes");
    text += static_cast<char>(c);
  }
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

// The terminal's settings while the password is read with echo off, for a signal that ends the
// client meanwhile (the terminal must not stay silent).
int gPasswordTerminal = -1;
termios gSavedTerminal{};

void RestoreTerminalAndExit(int ASignal) {
  if (gPasswordTerminal >= 0) tcsetattr(gPasswordTerminal, TCSANOW, &gSavedTerminal);
  signal(ASignal, SIG_DFL);
  raise(ASignal);
}

// The password: the first line of standard input (--password-stdin), else typed on the terminal
// with echo off (restored however the read ends).
std::string ReadPassword(bool AFromStdin) {
  if (AFromStdin) return ReadLine(stdin, "the password");
  FILE* terminal = std::fopen("/dev/tty", "r+");
  if (!terminal) throw EUsage("no terminal to ask the password on: give --password-stdin");
  std::unique_ptr<FILE, decltype(&std::fclose)> closer(terminal, std::fclose);
  termios saved{};
  if (tcgetattr(fileno(terminal), &saved) != 0) throw EUsage("no terminal to ask the password on: give --password-stdin");
  termios quiet = saved;
  gSavedTerminal = saved;
  gPasswordTerminal = fileno(terminal);
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) signal(signalNumber, RestoreTerminalAndExit);
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // Echo off (dropping what was typed ahead) before the prompt: what is typed after the prompt
  // is the password, and is never shown.
  if (tcsetattr(fileno(terminal), TCSAFLUSH, &quiet) != 0) throw EUsage("cannot turn the terminal's echo off: give --password-stdin");
  std::fputs("Password: ", terminal);
  std::fflush(terminal);
  std::string password;
  try {
    password = ReadLine(terminal, "the password");
  } catch (...) {
    tcsetattr(fileno(terminal), TCSANOW, &saved);
    gPasswordTerminal = -1;
    throw;
  }
  tcsetattr(fileno(terminal), TCSANOW, &saved);
  gPasswordTerminal = -1;
  for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) signal(signalNumber, SIG_DFL);
  return password;
}

// Writes the session file atomically: a new file beside it, mode 0600 from its creation, synced,
// then renamed over the old one. The default path's folder is made (mode 0700) when missing.
void WriteSessionFile(const std::string& AFile, const std::string& ASession, bool ADefaultPath) {
  const size_t slash = AFile.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : AFile.substr(0, slash);
  if (ADefaultPath) {
    // ~/.config, then ~/.config/tessarin (or $XDG_CONFIG_HOME/tessarin).
    const size_t parent = folder.rfind('/');
    if (parent != std::string::npos && parent > 0) mkdir(folder.substr(0, parent).c_str(), 0700);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw ELocalFile("cannot make the folder " + folder + ": " + std::strerror(errno));
  }
  std::string temporary = AFile + ".XXXXXX";
  const int descriptor = mkstemp(temporary.data());  // mode 0600
  if (descriptor < 0) throw ELocalFile("cannot write the session file " + AFile + ": " + std::strerror(errno));
  const std::string text = ASession + "\n";
  const bool written = fchmod(descriptor, 0600) == 0 &&
                       write(descriptor, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       fsync(descriptor) == 0;
  const int error = errno;
  if (close(descriptor) != 0 || !written || rename(temporary.c_str(), AFile.c_str()) != 0) {
    const int reason = written ? errno : error;
    unlink(temporary.c_str());
    throw ELocalFile("cannot write the session file " + AFile + ": " + std::strerror(reason));
  }
}

int Login(const TCommandLine& ALine) {
  const std::string file = SessionFile(ALine.SessionFile);
  if (file.empty()) throw EUsage("no session file: give --session-file FILE or set HOME");
  const std::string password = ReadPassword(ALine.PasswordStdin);
  if (password.empty()) throw EUsage("the password is empty");
  const TRequest request = LoginRequest(ALine.UserName, password);
  const json reply = Call(ALine.Url, request.Operation, request.Body);
  const std::string session = SessionOfLogin(reply);
  WriteSessionFile(file, session, ALine.SessionFile.empty() && !std::getenv("TESSARIN_SESSION_FILE"));
  std::cout << "logged in; the session is in " << TerminalText(file) << "\n";
  return cExitDone;
}

// Ends the session of the session file and removes the file. A session the service no longer
// knows (a refusal) is removed as well; on any other failure the file stays for another try.
int Logout(const TCommandLine& ALine) {
  const std::string file = SessionFile(ALine.SessionFile);
  if (file.empty()) throw EUsage("no session file: give --session-file FILE or set HOME");
  if (access(file.c_str(), F_OK) != 0) throw ELocalFile("not logged in: there is no session file " + file);
  const TRequest request = BuildRequest(ALine, ReadSessionFile(file));
  try {
    Call(ALine.Url, request.Operation, request.Body);
  } catch (const EServiceError& E) {
    if (E.Status == cExitRefused) unlink(file.c_str());
    throw;
  }
  if (unlink(file.c_str()) != 0 && errno != ENOENT)
    throw ELocalFile("logged out, but cannot remove " + file + ": " + std::strerror(errno));
  std::cout << HumanText(ALine.Command, json::object());
  return cExitDone;
}

int Run(int AArgc, char** AArgv) {
  const TCommandLine line = ParseCommandLine(std::vector<std::string>(AArgv + 1, AArgv + AArgc));
  if (line.Help) {
    std::cout << CliUsage();
    return cExitDone;
  }
  if (line.Command == "login") return Login(line);
  if (line.Command == "logout") return Logout(line);
  const std::string checked = line.CheckedSessionFile.empty() ? std::string() : ReadSessionFile(line.CheckedSessionFile);
  const TRequest request = BuildRequest(line, Session(line.SessionFile), checked);
  const json reply = Call(line.Url, request.Operation, request.Body);
  CheckReply(line.Command, reply);
  // --json: every character outside ASCII as a \u escape, so no stored text reaches the terminal
  // as it is (JSON escapes the control characters).
  std::cout << (line.Json ? reply.dump(2, ' ', true, json::error_handler_t::replace) + "\n"
                          : HumanText(line.Command, reply, line.Rights));
  if (line.Command == "check" || line.Command == "check-session")
    return reply.at("CheckResult").get<int64_t>() == 1 ? cExitDone : cExitNotGranted;
  return cExitDone;
}

}  // namespace

int main(int AArgc, char** AArgv) {
  if (AArgc == 2 && std::string_view(AArgv[1]) == "--version") {
    std::cout << "tessarin " << GetApplicationVersion() << "\n";
    return 0;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int status = 0;
  try {
    status = Run(AArgc, AArgv);
  } catch (const EUsage& E) {
    std::cerr << "tessarin: " << TerminalText(E.what()) << "\n\n" << CliUsage();
    status = cExitUsage;
  } catch (const ELocalFile& E) {
    std::cerr << "tessarin: " << TerminalText(E.what()) << "\n";
    status = cExitUsage;
  } catch (const EServiceError& E) {
    // The text is escaped when built.
    std::cerr << (E.Status == cExitRefused         ? "tessarin: the service refused: "
                  : E.Status == cExitIdentityFailed ? "tessarin: the service could not reach its identity service: "
                                                    : "tessarin: the service failed: ")
              << E.what() << "\n";
    status = E.Status;
  } catch (const EMalformedReply& E) {
    std::cerr << "tessarin: the service's reply is malformed: " << E.what() << "\n";
    status = cExitMalformed;
  } catch (const nlohmann::json::exception& E) {
    std::cerr << "tessarin: the service's reply is malformed: " << TerminalText(E.what()) << "\n";
    status = cExitMalformed;
  } catch (const std::exception& E) {
    std::cerr << "tessarin: " << TerminalText(E.what()) << "\n";
    status = cExitUnreachable;
  }
  curl_global_cleanup();
  return status;
}
