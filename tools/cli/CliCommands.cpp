#include "CliCommands.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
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
         "Exit status: 0 done, 1 not granted (check), 2 usage, 3 the service refused, 4 unreachable,\n"
         "5 the service's reply is malformed. Text from the service is printed with control\n"
         "characters escaped (\\xHH, \\uHHHH; a backslash as \\\\).\n";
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

std::string TerminalText(std::string_view AText) {
  static const char* const cHex = "0123456789ABCDEF";
  std::string text;
  text.reserve(AText.size());
  auto escapeByte = [&text](unsigned char AByte) {
    text += "\\x";
    text += cHex[AByte >> 4];
    text += cHex[AByte & 15];
  };
  size_t i = 0;
  while (i < AText.size()) {
    const auto byte = static_cast<unsigned char>(AText[i]);
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F)
        escapeByte(byte);
      else if (byte == '\\')
        text += "\\\\";
      else
        text += static_cast<char>(byte);
      ++i;
      continue;
    }
    // A UTF-8 sequence: its length, the code point, and whether it is well-formed (shortest form,
    // no surrogates, at most U+10FFFF).
    const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
    uint32_t point = length == 4 ? byte & 0x07 : length == 3 ? byte & 0x0F : byte & 0x1F;
    bool valid = length != 0 && byte <= 0xF4 && i + length <= AText.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(AText[i + k]);
      valid = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3F);
    }
    valid = valid && point >= (length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u) && point <= 0x10FFFF &&
            (point < 0xD800 || point > 0xDFFF);
    if (!valid) {
      escapeByte(byte);
      ++i;
      continue;
    }
    const bool control = point < 0xA0 || point == 0x061C || point == 0x200E || point == 0x200F ||
                         (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
    if (control) {
      text += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) text += cHex[(point >> shift) & 15];
    } else {
      text.append(AText.substr(i, length));
    }
    i += length;
  }
  return text;
}

std::optional<std::string> ServiceErrorText(const json& AReply) {
  const auto error = AReply.find("__jsonerror__");
  if (error == AReply.end()) return std::nullopt;
  if (!error->is_string()) throw EMalformedReply("__jsonerror__ is no string");
  std::string code = "-1";
  if (const auto found = AReply.find("__errorcode__"); found != AReply.end()) {
    if (found->is_string())
      code = found->get<std::string>();
    else if (found->is_number_integer())
      code = found->dump();
    else
      throw EMalformedReply("__errorcode__ is neither a string nor an integer");
  }
  return TerminalText(error->get<std::string>()) + " (code " + TerminalText(code) + ")";
}

namespace {
// A member that must be an integer (JSON true/false and fractions are none) within the bounds.
int64_t IntegerMember(const json& AObject, const char* AName, int64_t AMin, int64_t AMax, const std::string& AWhere) {
  const auto found = AObject.find(AName);
  if (found == AObject.end()) throw EMalformedReply(AWhere + AName + " is missing");
  if (!found->is_number_integer()) throw EMalformedReply(AWhere + AName + " is no integer");
  if (found->is_number_unsigned() ? found->get<uint64_t>() > static_cast<uint64_t>(AMax)
                                  : found->get<int64_t>() < AMin || found->get<int64_t>() > AMax)
    throw EMalformedReply(AWhere + AName + " is out of range");
  return found->get<int64_t>();
}
void StringMember(const json& AObject, const char* AName, const std::string& AWhere) {
  const auto found = AObject.find(AName);
  if (found != AObject.end() && !found->is_string()) throw EMalformedReply(AWhere + AName + " is no string");
}
}  // namespace

void CheckReply(const std::string& ACommand, const json& AReply) {
  if (!AReply.is_object()) throw EMalformedReply("the reply is no JSON object");
  if (ACommand == "check") {
    IntegerMember(AReply, "CheckResult", 0, 1, "");
    return;
  }
  if (ACommand != "list") return;
  const auto result = AReply.find("QueryResult");
  if (result == AReply.end()) return;
  if (!result->is_object()) throw EMalformedReply("QueryResult is no object");
  const auto records = result->find("Records");
  if (records == result->end()) return;
  if (!records->is_array()) throw EMalformedReply("QueryResult.Records is no array");
  for (size_t i = 0; i < records->size(); ++i) {
    const json& record = (*records)[i];
    const std::string where = "QueryResult.Records[" + std::to_string(i) + "].";
    if (!record.is_object()) throw EMalformedReply("QueryResult.Records[" + std::to_string(i) + "] is no object");
    IntegerMember(record, "TrusteeType", INT32_MIN, INT32_MAX, where);
    IntegerMember(record, "AccessRights", 0, 0xFFFFFFFFLL, where);
    StringMember(record, "TrusteeGUID", where);
    StringMember(record, "ObjectType", where);
  }
}

std::string HumanText(const std::string& ACommand, const json& AReply) {
  if (ACommand == "grant") return "granted\n";
  if (ACommand == "revoke") return "revoked\n";
  if (ACommand == "check") return AReply.at("CheckResult").get<int64_t>() == 1 ? "granted\n" : "not granted\n";
  const json records = AReply.contains("QueryResult") ? AReply["QueryResult"].value("Records", json::array()) : json::array();
  if (records.empty()) return "no entries\n";
  std::string text = "TRUSTEE        TRUSTEE GUID                             RIGHTS  OBJECT TYPE\n";
  for (const json& record : records) {
    const int type = static_cast<int>(record.at("TrusteeType").get<int64_t>());
    const int64_t rights = record.value("AccessRights", int64_t{0});
    std::string line = TrusteeTypeName(type);
    line.resize(15, ' ');
    std::string guid = TerminalText(record.value("TrusteeGUID", std::string()));
    guid.resize(std::max<size_t>(guid.size() + 1, 41), ' ');
    std::string number = std::to_string(rights);
    number.resize(8, ' ');
    text += line + guid + number + TerminalText(record.value("ObjectType", std::string())) + " (" + RightsText(rights) + ")\n";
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
