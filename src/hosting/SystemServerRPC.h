// The SOAP endpoint: TSoapServer answers requests of kind rkSoap ("cls=soap"). The body is a
// SOAP envelope whose body element holds one element named after the operation; the reply is an
// envelope whose body holds the operation name + "Response" with one child per result, or a
// fault. TAbstractSoapServer holds the two envelopes and writes replies and faults.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "hosting/SystemServer.h"
#include "serialisation/SystemXML.h"

enum TSoapFaultCode { sfcVesionMismatch, sfcMustUnderstand, sfcClient, sfcServer };

class TAbstractSoapServer : public TCustomObjectServer {
 public:
  TAbstractSoapServer(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse);
  ~TAbstractSoapServer() override;

  // The request's operation element and header element; the reply's operation element and
  // header element (created on first use). All belong to the documents.
  TSerializer* GetRequestSerializer() override;
  TSerializer* GetResponseSerializer() override;
  TSerializer* GetRequestHeaderSerializer() override;
  TSerializer* GetResponseHeaderSerializer() override;

  // "soap:VersionMismatch", "soap:MustUnderstand", "soap:Client", "soap:Server".
  static std::string FaultCode(TSoapFaultCode ACode);

  // The fault: code "soap:Server", the client text cut to 255 characters as its string, an
  // empty actor, and the detail (ErrorCode and ErrorMessage children for an EVLDException, the
  // whole text otherwise); then the reply is written. The status stays 200.
  void HandleException(const std::exception& E) override;

  // Parses the request body into XMLSoapRequest (throws EXMLParseError).
  void ReadXMLFromHTTPRequest();
  // Appends the text and one carriage return to the body; the content type is "text/xml" for a
  // text that starts with "<?xml", else "text/plain". Never throws.
  void WriteXMLToHTTPResponse(std::string_view AText);

  std::unique_ptr<TSoapDocument> XMLSoapRequest;
  std::unique_ptr<TSoapDocument> XMLSoapResponse;

 protected:
  // Makes sure the reply's operation element exists (when the operation is known), then writes
  // the reply document.
  void WriteResponseDocument();
};

class TSoapServer : public TAbstractSoapServer {
 public:
  using TAbstractSoapServer::TAbstractSoapServer;

  // Calls the stub method named WebMethodName (or WebMethodName + "_") and writes the reply.
  std::string MetricsOperation() const override { return WebMethodName; }
  void Execute() override;
  // The base text and "  |_SOAP METHOD: <request's operation name>".
  std::string FormatErrorText(const std::exception& E) override;
  // The SOAP header's element "SessionID" ("" when there is none).
  std::string RequestSessionID() override;

  TXMLElement* TopXMLElement = nullptr;  // the request's operation element, or null
  TSOAPStyle SoapStyle = ssRPC;
  std::string WebMethodName = "Unknown";
  // Kept empty: the server reads neither the SOAPAction header nor namespaces.
  std::string SoapAction;
  bool IsEncoded = false;
  std::string MethodNameSpaceURI, TargetNameSpaceURI, EncodingStyleURI, ContextID;

 protected:
  // Parses the body (a parse error ends the request with the error page) and finds the
  // operation: the first element inside the body, its name without prefix.
  void AfterConstruction() override;
};
