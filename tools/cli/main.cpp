// tessarin: the operators' command-line client of the service's JSON operations.
//
//   tessarin [--url URL] [--session-file FILE] [--json] COMMAND ...
//     grant  --object GUID... --type TYPE (--user|--group|--organisation GUID | --public) --rights N
//     revoke --object GUID... (--user|--group|--organisation GUID | --public) --rights N
//     revoke --object GUID... --all
//     check  --object GUID --trustee GUID --rights N
//     list   --object GUID
//
// The session comes from the environment variable TESSARIN_SESSION or from a file
// (--session-file, or TESSARIN_SESSION_FILE), never from an argument: arguments are visible to
// every user of the machine. Exit status: 0 done (check: granted), 1 check: not granted,
// 2 usage, 3 the service answered an error, 4 the service could not be reached, 5 the service's
// reply is malformed (a member missing or of the wrong type). Text from the service is printed
// with control characters escaped.
#include <curl/curl.h>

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
  json parsed = json::parse(reply, nullptr, false);
  if (status != 200 || parsed.is_discarded() || !parsed.is_object())
    throw EUnreachable("the service answered HTTP " + std::to_string(status) + " without a JSON object");
  if (const std::optional<std::string> error = ServiceErrorText(parsed)) throw EServiceError(*error);
  return parsed;
}

// The session: TESSARIN_SESSION, else the first line of the session file.
std::string Session(const std::string& AFile) {
  if (const char* value = std::getenv("TESSARIN_SESSION"); value && *value) return ValidSession(value);
  std::string file = AFile;
  if (file.empty())
    if (const char* value = std::getenv("TESSARIN_SESSION_FILE")) file = value;
  if (file.empty()) throw EUsage("no session: set TESSARIN_SESSION or give --session-file FILE");
  std::ifstream in(file);
  if (!in) throw EUsage("cannot read the session file " + file);
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return ValidSession(text.substr(0, text.find_first_of("\r\n")));
}

int Run(int AArgc, char** AArgv) {
  const TCommandLine line = ParseCommandLine(std::vector<std::string>(AArgv + 1, AArgv + AArgc));
  if (line.Help) {
    std::cout << CliUsage();
    return 0;
  }
  const TRequest request = BuildRequest(line, Session(line.SessionFile));
  const json reply = Call(line.Url, request.Operation, request.Body);
  CheckReply(line.Command, reply);
  // --json: every character outside ASCII as a \u escape, so no stored text reaches the terminal
  // as it is (JSON escapes the control characters).
  std::cout << (line.Json ? reply.dump(2, ' ', true, json::error_handler_t::replace) + "\n"
                          : HumanText(line.Command, reply));
  if (line.Command == "check") return reply.at("CheckResult").get<int64_t>() == 1 ? 0 : 1;
  return 0;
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
    status = 2;
  } catch (const EServiceError& E) {
    std::cerr << "tessarin: the service refused: " << E.what() << "\n";  // escaped when built
    status = 3;
  } catch (const EMalformedReply& E) {
    std::cerr << "tessarin: the service's reply is malformed: " << E.what() << "\n";
    status = 5;
  } catch (const nlohmann::json::exception& E) {
    std::cerr << "tessarin: the service's reply is malformed: " << TerminalText(E.what()) << "\n";
    status = 5;
  } catch (const std::exception& E) {
    std::cerr << "tessarin: " << TerminalText(E.what()) << "\n";
    status = 4;
  }
  curl_global_cleanup();
  return status;
}
