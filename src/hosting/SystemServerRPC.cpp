/*
 * Implements the SOAP endpoint. AfterConstruction parses the body into XMLSoapRequest, then takes
 * the operation name from the first element inside the SOAP body and names both envelopes after
 * it. Execute looks up a stub handler by that name, lets it fill XMLSoapResponse through the
 * serializers, then writes that document. On any exception, HandleException turns the same reply
 * document into a server fault and writes it instead.
 */
#include "hosting/SystemServerRPC.h"

#include "diagnostics/SystemExceptions.h"
#include "hosting/HttpResponse.h"
#include "hosting/SystemWebMethod.h"
#include "runtime/SafeText.h"
#include "serialisation/ParseBudget.h"

namespace {

constexpr const char* cCRLF = "\r\n";
// Counted in UTF-8 characters by FirstCharacters, not in bytes.
constexpr size_t cMaxFaultStringCharacters = 255;

// The first ACount characters of a UTF-8 text (a character is cut off whole, never in part).
std::string FirstCharacters(const std::string& AText, size_t ACount) {
  size_t characters = 0;
  for (size_t i = 0; i < AText.size(); ++i) {
    const bool continuation = (static_cast<unsigned char>(AText[i]) & 0xC0) == 0x80;
    // The count is compared before it is incremented, so the cut falls at the start of character
    // ACount + 1. For "héllo" with ACount 2, the continuation byte of é is skipped and 'l' at byte
    // 3 returns "hé". A shorter text comes back whole.
    if (!continuation && characters++ == ACount) return AText.substr(0, i);
  }
  return AText;
}

// The operation element: the first element (not a comment or CDATA section) inside the body.
TXMLElement* FirstChildElement(const TXMLElement& AParent) {
  for (int i = 0; i < AParent.ChildCount(); ++i) {
    TXMLElement* child = AParent.GetProperty_ChildrenByIndex(i);
    // Comments and CDATA children are passed over, and the first element found is returned. With
    // no element child the result is null.
    if (child->NodeKind() == TXMLElement::TNodeKind::nkElement) return child;
  }
  return nullptr;
}

// The name without any prefix, up to the first blank.
std::string OperationName(std::string_view AElementName) {
  // Only the text after the first colon is kept. For example, "ns:GetUser id" becomes "GetUser".
  if (size_t colon = AElementName.find(':'); colon != std::string_view::npos) AElementName.remove_prefix(colon + 1);
  return std::string(AElementName.substr(0, AElementName.find(' ')));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TAbstractSoapServer

TAbstractSoapServer::TAbstractSoapServer(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse)
    : TCustomObjectServer(AContext, ARequest, AResponse),
      XMLSoapRequest(std::make_unique<TSoapDocument>()),
      XMLSoapResponse(std::make_unique<TSoapDocument>()) {}

TAbstractSoapServer::~TAbstractSoapServer() = default;

TSerializer* TAbstractSoapServer::GetRequestSerializer() { return XMLSoapRequest->SoapMessage(); }
TSerializer* TAbstractSoapServer::GetResponseSerializer() { return XMLSoapResponse->SoapMessage(); }
TSerializer* TAbstractSoapServer::GetRequestHeaderSerializer() { return XMLSoapRequest->SoapHeader(); }
TSerializer* TAbstractSoapServer::GetResponseHeaderSerializer() { return XMLSoapResponse->SoapHeader(); }

std::string TAbstractSoapServer::FaultCode(TSoapFaultCode ACode) {
  switch (ACode) {
    case sfcVesionMismatch: return "soap:VersionMismatch";
    case sfcMustUnderstand: return "soap:MustUnderstand";
    case sfcClient: return "soap:Client";
    case sfcServer: break;
  }
  return "soap:Server";
}

void TAbstractSoapServer::ReadXMLFromHTTPRequest() {
  const std::string& body = Request.GetAsText();
  // The budget must be set before Setproperty_Value so that the parse runs within it. It is
  // derived from the body's size.
  XMLSoapRequest->FParseMemoryLimit = ParseBudgetForBody(body.size());
  try {
    XMLSoapRequest->Setproperty_Value(body);
  } catch (const EXMLParseError& E) {
    // The reader quotes the offending line after ":\r\n<<"; a request's line may hold a password,
    // and the error goes into the log and back to the caller: keep what and where only.
    const std::string_view message = E.what();
    // Without the marker, find gives npos and the whole message is kept. The exception type stays
    // EXMLParseError either way.
    throw EXMLParseError(std::string(message.substr(0, message.find(":\r\n<<"))));
  }
}

void TAbstractSoapServer::WriteXMLToHTTPResponse(std::string_view AText) {
  try {
    Response.WritelnString(AText);
    // The content type is set only after the write succeeds. If the write fails, the type is left
    // as it was.
    const bool isXML = AText.starts_with("<?xml");
    Response.ContentType = isXML ? "text/xml" : "text/plain";
  } catch (...) {
    // The reply is best effort: a failure while writing it has nowhere else to go.
  }
}

void TAbstractSoapServer::WriteResponseDocument() {
  // SoapBodyName stays empty when AfterConstruction found no operation element, so validation is
  // skipped.
  if (!XMLSoapResponse->SoapBodyName.empty()) XMLSoapResponse->ValidateSoapMessage();
  WriteXMLToHTTPResponse(XMLSoapResponse->Getproperty_Value());
}

void TAbstractSoapServer::HandleException(const std::exception& E) {
  const std::string text = FormatErrorTextForClient(E);
  TSoapDocument& reply = *XMLSoapResponse;
  reply.FaultCode()->Setproperty_ElementData(FaultCode(sfcServer));
  reply.FaultString()->Setproperty_ElementData(FirstCharacters(text, cMaxFaultStringCharacters));
  reply.FaultActor()->Setproperty_ElementData("");
  // Only an EVLDException carries the ErrorCode that is put into the detail.
  if (auto* vld = dynamic_cast<const EVLDException*>(&E)) {
    reply.Faultdetail()->AddChild("ErrorCode", std::to_string(vld->ErrorCode));
    reply.Faultdetail()->AddChild("ErrorMessage", text);
  } else {
    reply.Faultdetail()->Setproperty_ElementData(text);
  }
  WriteResponseDocument();
}

// ---------------------------------------------------------------------------------------------
// TSoapServer

void TSoapServer::AfterConstruction() {
  ReadXMLFromHTTPRequest();
  TopXMLElement = FirstChildElement(*XMLSoapRequest->SoapBody());
  // Without an operation element, WebMethodName stays "Unknown" and both SoapBodyName fields stay
  // empty. Execute then looks up "Unknown".
  if (!TopXMLElement) return;
  WebMethodName = OperationName(TopXMLElement->ElementName);
  XMLSoapRequest->SoapBodyName = WebMethodName;
  XMLSoapResponse->SoapBodyName = WebMethodName + "Response";
}

void TSoapServer::Execute() {
  const TSoapHandler* handler = Context.StubManager.GetStubMethodByName(WebMethodName);
  // The name with a trailing underscore is tried second.
  if (!handler) handler = Context.StubManager.GetStubMethodByName(WebMethodName + "_");
  if (!handler) throw EWebMethodException(UnknownOperationText(WebMethodName));
  (*handler)(*this);
  // The reply is written only after the handler returns. If the handler throws, the written reply
  // comes from HandleException instead.
  WriteResponseDocument();
}

std::string TSoapServer::FormatErrorText(const std::exception& E) {
  return TAbstractSoapServer::FormatErrorText(E) + "  |_SOAP METHOD: " + LogSafeText(XMLSoapRequest->SoapBodyName) + cCRLF;
}

std::string TSoapServer::RequestSessionID() {
  TSerializer* header = GetRequestHeaderSerializer();
  return header ? header->ReadString("SessionID") : std::string();
}
