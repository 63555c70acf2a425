// Feeds arbitrary bytes as the body of a JSON call through the whole request path (pipeline,
// JSON server, body parsing, parameter binding, reply text, error object). The first byte picks
// the operation: one with a parameter of every kind, the framework's DummyWebMethod, or an
// unknown name. Whatever the body, the answer must be one JSON object text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzEchoMethod.h"
#include "FuzzJsonCall.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterFuzzEcho();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  static const char* const operations[] = {"FuzzEcho", "dummywebmethod", "NoSuchOperation"};
  const std::string operation = operations[AData[0] % 3];
  const std::string body(reinterpret_cast<const char*>(AData + 1), ASize - 1);

  CallJsonOperation(operation, body);
  return 0;
}
