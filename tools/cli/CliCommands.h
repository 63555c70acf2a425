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

struct TCommandLine {
  std::string Url = "http://127.0.0.1:8080/tessarin";  // TESSARIN_URL when set, else --url
  std::string SessionFile;
  bool Json = false;
  bool Help = false;
  std::string Command;  // grant, revoke, check, list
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
TRequest BuildRequest(const TCommandLine& ALine, const std::string& ASession);
// The reply of a command as lines for a person (the reply checked by CheckReply); every text from
// the reply is written through TerminalText.
std::string HumanText(const std::string& ACommand, const nlohmann::ordered_json& AReply);
// The service's refusal carried by the reply ("__jsonerror__" with "__errorcode__"), as a line for
// the terminal; nullopt when the reply carries none. EMalformedReply when they are of the wrong type.
std::optional<std::string> ServiceErrorText(const nlohmann::ordered_json& AReply);
// Checks the members a command reads from its reply; EMalformedReply names the first wrong one.
// "check": CheckResult must be the integer 0 or 1; "list": QueryResult an object, its Records an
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
