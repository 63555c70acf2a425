// SOAP envelopes: the reply and fault forms and the lookups a server relies on.
#include <gtest/gtest.h>

#include "serialisation/SystemXML.h"

namespace {

// The fixed start of a written envelope: declaration, Envelope with its three namespaces, and Body
// with the default namespace; lines end in CRLF and each level is indented four blanks.
const char* const cEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<SOAP-ENV:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
    "    xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
    "    <SOAP-ENV:Body xmlns=\"http://tempuri.org/\">\r\n";

// SoapMessage creates the named element under Body; the nil integer is left out, and the empty
// string becomes a self-closing element.
TEST(SoapDocument, WritesAReplyEnvelope) {
  TSoapDocument reply("CheckAccessRightsResponse");
  TXMLElement* message = reply.SoapMessage();
  message->WriteBoolean("CheckResult", 1);
  message->WriteInteger("Missing", NilInteger);
  message->WriteString("Note", "");
  EXPECT_EQ(reply.Getproperty_Value(), std::string(cEnvelopeStart) +
                                           "        <CheckAccessRightsResponse>\r\n"
                                           "            <CheckResult>true</CheckResult>\r\n"
                                           "            <Note />\r\n"
                                           "        </CheckAccessRightsResponse>\r\n"
                                           "    </SOAP-ENV:Body>\r\n"
                                           "</SOAP-ENV:Envelope>\r\n");
}

// Fault children are written with the SOAP-ENV prefix in the order Code, String, Actor, Detail;
// quotes in element text are written as they are.
TEST(SoapDocument, WritesAFaultWithItsFourChildren) {
  TSoapDocument reply("OpResponse");
  reply.FaultCode()->Setproperty_ElementData("soap:Server");
  reply.FaultString()->Setproperty_ElementData("Failed \"x\"");
  // Called for its effect alone: it creates the empty FaultActor child that appears as
  // "<SOAP-ENV:FaultActor />".
  reply.FaultActor();
  reply.Faultdetail()->AddChild("ErrorCode", "101");
  reply.Faultdetail()->AddChild("ErrorMessage", "Failed \"x\"");
  // The expected text has the message element after the Fault, as an empty element.
  reply.ValidateSoapMessage();
  EXPECT_EQ(reply.Getproperty_Value(), std::string(cEnvelopeStart) +
                                           "        <SOAP-ENV:Fault>\r\n"
                                           "            <SOAP-ENV:FaultCode>soap:Server</SOAP-ENV:FaultCode>\r\n"
                                           "            <SOAP-ENV:FaultString>Failed \"x\"</SOAP-ENV:FaultString>\r\n"
                                           "            <SOAP-ENV:FaultActor />\r\n"
                                           "            <SOAP-ENV:FaultDetail>\r\n"
                                           "                <ErrorCode>101</ErrorCode>\r\n"
                                           "                <ErrorMessage>Failed \"x\"</ErrorMessage>\r\n"
                                           "            </SOAP-ENV:FaultDetail>\r\n"
                                           "        </SOAP-ENV:Fault>\r\n"
                                           "        <OpResponse />\r\n"
                                           "    </SOAP-ENV:Body>\r\n"
                                           "</SOAP-ENV:Envelope>\r\n");
}

// Text after the first blank of the message name is parsed as attributes; a second SoapMessage
// call returns the same element instead of adding another child to Body.
TEST(SoapDocument, MessageNameWithANamespaceBecomesAnAttribute) {
  TSoapDocument document("Op xmlns=\"urn:x\"");
  TXMLElement* message = document.SoapMessage();
  EXPECT_EQ(message->ElementName, "Op");
  EXPECT_EQ(message->GetProperty_Attribute("xmlns"), "urn:x");
  EXPECT_EQ(document.SoapMessage(), message);
  EXPECT_EQ(document.SoapBody()->ChildCount(), 1);
}

// The request has a byte-order mark and soap: and ns1: prefixes; lookups match the unprefixed
// names, and entities in the text are decoded.
TEST(SoapDocument, ReadsARequestWithOtherPrefixes) {
  TSoapDocument request;
  request.Setproperty_Value(
      "\xEF\xBB\xBF<?xml version=\"1.0\"?>"
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soap:Header><SessionID>S1</SessionID></soap:Header>"
      "<soap:Body><ns1:CheckAccessRights xmlns:ns1=\"http://tempuri.org/\">"
      "<ObjectGUID>O&amp;1</ObjectGUID><AccessRights>3</AccessRights>"
      "</ns1:CheckAccessRights></soap:Body></soap:Envelope>");
  EXPECT_EQ(request.SoapHeader()->GetProperty_ChildData("SessionID"), "S1");
  TXMLElement* top = request.SoapBody()->GetProperty_ChildrenByIndex(0);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->TagName(), "CheckAccessRights");
  // Naming the received element makes SoapMessage return it instead of creating a new message.
  request.SoapBodyName = top->TagName();
  TXMLElement* message = request.SoapMessage();
  EXPECT_EQ(message, top);
  EXPECT_EQ(message->ReadString("ObjectGUID"), "O&1");
  int32_t rights = 0;
  message->ReadInteger("AccessRights", rights);
  EXPECT_EQ(rights, 3);
  // Child lookups search direct children only, so SessionID, which sits in Header, is not found
  // from Body.
  EXPECT_EQ(request.SoapBody()->GetProperty_ChildData("SessionID"), "");
}

// Fault lookups accept the lower-case "fault" and "faultstring"; a header created by SoapHeader
// goes before the existing Body and takes the SOAP-ENV prefix.
TEST(SoapDocument, FindsLowerCaseFaultElementsAndPutsANewHeaderFirst) {
  TSoapDocument document;
  document.Setproperty_Value(
      "<e:Envelope xmlns:e=\"urn:e\"><e:Body><e:fault><faultstring>boom</faultstring></e:fault></e:Body>"
      "</e:Envelope>");
  EXPECT_EQ(document.FaultString()->Getproperty_ElementData(), "boom");
  EXPECT_EQ(document.SoapFault()->ChildCount(), 1);
  document.SoapHeader()->AddChild("SessionID", "S");
  EXPECT_EQ(document.GetProperty_ChildrenByIndex(0)->ElementName, "SOAP-ENV:Header");
  EXPECT_EQ(document.GetProperty_ChildrenByIndex(1)->ElementName, "e:Body");
}

// With ssDocument the Body itself is the message; with ssDocumentWrapped the message is the named
// element under it.
TEST(SoapDocument, DocumentStyleUsesTheBodyAsTheMessage) {
  TSoapDocument document("Op");
  document.SoapStyle = ssDocument;
  EXPECT_EQ(document.SoapMessage(), document.SoapBody());
  document.SoapStyle = ssDocumentWrapped;
  EXPECT_EQ(document.SoapMessage()->ElementName, "Op");
}

}  // namespace
