// The tessarin command line: its commands and options, the JSON request each command sends, and
// the human-readable form of the replies. No I/O here (main.cpp calls the service).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class EUsage : public std::runtime_error {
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
// The reply of a command as lines for a person.
std::string HumanText(const std::string& ACommand, const nlohmann::ordered_json& AReply);
// A session identifier as read (blanks around it removed); EUsage when it is empty or holds
// characters no session holds (control characters, blanks, quotes).
std::string ValidSession(std::string AText);
