/*
 * Turns the tessarin command line into JSON requests for the access-control service, then checks
 * and prints the replies. ParseCommandLine gathers the options into a TCommandLine and checks only
 * what every command shares. BuildRequest then checks each command's own options and picks the
 * operation and body, while LoginRequest builds the sign-in call apart. A reply passes through
 * ParseReplyText with its nesting bound, then ServiceErrorText and ServiceErrorStatus for the
 * service's error members. CheckReply vets the members HumanText reads before HumanText formats
 * them. Usage faults raise EUsage, bad replies EMalformedReply, and text from the service reaches
 * the terminal only through TerminalText.
 */
#include "CliCommands.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <map>

namespace {

using json = nlohmann::ordered_json;

// Caps both --object and --entry counts in one call.
constexpr size_t cMaxObjects = 10000;
// The trustee GUID of the public's entries (as the service's grant to the public writes it).
constexpr const char* cPublicTrustee = "044927FF-D489-11E1-A429-385E32E0CE67";

// Maps each trustee option to its grant/revoke operation suffix and its body member; the public's
// member is empty, so no GUID is sent for it.
const std::map<std::string, std::pair<std::string, std::string>, std::less<>> cTrustees = {
    // option -> (grant/revoke operation suffix, GUID member)
    {"user", {"User", "UserGUID"}},
    {"group", {"Group", "GroupGUID"}},
    {"organisation", {"Organization", "OrganisationGUID"}},
    {"public", {"Public", ""}},
};

// The index is the reply's TrusteeType; TrusteeTypeOf uses the same numbers 0 to 3, and any number
// outside 0 to 5 prints as unknown.
const char* TrusteeTypeName(int AType) {
  static const char* const names[] = {"public", "user", "group", "organisation", "owner", "collaborator"};
  return AType >= 0 && AType < 6 ? names[AType] : "unknown";
}

int64_t ParseRights(const std::string& AText) {
  int64_t value = -1;
  // from_chars accepts no leading space or plus sign, and it fails on int64 overflow.
  const auto [end, error] = std::from_chars(AText.data(), AText.data() + AText.size(), value);
  // Every byte must be consumed and the value must fit 32 unsigned bits: "12x" fails the end test,
  // and "-5" parses but fails the sign test.
  if (error != std::errc() || end != AText.data() + AText.size() || value < 0 || value > 0xFFFFFFFFLL)
    throw EUsage("--rights: expected a number from 0 to 4294967295, got \"" + AText + "\"");
  return value;
}

std::string RightsText(int64_t ARights) {
  static const char* const names[] = {"read", "update", "create", "delete"};
  std::string text;
  // Bits 0 to 3 are named, and any higher bit adds one "other": 5 gives "read,create", 21 gives
  // "read,create,other", and 0 gives "none".
  for (int bit = 0; bit < 4; ++bit)
    if (ARights & (int64_t{1} << bit)) text += (text.empty() ? "" : ",") + std::string(names[bit]);
  if (ARights >> 4) text += (text.empty() ? "" : ",") + std::string("other");
  return text.empty() ? "none" : text;
}

void Require(bool ACondition, const std::string& AText) {
  if (!ACondition) throw EUsage(AText);
}

// --entry KIND:GUID:RIGHTS, or public:RIGHTS.
TCommandLine::TEntry ParseEntry(const std::string& AText) {
  TCommandLine::TEntry entry;
  // The first colon ends the kind and the last one starts the rights, so "user:ABC:3" gives
  // Trustee "ABC" and Rights 3, and a GUID holding colons keeps them.
  const size_t first = AText.find(':');
  const size_t last = AText.rfind(':');
  Require(first != std::string::npos, "--entry: expected KIND:GUID:RIGHTS or public:RIGHTS, got \"" + AText + "\"");
  entry.TrusteeOption = AText.substr(0, first);
  if (entry.TrusteeOption == "public") {
    // "public:1" has one colon, so first equals last; "public:X:1" is refused.
    Require(first == last, "--entry: public takes no GUID (public:RIGHTS)");
  } else {
    Require(entry.TrusteeOption == "user" || entry.TrusteeOption == "group" || entry.TrusteeOption == "organisation",
            "--entry: the kind is user, group, organisation or public, got \"" + entry.TrusteeOption + "\"");
    // Refuses an empty GUID ("user::3") and an entry without one ("user:3", where first equals
    // last).
    Require(last > first + 1, "--entry: expected KIND:GUID:RIGHTS, got \"" + AText + "\"");
    entry.Trustee = AText.substr(first + 1, last - first - 1);
  }
  entry.Rights = ParseRights(AText.substr(last + 1));
  return entry;
}

// The trustee type numbers of the service (TrusteeType).
int TrusteeTypeOf(const std::string& AOption) {
  // Any other option maps to 3; ParseEntry has already limited the kinds to these four.
  return AOption == "public" ? 0 : AOption == "user" ? 1 : AOption == "group" ? 2 : 3;
}

}  // namespace

const char* CliUsage() {
  return "usage: tessarin [--url URL] [--session-file FILE] [--json] COMMAND ...\n"
         "  login  NAME [--password-stdin]    sign in; the password is asked on the terminal (not\n"
         "         echoed) or read from the first line of standard input, never an argument; the\n"
         "         session is stored in the session file (created with mode 0600)\n"
         "  logout                            end the stored session and remove the session file\n"
         "  grant  --object GUID [--object GUID ...] --type TYPE\n"
         "         (--user GUID | --group GUID | --organisation GUID | --public) --rights N\n"
         "  revoke --object GUID [--object GUID ...]\n"
         "         (--user GUID | --group GUID | --organisation GUID | --public) --rights N\n"
         "  revoke --object GUID [--object GUID ...] --all      every entry of the objects\n"
         "  set    --object GUID [--object GUID ...] --type TYPE --entry KIND:GUID:N [--entry ...]\n"
         "         replaces every entry of the objects by the given ones (KIND user, group,\n"
         "         organisation; public:N for the public)\n"
         "  copy   --from GUID --object GUID [--object GUID ...] --type TYPE\n"
         "         replaces the objects' entries by a copy of the entries of the --from object\n"
         "  check-session --object GUID --rights N [--for-session-file FILE]\n"
         "         what the service's callers ask: is the right held by the user of the session (your\n"
         "         own, or the one in FILE) through any of its entries: the user's, its groups',\n"
         "         its organisation's or the public's. Exit status 0 granted, 1 not\n"
         "  check  --object GUID --trustee GUID --rights N\n"
         "         reads that trustee's OWN entry only: rights the trustee holds through the\n"
         "         public, a group or an organisation are not counted (use check-session).\n"
         "         Exit status 0 granted, 1 not\n"
         "  list   --object GUID                  every entry of the object\n"
         "  who    --object GUID [--rights N]     who holds which rights on the object: the entries,\n"
         "         with --rights those holding any of the bits (groups are not expanded)\n"
         "Rights: read 1, update 2, create 4, delete 8 (add them). A check with several bits in\n"
         "--rights is granted when ANY ONE of the bits is held (the service's rule), not all.\n"
         "The session comes from the environment variable TESSARIN_SESSION or the first line of the\n"
         "session file (--session-file, else TESSARIN_SESSION_FILE, else\n"
         "$XDG_CONFIG_HOME/tessarin/session or ~/.config/tessarin/session), never from an argument.\n"
         "The service's address: --url, else TESSARIN_URL, else http://127.0.0.1:8080/tessarin.\n"
         "--json prints the reply as is.\n"
         "Exit status: 0 done (check: granted), 1 not granted, 2 usage, 3 the service refused the\n"
         "call (session, rights, input), 4 the service could not be reached, 5 the service's reply is\n"
         "malformed, 6 the service failed (its database, a failed change), 7 the service could not\n"
         "reach its identity service. Text from the service is printed with control characters\n"
         "escaped (\\xHH, \\uHHHH; a backslash as \\\\).\n";
}

TCommandLine ParseCommandLine(const std::vector<std::string>& AArguments) {
  TCommandLine line;
  // Read before the loop so that a later --url overrides it.
  if (const char* url = std::getenv("TESSARIN_URL"); url && *url) line.Url = url;
  auto setTrustee = [&line](const std::string& AOption, const std::string& AGuid) {
    // One trustee per call: "--user A --public" is refused.
    Require(line.TrusteeOption.empty(), "give one trustee only");
    line.TrusteeOption = AOption;
    line.Trustee = AGuid;
  };
  for (size_t i = 0; i < AArguments.size(); ++i) {
    const std::string& argument = AArguments[i];
    // Advances i past the value, so the loop never reads it as an argument of its own.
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
    else if (argument == "--password-stdin")
      line.PasswordStdin = true;
    else if (argument == "--password" || argument.rfind("--password=", 0) == 0)
      throw EUsage("the password is never an argument: type it when asked, or give --password-stdin");
    else if (argument == "--from")
      line.ParentObject = value();
    else if (argument == "--for-session-file")
      line.CheckedSessionFile = value();
    else if (argument == "--entry") {
      // The limit is tested after each push, so the 10001st entry is refused.
      line.Entries.push_back(ParseEntry(value()));
      Require(line.Entries.size() <= cMaxObjects, "at most 10000 entries in one call");
    }
    else if (argument == "--public")
      setTrustee("public", "");
    else if (argument == "--session" || argument.rfind("--session=", 0) == 0)
      throw EUsage("the session is never an argument: set TESSARIN_SESSION or give --session-file FILE");
    else if (argument == "--url")
      line.Url = value();
    else if (argument == "--session-file")
      line.SessionFile = value();
    else if (argument == "--object") {
      // As with entries, the 10001st object is refused.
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
    else if (line.Command == "login" && line.UserName.empty())
      line.UserName = argument;
    else {
      Require(line.Command.empty(), "one command only (got \"" + line.Command + "\" and \"" + argument + "\")");
      line.Command = argument;
    }
  }
  // Help skips every later check, so "--help" alone works without a command.
  if (line.Help) return line;
  static const char* const commands[] = {"grant", "revoke", "check", "check-session", "list", "who",
                                         "set",   "copy",   "login", "logout"};
  Require(std::find(std::begin(commands), std::end(commands), line.Command) != std::end(commands),
          line.Command.empty() ? "no command" : "unknown command \"" + line.Command + "\"");
  if (line.Command == "login") {
    Require(!line.UserName.empty(), "login needs the user name: tessarin login NAME");
    return line;
  }
  // Login has returned above, so these are refused for every other command.
  Require(line.UserName.empty() && !line.PasswordStdin, "--password-stdin and a user name are for login only");
  if (line.Command == "logout") {
    Require(line.Objects.empty(), "logout takes no --object");
    return line;
  }
  // Every remaining command needs at least one object; per-command counts are checked in
  // BuildRequest.
  Require(!line.Objects.empty(), "--object is required");
  return line;
}

TRequest LoginRequest(const std::string& AUserName, const std::string& APassword) {
  TRequest request;
  request.Operation = "ISLogin";
  request.Body["Username"] = AUserName;
  request.Body["Password"] = APassword;
  request.Body["PasswordEncoded"] = false;
  return request;
}

TRequest BuildRequest(const TCommandLine& ALine, const std::string& ASession, const std::string& ACheckedSession) {
  TRequest request;
  json& body = request.Body;
  body["SessionID"] = ASession;
  Require(ALine.Command != "login", "login is built by LoginRequest");
  if (ALine.Command == "logout") {
    request.Operation = "ISLogout";
    return request;
  }
  // Options that belong to one command are refused on every other command before the operation is
  // chosen.
  Require(ALine.Command == "set" || ALine.Entries.empty(), "--entry is for set only");
  Require(ALine.Command == "copy" || ALine.ParentObject.empty(), "--from is for copy only");
  Require(ALine.Command == "check-session" || ALine.CheckedSessionFile.empty(),
          "--for-session-file is for check-session only");
  if (ALine.Command == "list" || ALine.Command == "who") {
    Require(ALine.Objects.size() == 1, ALine.Command + " takes one --object");
    Require(ALine.TrusteeOption.empty(), ALine.Command + " takes no trustee");
    // Rights is optional, so list refuses any --rights, even 0; who keeps it for HumanText's
    // filter.
    Require(ALine.Command == "who" || !ALine.Rights, "list takes no --rights (who --rights N filters)");
    request.Operation = "GetAccessList";
    body["ObjectGUID"] = ALine.Objects.front();
    return request;
  }
  if (ALine.Command == "check-session") {
    Require(ALine.Objects.size() == 1, "check-session takes one --object");
    Require(ALine.TrusteeOption.empty(), "check-session takes no trustee: it checks a session's user");
    Require(ALine.Rights.has_value(), "--rights is required");
    request.Operation = "CheckSessionRights";
    body["ObjectGUID"] = ALine.Objects.front();
    // Without --for-session-file the checked session is empty, so the caller's own session is
    // checked.
    body["SessionGUID"] = ACheckedSession.empty() ? ASession : ACheckedSession;
    body["AccessRights"] = *ALine.Rights;
    return request;
  }
  if (ALine.Command == "set" || ALine.Command == "copy") {
    Require(!ALine.ObjectType.empty(), ALine.Command + " needs --type");
    // set and copy replace all entries, so a lone trustee, --rights or --all has no meaning for
    // them.
    Require(ALine.TrusteeOption.empty() && !ALine.Rights && !ALine.All,
            ALine.Command == "set" ? "set takes its entries as --entry KIND:GUID:N" : "copy takes --from and --object only");
    json objects = json::array();
    for (const std::string& object : ALine.Objects)
      objects.push_back(json{{"ObjectGUID", object}, {"ObjectType", ALine.ObjectType}});
    if (ALine.Command == "set") {
      Require(!ALine.Entries.empty(), "set needs at least one --entry (revoke --all removes every entry)");
      json rights = json::array();
      for (const TCommandLine::TEntry& entry : ALine.Entries)
        rights.push_back(json{{"TrusteeType", TrusteeTypeOf(entry.TrusteeOption)},
                              {"TrusteeGUID", entry.TrusteeOption == "public" ? cPublicTrustee : entry.Trustee},
                              {"AccessRights", entry.Rights}});
      request.Operation = "SetAccessRights";
      body["Rights"] = rights;
      body["Objects"] = objects;
    } else {
      Require(!ALine.ParentObject.empty(), "copy needs --from GUID");
      request.Operation = "AssignAccessRights";
      body["ParentGUID"] = ALine.ParentObject;
      body["Objects"] = objects;
      body["AssignMode"] = 0;
    }
    return request;
  }
  if (ALine.Command == "check") {
    Require(ALine.Objects.size() == 1, "check takes one --object");
    // --trustee is stored by setTrustee under the option name "trustee", and only check accepts
    // it.
    Require(ALine.TrusteeOption == "trustee", "check needs --trustee GUID");
    Require(ALine.Rights.has_value(), "--rights is required");
    request.Operation = "CheckAccessRights";
    body["ObjectGUID"] = ALine.Objects.front();
    body["TrusteeGUID"] = ALine.Trustee;
    body["AccessRights"] = *ALine.Rights;
    return request;
  }
  // Only grant and revoke reach this point, since ParseCommandLine limited the commands.
  body["Objects"] = ALine.Objects;
  if (ALine.Command == "revoke" && ALine.All) {
    Require(ALine.TrusteeOption.empty() && !ALine.Rights, "--all takes no trustee and no --rights");
    request.Operation = "RevokeAccess";
    return request;
  }
  // cTrustees has no "trustee" key, so --trustee is refused here for grant and revoke.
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
  // "grant --group G --rights 1" yields GrantAccessToGroup with GroupGUID G; public sends no GUID
  // member.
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
    // ASCII: C0 controls and DEL become \xHH, and a backslash is doubled, so an escape in the
    // output never reads like text from the service.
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
    // Takes the payload bits of the lead byte; for a stray continuation byte (0x80 to 0xBF) the
    // length is 0 and the sequence is already invalid.
    uint32_t point = length == 4 ? byte & 0x07 : length == 3 ? byte & 0x0F : byte & 0x1F;
    // A lead byte above 0xF4 can only encode points beyond U+10FFFF, and a sequence cut off by the
    // end of the text is invalid.
    bool valid = length != 0 && byte <= 0xF4 && i + length <= AText.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(AText[i + k]);
      valid = (next & 0xC0) == 0x80;
      point = (point << 6) | (next & 0x3F);
    }
    // Rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form must reach, so it
    // fails.
    valid = valid && point >= (length == 2 ? 0x80u : length == 3 ? 0x800u : 0x10000u) && point <= 0x10FFFF &&
            (point < 0xD800 || point > 0xDFFF);
    // Only the lead byte is escaped; the following bytes are examined again on their own, so E2 28
    // prints as "\xE2(".
    if (!valid) {
      escapeByte(byte);
      ++i;
      continue;
    }
    const bool control = point < 0xA0 || point == 0x061C || point == 0x200E || point == 0x200F ||
                         (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
    if (control) {
      text += "\\u";
      // Four hex digits suffice because every point in this set is below 0x10000.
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
  // A present but non-string error is a bad reply, not a service error.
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
  // {"__jsonerror__":"denied","__errorcode__":101} gives "denied (code 101)"; without a code it
  // reads "(code -1)".
  return TerminalText(error->get<std::string>()) + " (code " + TerminalText(code) + ")";
}

namespace {
// A member that must be an integer (JSON true/false and fractions are none) within the bounds.
int64_t IntegerMember(const json& AObject, const char* AName, int64_t AMin, int64_t AMax, const std::string& AWhere) {
  const auto found = AObject.find(AName);
  if (found == AObject.end()) throw EMalformedReply(AWhere + AName + " is missing");
  if (!found->is_number_integer()) throw EMalformedReply(AWhere + AName + " is no integer");
  // The parser stores non-negative numbers as unsigned, so only the upper bound is tested for
  // them, which fits because every call here passes a lower bound of at most zero. Testing the
  // unsigned case first also keeps values above INT64_MAX from wrapping.
  if (found->is_number_unsigned() ? found->get<uint64_t>() > static_cast<uint64_t>(AMax)
                                  : found->get<int64_t>() < AMin || found->get<int64_t>() > AMax)
    throw EMalformedReply(AWhere + AName + " is out of range");
  // The range check above makes this conversion exact.
  return found->get<int64_t>();
}
// An absent member passes, because HumanText reads these members with a default.
void StringMember(const json& AObject, const char* AName, const std::string& AWhere) {
  const auto found = AObject.find(AName);
  if (found != AObject.end() && !found->is_string()) throw EMalformedReply(AWhere + AName + " is no string");
}
}  // namespace

int ServiceErrorStatus(const json& AReply) {
  const std::string message = AReply.value("__jsonerror__", std::string());
  std::string code = "-1";
  // A non-string code is compared by its JSON text: 101 becomes "101".
  if (const auto found = AReply.find("__errorcode__"); found != AReply.end())
    code = found->is_string() ? found->get<std::string>() : found->dump();
  auto startsWith = [&message](std::string_view AStart) { return message.rfind(AStart, 0) == 0; };
  // Within code 0, the exit status is chosen by the message text.
  if (code == "0") {
    // The identity exchange's own failures: no connection (or a time-out), or a reply that is no
    // usable answer.
    if ((startsWith("SOAP error in ") || startsWith("Failed to get session: SOAP error in ")) &&
        (message.find(" : unable to connect to server ") != std::string::npos ||
         message.find(" : the identity service's reply is malformed") != std::string::npos))
      return cExitIdentityFailed;
    if (startsWith("Current user is not allowed to call ")) return cExitRefused;
    return cExitServiceError;
  }
  if (code == "-1") {
    // -1 is also the code of errors without one of their own: the database the service cannot
    // reach, a forwarding target that failed.
    if (startsWith("Error connecting to database") || startsWith("SOAP: Error (") || startsWith("JSON: Error ("))
      return cExitServiceError;
    return cExitRefused;
  }
  // Both codes map to refusal.
  if (code == "101" || code == "103") return cExitRefused;
  return cExitServiceError;  // 301 and any code this client does not know
}

nlohmann::ordered_json ParseReplyText(const std::string& AText) {
  bool tooDeep = false;
  // A false return only drops the value and the parse goes on, so the flag is needed to tell the
  // caller. Once it is set, every later value is dropped too.
  const auto bound = [&tooDeep](int ADepth, nlohmann::ordered_json::parse_event_t, nlohmann::ordered_json&) {
    if (ADepth > cMaxReplyDepth) tooDeep = true;
    return !tooDeep;
  };
  // With exceptions off, text that is no JSON yields a discarded value instead of throwing.
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(AText, bound, false);
  if (tooDeep) throw EMalformedReply("the reply nests deeper than " + std::to_string(cMaxReplyDepth) + " levels");
  return parsed;
}

std::string SessionOfLogin(const json& AReply) {
  if (!AReply.is_object()) throw EMalformedReply("the reply is no JSON object");
  const auto account = AReply.find("UserAccount");
  if (account == AReply.end() || !account->is_object()) throw EMalformedReply("UserAccount is missing or no object");
  const auto session = account->find("SessionID");
  if (session == account->end() || !session->is_string()) throw EMalformedReply("UserAccount.SessionID is missing or no string");
  try {
    // A bad session from the service is a bad reply rather than a usage error, so the EUsage from
    // ValidSession is turned into EMalformedReply.
    return ValidSession(session->get<std::string>());
  } catch (const EUsage&) {
    throw EMalformedReply("UserAccount.SessionID is no session identifier");
  }
}

std::string DefaultSessionFile() {
  // XDG_CONFIG_HOME counts only when it is an absolute path; the empty string returned below means
  // neither variable gave a folder.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return std::string(config) + "/tessarin/session";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config/tessarin/session";
  return {};
}

// Checks exactly the members HumanText reads with at() and get, so that formatting never meets a
// missing member or a wrong type.
void CheckReply(const std::string& ACommand, const json& AReply) {
  if (!AReply.is_object()) throw EMalformedReply("the reply is no JSON object");
  if (ACommand == "check" || ACommand == "check-session") {
    IntegerMember(AReply, "CheckResult", 0, 1, "");
    return;
  }
  // The replies of other commands are read no further than this object test.
  if (ACommand != "list" && ACommand != "who") return;
  const auto result = AReply.find("QueryResult");
  // A missing QueryResult or Records passes; HumanText then prints "no entries".
  if (result == AReply.end()) return;
  if (!result->is_object()) throw EMalformedReply("QueryResult is no object");
  const auto records = result->find("Records");
  if (records == result->end()) return;
  if (!records->is_array()) throw EMalformedReply("QueryResult.Records is no array");
  for (size_t i = 0; i < records->size(); ++i) {
    const json& record = (*records)[i];
    const std::string where = "QueryResult.Records[" + std::to_string(i) + "].";
    if (!record.is_object()) throw EMalformedReply("QueryResult.Records[" + std::to_string(i) + "] is no object");
    // TrusteeType must fit an int because HumanText casts it to int; AccessRights must fit 32
    // unsigned bits, as --rights does.
    IntegerMember(record, "TrusteeType", INT32_MIN, INT32_MAX, where);
    IntegerMember(record, "AccessRights", 0, 0xFFFFFFFFLL, where);
    StringMember(record, "TrusteeGUID", where);
    StringMember(record, "ObjectType", where);
  }
}

std::string HumanText(const std::string& ACommand, const json& AReply, std::optional<int64_t> ARights) {
  if (ACommand == "grant") return "granted\n";
  if (ACommand == "revoke") return "revoked\n";
  if (ACommand == "set") return "set\n";
  if (ACommand == "copy") return "copied\n";
  if (ACommand == "logout") return "logged out\n";
  // at() relies on CheckReply having confirmed that CheckResult is an integer.
  if (ACommand == "check")
    return AReply.at("CheckResult").get<int64_t>() == 1
               ? "granted by the trustee's own entry\n"
               : "not granted by the trustee's own entry (the public's, groups' and organisations' entries are "
                 "not read: check-session counts them)\n";
  if (ACommand == "check-session") return AReply.at("CheckResult").get<int64_t>() == 1 ? "granted\n" : "not granted\n";
  json records = AReply.contains("QueryResult") ? AReply["QueryResult"].value("Records", json::array()) : json::array();
  if (ACommand == "who" && ARights) {
    json holding = json::array();
    for (const json& record : records)
      if (record.at("AccessRights").get<int64_t>() & *ARights) holding.push_back(record);
    records = std::move(holding);
  }
  if (records.empty()) return ACommand == "who" && ARights ? "nobody holds any of these rights\n" : "no entries\n";
  std::string text = "TRUSTEE        TRUSTEE GUID                             RIGHTS  OBJECT TYPE\n";
  for (const json& record : records) {
    const int type = static_cast<int>(record.at("TrusteeType").get<int64_t>());
    const int64_t rights = record.value("AccessRights", int64_t{0});
    std::string line = TrusteeTypeName(type);
    // Pads the trustee name to 15 columns; the longest name is 12 characters, so none is cut.
    line.resize(15, ' ');
    std::string guid = TerminalText(record.value("TrusteeGUID", std::string()));
    // The GUID column is at least 41 wide, and a longer GUID still gets one space after it.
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
  // Trims spaces and tabs at both ends: "  abc\t" becomes "abc", and a blank line becomes empty
  // and is refused below.
  AText = first == std::string::npos ? std::string() : AText.substr(first, last - first + 1);
  Require(!AText.empty(), "the session is empty");
  Require(AText.size() <= 256, "the session is longer than 256 characters");
  // Only printable ASCII passes, without the space and the double quote.
  Require(std::all_of(AText.begin(), AText.end(), [](unsigned char AChar) { return AChar > 0x20 && AChar < 0x7F && AChar != '"'; }),
          "the session holds characters no session holds");
  return AText;
}
