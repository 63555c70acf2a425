#include "CliCommands.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

namespace {

using json = nlohmann::ordered_json;

constexpr size_t cMaxObjects = 10000;

const std::map<std::string, std::pair<std::string, std::string>, std::less<>> cTrustees = {
    // option -> (grant/revoke operation suffix, GUID member)
    {"user", {"User", "UserGUID"}},
    {"group", {"Group", "GroupGUID"}},
    {"organisation", {"Organization", "OrganisationGUID"}},
    {"public", {"Public", ""}},
};

const char* TrusteeTypeName(int AType) {
  static const char* const names[] = {"public", "user", "group", "organisation", "owner", "collaborator"};
  return AType >= 0 && AType < 6 ? names[AType] : "unknown";
}

int64_t ParseRights(const std::string& AText) {
  int64_t value = -1;
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  if (error != std::errc() || end != AText.data() + AText.size() || value < 0 || value > 0xFFFFFFFFLL)
    throw EUsage("--rights: expected a number from 0 to 4294967295, got \"" + AText + "\"");
  return value;
}

std::string RightsText(int64_t ARights) {
  static const char* const names[] = {"read", "update", "create", "delete"};
  std::string text;
  for (int bit = 0; bit < 4; ++bit)
    if (ARights & (int64_t{1} << bit)) text += (text.empty() ? "" : ",") + std::string(names[bit]);
  if (ARights >> 4) text += (text.empty() ? "" : ",") + std::string("other");
  return text.empty() ? "none" : text;
}

void Require(bool ACondition, const std::string& AText) {
  if (!ACondition) throw EUsage(AText);
}

}  // namespace

const char* CliUsage() {
  return "usage: tessarin [--url URL] [--session-file FILE] [--json] COMMAND ...\n"
         "  grant  --object GUID [--object GUID ...] --type TYPE\n"
         "         (--user GUID | --group GUID | --organisation GUID | --public) --rights N\n"
         "  revoke --object GUID [--object GUID ...]\n"
         "         (--user GUID | --group GUID | --organisation GUID | --public) --rights N\n"
         "  revoke --object GUID [--object GUID ...] --all      every entry of the objects\n"
         "  check  --object GUID --trustee GUID --rights N       exit status 0 granted, 1 not\n"
         "  list   --object GUID\n"
         "Rights: read 1, update 2, create 4, delete 8 (add them). The session comes from the\n"
         "environment variable TESSARIN_SESSION or the first line of the session file\n"
         "(--session-file or TESSARIN_SESSION_FILE), never from an argument. The service's address:\n"
         "--url, else TESSARIN_URL, else http://127.0.0.1:8080/tessarin. --json prints the reply as is.\n"
         "Exit status: 0 done, 1 not granted (check), 2 usage, 3 the service refused, 4 unreachable.\n";
}

TCommandLine ParseCommandLine(const std::vector<std::string>& AArguments) {
  TCommandLine line;
  if (const char* url = std::getenv("TESSARIN_URL"); url && *url) line.Url = url;
  auto setTrustee = [&line](const std::string& AOption, const std::string& AGuid) {
    Require(line.TrusteeOption.empty(), "give one trustee only");
    line.TrusteeOption = AOption;
    line.Trustee = AGuid;
  };
  for (size_t i = 0; i < AArguments.size(); ++i) {
    const std::string& argument = AArguments[i];
    auto value = [&]() -> const std::string& {
      Require(i + 1 < AArguments.size(), argument + " needs a value");
      return AArguments[++i];
    };
    if (argument == "--help" || argument == "-h")
      line.Help = true;
    else if (argument == "--json")
      line.Json = true;
    else if (argument == "--all")
      line.All = true;
    else if (argument == "--public")
      setTrustee("public", "");
    else if (argument == "--session" || argument.rfind("--session=", 0) == 0)
      throw EUsage("the session is never an argument: set TESSARIN_SESSION or give --session-file FILE");
    else if (argument == "--url")
      line.Url = value();
    else if (argument == "--session-file")
      line.SessionFile = value();
    else if (argument == "--object") {
      line.Objects.push_back(value());
      Require(line.Objects.size() <= cMaxObjects, "at most 10000 objects in one call");
    } else if (argument == "--type")
      line.ObjectType = value();
    else if (argument == "--rights")
      line.Rights = ParseRights(value());
    else if (argument == "--user" || argument == "--group" || argument == "--organisation" || argument == "--trustee")
      setTrustee(argument.substr(2), value());
    else if (argument.rfind("--", 0) == 0)
      throw EUsage("unknown option " + argument);
    else {
      Require(line.Command.empty(), "one command only (got \"" + line.Command + "\" and \"" + argument + "\")");
      line.Command = argument;
    }
  }
  if (line.Help) return line;
  Require(line.Command == "grant" || line.Command == "revoke" || line.Command == "check" || line.Command == "list",
          line.Command.empty() ? "no command" : "unknown command \"" + line.Command + "\"");
  Require(!line.Objects.empty(), "--object is required");
  return line;
}

TRequest BuildRequest(const TCommandLine& ALine, const std::string& ASession) {
  TRequest request;
  json& body = request.Body;
  body["SessionID"] = ASession;
  if (ALine.Command == "list") {
    Require(ALine.Objects.size() == 1, "list takes one --object");
    request.Operation = "GetAccessList";
    body["ObjectGUID"] = ALine.Objects.front();
    return request;
  }
  if (ALine.Command == "check") {
    Require(ALine.Objects.size() == 1, "check takes one --object");
    Require(ALine.TrusteeOption == "trustee", "check needs --trustee GUID");
    Require(ALine.Rights.has_value(), "--rights is required");
    request.Operation = "CheckAccessRights";
    body["ObjectGUID"] = ALine.Objects.front();
    body["TrusteeGUID"] = ALine.Trustee;
    body["AccessRights"] = *ALine.Rights;
    return request;
  }
  body["Objects"] = ALine.Objects;
  if (ALine.Command == "revoke" && ALine.All) {
    Require(ALine.TrusteeOption.empty() && !ALine.Rights, "--all takes no trustee and no --rights");
    request.Operation = "RevokeAccess";
    return request;
  }
  const auto trustee = cTrustees.find(ALine.TrusteeOption);
  Require(trustee != cTrustees.end(), "give --user, --group, --organisation or --public");
  Require(ALine.Rights.has_value(), "--rights is required");
  if (ALine.Command == "grant") {
    Require(!ALine.ObjectType.empty(), "grant needs --type");
    request.Operation = "GrantAccessTo" + trustee->second.first;
    body["ObjectType"] = ALine.ObjectType;
  } else {
    request.Operation = "RevokeAccessFrom" + trustee->second.first;
  }
  if (!trustee->second.second.empty()) body[trustee->second.second] = ALine.Trustee;
  body["AccessRights"] = *ALine.Rights;
  return request;
}

std::string HumanText(const std::string& ACommand, const json& AReply) {
  if (ACommand == "grant") return "granted\n";
  if (ACommand == "revoke") return "revoked\n";
  if (ACommand == "check") return AReply.value("CheckResult", 0) ? "granted\n" : "not granted\n";
  const json records = AReply.contains("QueryResult") ? AReply["QueryResult"].value("Records", json::array()) : json::array();
  if (records.empty()) return "no entries\n";
  std::string text = "TRUSTEE        TRUSTEE GUID                             RIGHTS  OBJECT TYPE\n";
  for (const json& record : records) {
    const int type = record.value("TrusteeType", -1);
    const int64_t rights = record.value("AccessRights", int64_t{0});
    std::string line = TrusteeTypeName(type);
    line.resize(15, ' ');
    std::string guid = record.value("TrusteeGUID", std::string());
    guid.resize(std::max<size_t>(guid.size() + 1, 41), ' ');
    std::string number = std::to_string(rights);
    number.resize(8, ' ');
    text += line + guid + number + record.value("ObjectType", std::string()) + " (" + RightsText(rights) + ")\n";
  }
  return text;
}

std::string ValidSession(std::string AText) {
  const size_t first = AText.find_first_not_of(" \t");
  const size_t last = AText.find_last_not_of(" \t");
  AText = first == std::string::npos ? std::string() : AText.substr(first, last - first + 1);
  Require(!AText.empty(), "the session is empty");
  Require(AText.size() <= 256, "the session is longer than 256 characters");
  Require(std::all_of(AText.begin(), AText.end(), [](unsigned char AChar) { return AChar > 0x20 && AChar < 0x7F && AChar != '"'; }),
          "the session holds characters no session holds");
  return AText;
}
