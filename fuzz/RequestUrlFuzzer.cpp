// Feeds arbitrary bytes as the query string and URL of a request: parsing must never crash or
// read outside the input, and every parameter it finds must come from the query.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hosting/HttpRequest.h"
#include "hosting/UrlCoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string input(reinterpret_cast<const char*>(AData), ASize);
  const TURLParameterList parameters = ParseURLParameters(input);
  for (const TURLParameter& parameter : parameters)
    if (input.find(parameter.Name) == std::string::npos) std::abort();
  IsOldVersionURL(input);
  const std::string decoded = decodeURIComponent(input);
  if (decodeURIComponent(encodeURIComponent(decoded)) != decoded) std::abort();
  RequestKindFromCls(input);
  return 0;
}
