// Feeds arbitrary bytes as the body of a JSON call through the whole request path (pipeline,
// JSON server, body parsing, parameter binding, reply text, error object). The first byte picks
// the operation: one with a parameter of every kind, the framework's DummyWebMethod, or an
// unknown name. Whatever the body, the answer must be one JSON object text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hosting/Exports.h"
#include "hosting/FakeExtensionControlBlock.h"
#include "hosting/SystemWebMethod.h"
#include "hosting/WebMethodServers.h"
#include "serialisation/RecordFields.h"
#include "serialisation/TypedLists.h"

enum TFuzzKind : uint8_t { fkOne, fkTwo, fkThree };

class TFuzzItem : public TRecord<TFuzzItem> {
 public:
  std::string Name;
  int32_t Count = 0;
  TBoolean Flag = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Name), TESSARIN_FIELD(Integer, Count), TESSARIN_FIELD(Boolean, Flag))
};
TESSARIN_DECLARE_LIST(TFuzzItem);

// Every parameter comes back as a result of the same kind.
class FuzzEcho : public TWebMethod<FuzzEcho> {
 public:
  using TWebMethod::TWebMethod;
  std::string SessionID, Text;
  int32_t Number = 0;
  TBoolean Flag = 0;
  TFuzzKind Kind = fkOne;
  TDateTime When = 0;
  _StringList Names;
  _TFuzzItemList Items;
  TFuzzItem Item;

  TESSARIN_WEB_HEADERS(TESSARIN_FIELD(String, SessionID))
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, Text), TESSARIN_FIELD(Integer, Number),
                          TESSARIN_FIELD(Boolean, Flag), TESSARIN_FIELD(Enum, Kind, "fkOne|fkTwo|fkThree"),
                          TESSARIN_FIELD(DateTime, When), TESSARIN_FIELD(EncodedArray, Names),
                          TESSARIN_FIELD(EncodedArray, Items), TESSARIN_FIELD(Object, Item))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(String, Text), TESSARIN_FIELD(Integer, Number), TESSARIN_FIELD(Boolean, Flag),
                       TESSARIN_FIELD(Enum, Kind, "fkOne|fkTwo|fkThree"), TESSARIN_FIELD(DateTime, When),
                       TESSARIN_FIELD(EncodedArray, Names), TESSARIN_FIELD(EncodedArray, Items),
                       TESSARIN_FIELD(Object, Item))
};

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterWebMethodServers();
  TWebMethodUnit("_FuzzWebMethods").Add<FuzzEcho>("FuzzEcho").Register();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  static const char* const operations[] = {"FuzzEcho", "dummywebmethod", "NoSuchOperation"};
  const std::string operation = operations[AData[0] % 3];
  const std::string body(reinterpret_cast<const char*>(AData + 1), ASize - 1);

  TFakeExtensionControlBlock host;
  host.SetMethod("POST");
  host.SetQueryString("cls=json&jsonmethod=" + operation);
  host.ServerVariables["URL"] = "/tessarin/acl";
  host.SetBody(body, static_cast<uint32_t>(body.size()));
  HttpExtensionProc(&host.ECB());

  const std::string& reply = host.Written;
  if (host.StatusLineText != "200 OK" || reply.empty() || reply.front() != '{') std::abort();
  const bool failed = host.HeaderText.find("ErrorCode: ") != std::string::npos;
  if (failed != (reply.rfind("{\"__jsonerror__\":\"", 0) == 0)) std::abort();
  if (failed ? reply.substr(reply.size() - 2) != "}\r" : reply.back() != '}') std::abort();
  return 0;
}
