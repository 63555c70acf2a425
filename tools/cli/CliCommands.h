// The tessarin command line: its commands and options, the JSON request each command sends, and
// the human-readable form of the replies. No I/O here (main.cpp calls the service).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EUsage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The service answered with a reply whose members are missing or of the wrong type (exit 5). The
// text names the member, never quotes the reply.
class EMalformedReply : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Exit statuses of the client.
constexpr int cExitDone = 0;             // done; check: granted
constexpr int cExitNotGranted = 1;       // check, check-session: not granted
constexpr int cExitUsage = 2;            // the command line (or the session, the password) is wrong
constexpr int cExitRefused = 3;          // the service refused the call (the caller's session, rights or input)
constexpr int cExitUnreachable = 4;      // the service could not be reached or answered no JSON object
constexpr int cExitMalformed = 5;        // the service's reply is malformed
constexpr int cExitServiceError = 6;     // the service failed (its database, a failed change, a forwarding)
constexpr int cExitIdentityFailed = 7;   // the service could not reach its identity service (or got no usable answer)

struct TCommandLine {
  std::string Url = "http://127.0.0.1:8080/tessarin";  // TESSARIN_URL when set, else --url
  std::string SessionFile;
  bool Json = false;
  bool Help = false;
  std::string Command;  // grant, revoke, check, check-session, list, who, set, copy, login, logout
  std::string UserName;  // login: the one positional argument after the command
  bool PasswordStdin = false;  // login: the password is the first line of standard input
  std::string ParentObject;  // copy: --from
  std::string CheckedSessionFile;  // check-session: --for-session-file (default: the caller's own session)
  struct TEntry {
    std::string TrusteeOption;  // user, group, organisation, public
    std::string Trustee;
    int64_t Rights = 0;
  };
  std::vector<TEntry> Entries;  // set: --entry KIND:GUID:RIGHTS (public:RIGHTS)
  std::vector<std::string> Objects;
  std::string ObjectType;
  std::string TrusteeOption;  // user, group, organisation, public, trustee (check); "" none
  std::string Trustee;
  std::optional<int64_t> Rights;
  bool All = false;  // revoke every entry of the objects
};

struct TRequest {
  std::string Operation;
  nlohmann::ordered_json Body;  // with "SessionID"
};

const char* CliUsage();
// Throws EUsage. AArguments: after the program name.
TCommandLine ParseCommandLine(const std::vector<std::string>& AArguments);
// ACheckedSession: the session check-session asks about (the caller's own when empty).
TRequest BuildRequest(const TCommandLine& ALine, const std::string& ASession, const std::string& ACheckedSession = "");
// ISLogin with the name and password; no SessionID is sent, so a session in the environment is never reused.
TRequest LoginRequest(const std::string& AUserName, const std::string& APassword);
// The deepest nesting of arrays and objects a reply may have: the service's replies are a few
// levels deep, and printing a reply ("--json") recurses once per level.
constexpr int cMaxReplyDepth = 64;
// A reply body as JSON: a discarded value when it is not JSON at all; EMalformedReply when it nests
// deeper than cMaxReplyDepth.
nlohmann::ordered_json ParseReplyText(const std::string& AText);
// The session a login reply carries (UserAccount.SessionID); EMalformedReply when missing or invalid.
std::string SessionOfLogin(const nlohmann::ordered_json& AReply);
// The exit status for the service's error answer: cExitRefused, cExitServiceError or
// cExitIdentityFailed (see the README's error codes: the code and, for the codes that cover both
// kinds, the message's fixed start). Only for a reply ServiceErrorText found an error in.
int ServiceErrorStatus(const nlohmann::ordered_json& AReply);
// The default session file: $XDG_CONFIG_HOME/tessarin/session, else $HOME/.config/tessarin/session;
// "" when neither variable is set.
std::string DefaultSessionFile();
// The reply of a command as lines for a person (the reply checked by CheckReply); every text from
// the reply is written through TerminalText.
// "who" lists the entries holding any bit of ARights (every entry when nullopt).
std::string HumanText(const std::string& ACommand, const nlohmann::ordered_json& AReply,
                      std::optional<int64_t> ARights = std::nullopt);
// The service's refusal carried by the reply ("__jsonerror__" with "__errorcode__"), as a line for
// the terminal; nullopt when the reply carries none. EMalformedReply when they are of the wrong type.
std::optional<std::string> ServiceErrorText(const nlohmann::ordered_json& AReply);
// Checks the members a command reads from its reply; EMalformedReply names the first wrong one.
// "check", "check-session": CheckResult must be the integer 0 or 1; "list", "who": QueryResult an object, its Records an
// array of objects with TrusteeType and AccessRights integers (rights 0..4294967295), TrusteeGUID
// and ObjectType strings.
void CheckReply(const std::string& ACommand, const nlohmann::ordered_json& AReply);
// Text from the reply or the service, safe for a terminal: control characters (C0, DEL, C1),
// bidirectional-override and line-separator characters and bytes that are no UTF-8 are written as
// \xHH or \uHHHH, a backslash as \\; other UTF-8 text stays as it is.
std::string TerminalText(std::string_view AText);
// A session identifier as read (blanks around it removed); EUsage when it is empty or holds
// characters no session holds (control characters, blanks, quotes).
std::string ValidSession(std::string AText);
