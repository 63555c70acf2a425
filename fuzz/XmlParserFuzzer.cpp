// Feeds arbitrary text to the XML parser the way the SOAP endpoint does, then writes the tree
// and parses that text again: whatever the parser accepts must be written as well-formed XML.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "serialisation/SystemXML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  TSoapDocument request;
  try {
    request.Setproperty_Value(std::string_view(reinterpret_cast<const char*>(AData), ASize));
  } catch (const EXMLParseError&) {
    return 0;
  }
  TXMLElement* body = request.SoapBody();
  if (TXMLElement* top = body->GetProperty_ChildrenByIndex(0)) {
    request.SoapBodyName = top->TagName();
    TXMLElement* message = request.SoapMessage();
    int32_t number = 0;
    message->ReadInteger("AccessRights", number);
    TStrings names;
    message->ReadNamesAndValues(names);
  }
  request.SoapHeader()->GetProperty_ChildData("SessionID");
  request.Getproperty_Value();

  // The root without the declaration (whose charset names the original encoding, not UTF-8).
  const std::string written = static_cast<const TXMLElement&>(request).Getproperty_Value();
  TXMLElement reparsed;
  try {
    reparsed.Setproperty_Value(written);
  } catch (const EXMLParseError&) {
    __builtin_trap();
  }
  return 0;
}
