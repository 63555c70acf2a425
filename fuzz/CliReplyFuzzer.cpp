// Feeds arbitrary bytes to the command-line client as a service's reply: the reply is read the
// way the client reads it (one JSON object, or the error object of a refused call) and shown in
// both of the client's forms, the human-readable text of the command and the "--json" dump. The
// first byte picks the command. Whatever the reply, reading it must end in text or in an
// exception the client reports (std::exception); never in a crash or a read outside the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "CliCommands.h"

namespace {

using json = nlohmann::ordered_json;

// The client's reading of a reply body (its HTTP status aside): a JSON object, whose
// "__jsonerror__" member is a refusal.
void ReadReply(const std::string& ACommand, const std::string& AText) {
  const json parsed = ParseReplyText(AText);
  if (parsed.is_discarded() || !parsed.is_object()) return;  // "without a JSON object"
  if (parsed.contains("__jsonerror__")) {
    const std::string message = parsed["__jsonerror__"].get<std::string>() + " (code " +
                                parsed.value("__errorcode__", std::string("-1")) + ")";
    if (message.empty()) std::abort();
    return;
  }
  const std::string text = HumanText(ACommand, parsed);
  if (text.empty() || text.back() != '\n') std::abort();
  const std::string dumped = parsed.dump(2);  // "--json"
  if (dumped.empty() || dumped.front() != '{') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  static const char* const commands[] = {"grant", "revoke", "check", "list"};
  const std::string command = commands[AData[0] % 4];
  const std::string reply(reinterpret_cast<const char*>(AData + 1), ASize - 1);
  try {
    ReadReply(command, reply);
  } catch (const std::exception&) {
    // reported by the client ("tessarin: ..."), which is a finding of its own when the reply was
    // well formed; what this target looks for is memory faults and crashes
  }
  return 0;
}
