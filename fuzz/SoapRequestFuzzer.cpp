// Feeds arbitrary bytes as the body of a SOAP call through the whole request path (pipeline,
// SOAP server, envelope parsing, operation lookup, header and parameter binding into a web
// method's records, reply envelope, fault and error page). An even first byte sends the rest as
// the whole body; an odd one puts it inside the element of an operation with a parameter of every
// kind, so that binding is reached at once. Whatever the body, the answer is either a reply
// envelope that parses again or the error page of a malformed body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "catalog/SystemCatalog.h"
#include "FuzzEchoMethod.h"
#include "hosting/Exports.h"
#include "hosting/FakeExtensionControlBlock.h"
#include "serialisation/SystemXML.h"
#include "serialisation/TypedLists.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterFuzzEcho();
  // The service's own post limit for SOAP, so that large and deeply nested bodies reach the parser.
  Catalog().PostLimits.AddLimit("soap", 104857600);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  const std::string bytes(reinterpret_cast<const char*>(AData + 1), ASize - 1);
  const std::string body =
      AData[0] % 2 == 0
          ? bytes
          : "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
            "<soap:Header><SessionID>S-1</SessionID></soap:Header><soap:Body><ns1:FuzzEcho "
            "xmlns:ns1=\"http://tempuri.org/\">" +
                bytes + "</ns1:FuzzEcho></soap:Body></soap:Envelope>";

  TFakeExtensionControlBlock host;
  host.SetMethod("POST");
  host.SetQueryString("cls=soap");
  host.ServerVariables["URL"] = "/tessarin/acl";
  host.ServerVariables["CONTENT_LENGTH"] = std::to_string(body.size());
  host.SetBody(body, static_cast<uint32_t>(body.size()));
  HttpExtensionProc(&host.ECB());

  const std::string& reply = host.Written;
  if (host.StatusLineText != "200 OK") std::abort();
  if (reply.rfind("<?xml", 0) == 0) {
    if (host.HeaderText.find("Content-Type: text/xml") == std::string::npos) std::abort();
    TSoapDocument again;
    try {
      again.Setproperty_Value(reply);
    } catch (const EXMLParseError&) {
      std::abort();  // the reply writer produced malformed XML
    }
  } else if (reply.find("XML Parse error ( ") == std::string::npos) {
    std::abort();  // neither a reply envelope nor the error page of a malformed body
  }
  return 0;
}
