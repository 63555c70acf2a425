// The JSON and SOAP endpoints driven through HttpExtensionProc with an in-memory control block:
// dispatch, the reply texts, the error object and the fault, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "catalog/SystemCatalog.h"
#include "diagnostics/SystemExceptions.h"
#include "hosting/Exports.h"
#include "hosting/FakeExtensionControlBlock.h"
#include "hosting/HostContext.h"
#include "hosting/PipelineEnvironment.h"
#include "hosting/SystemWebMethod.h"
#include "serialisation/RecordFields.h"
#include "serialisation/SystemXML.h"
#include "serialisation/TypedLists.h"

// ---- test operations (global namespace: their class names appear in texts) ----

enum TEndpointColour : uint8_t { ecRed, ecGreen, ecBlue };
// Member names separated by "|" in declaration order; the i-th name is the value i, so ecBlue is
// 2. SOAP carries the names and JSON carries the numbers.
inline constexpr std::string_view TEndpointColour_EnumValues = "ecRed|ecGreen|ecBlue";

// Record whose fields TESSARIN_FIELDS declares in order Name, Count, the order in which they are
// written in JSON and XML results.
class TEndpointItem : public TRecord<TEndpointItem> {
 public:
  std::string Name;
  int32_t Count = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Name), TESSARIN_FIELD(Integer, Count))
};
// Declares the list type _TEndpointItemList used for the Items parameter.
TESSARIN_DECLARE_LIST(TEndpointItem);

namespace {
// Maps NilString to "<nil>" so that the summary can tell a nil text from an empty one. The tests
// show absent texts bind as empty, not nil.
std::string Shown(const std::string& AText) { return AText == NilString ? "<nil>" : AText; }
// Concatenates ACount copies of AText; a count of 0 or less gives an empty string.
std::string Repeated(const std::string& AText, int ACount) {
  std::string result;
  for (int i = 0; i < ACount; ++i) result += AText;
  return result;
}
}  // namespace

// One parameter and result of every kind the service's operations use, declared once: the same
// declaration must bind the JSON and the SOAP call alike.
class EchoMethod : public TWebMethod<EchoMethod> {
 public:
  using TWebMethod::TWebMethod;

  // Bound as a header. The SOAP test shows it is taken from the envelope header and not from the
  // body, while the JSON test reads it from a body member.
  std::string SessionID;
  std::string Text;
  // When the member or element is absent, Number and Colour keep these initial values (7 and
  // ecGreen, which is 1). Flag reads 0 from SOAP but 255 from JSON.
  int32_t Number = 7;
  TBoolean Flag = 0;
  TEndpointColour Colour = ecGreen;
  _StringList Names;
  _TEndpointItemList Items;
  TEndpointItem Item;

  std::string Summary;
  int32_t Twice = 0;
  TBoolean Ok = 0;
  // Published under the name "Colour" through FieldEnum, so the result has the same name as the
  // parameter.
  TEndpointColour ColourOut = ecRed;
  _StringList Reversed;
  TEndpointItem Biggest;

  // The order of TESSARIN_WEB_RESULTS is the order in which results are written on both endpoints:
  // Summary, Twice, Ok, Colour, Reversed, Biggest.
  TESSARIN_WEB_HEADERS(TESSARIN_FIELD(String, SessionID))
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, Text), TESSARIN_FIELD(Integer, Number),
                          TESSARIN_FIELD(Boolean, Flag), TESSARIN_FIELD(Enum, Colour, TEndpointColour_EnumValues),
                          TESSARIN_FIELD(EncodedArray, Names), TESSARIN_FIELD(EncodedArray, Items),
                          TESSARIN_FIELD(Object, Item))
  TESSARIN_WEB_RESULTS(TESSARIN_FIELD(String, Summary), TESSARIN_FIELD(Integer, Twice), TESSARIN_FIELD(Boolean, Ok),
                       FieldEnum("Colour", &EchoMethod::ColourOut, TEndpointColour_EnumValues),
                       TESSARIN_FIELD(EncodedArray, Reversed), TESSARIN_FIELD(Object, Biggest))

  // Runs after the parameters are bound: it sees them.
  void Prepare() override { fPreparedWith = Shown(Text); }
  // Runs before Execute: the summary ends in "actions,execute".
  void ExecuteActions() override { fOrder += "actions,"; }
  void Execute() override {
    fOrder += "execute";
    // Packs every bound value into one string, so a single comparison checks all the binding.
    // Colour appears as its number.
    Summary = "session=" + Shown(SessionID) + ";prepared=" + fPreparedWith + ";text=" + Shown(Text) +
              ";number=" + std::to_string(Number) + ";flag=" + std::to_string(Flag) +
              ";colour=" + std::to_string(Colour) + ";names=";
    for (const std::string& name : Names.Items()) Summary += name + ",";
    Summary += ";items=";
    for (int i = 0; i < Items.Count(); ++i)
      Summary += Shown(Items[i]->Name) + ":" + std::to_string(Items[i]->Count) + ",";
    Summary += ";item=" + Shown(Item.Name) + ":" + std::to_string(Item.Count) + ";" + fOrder;
    // Guards against NilInteger; otherwise doubles the number, so 42 gives 84 and the default 7
    // gives 14.
    Twice = Number == NilInteger ? 0 : Number * 2;
    // Ok is 0 only when Flag is exactly 1, so a flag of 0 or 255 gives 1. SOAP writes the 0 as
    // "false".
    Ok = Flag == 1 ? 0 : 1;
    ColourOut = Colour;
    // Walks the names backwards, so ["a","b"] gives ["b","a"].
    for (auto name = Names.Items().rbegin(); name != Names.Items().rend(); ++name) Reversed.Add(*name);
    // Starts from Item and takes any list entry with a strictly larger Count, so ties keep the
    // earlier entry. With z:3, x:1, y:9 the result is y:9.
    Biggest.Name = Item.Name;
    Biggest.Count = Item.Count;
    for (int i = 0; i < Items.Count(); ++i)
      if (Items[i]->Count > Biggest.Count) {
        Biggest.Name = Items[i]->Name;
        Biggest.Count = Items[i]->Count;
      }
  }

 private:
  // fPreparedWith holds Text as Prepare saw it; fOrder gathers the names of the steps in the order
  // they ran.
  std::string fPreparedWith, fOrder;
};

// Fails the way operations fail: "Kind" chooses the exception.
class FailingMethod : public TWebMethod<FailingMethod> {
 public:
  using TWebMethod::TWebMethod;
  std::string Kind;
  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, Kind))

  void Execute() override {
    // Each raise ends the call; the tests see only the first matching failure. Code 101 appears as
    // "ErrorCode: 101" and in the error object.
    if (Kind == "client") RaiseClientError("Failed to validate session", 101, llDebug);
    // Only the first text, "Set access rights failed.", reaches the reply, with code 303.
    if (Kind == "server") RaiseError("Set access rights failed.", "the store refused the batch", 303, llError);
    // 300 characters followed by markup: the fault string is cut before "<end>", while the detail
    // keeps all of it, escaped.
    if (Kind == "long") RaiseError(std::string(300, 'x') + "<end>", 0, llError);
    if (Kind == "wide") RaiseError(Repeated("\xC3\xA9", 300), 0, llError);  // 300 times U+00E9, 600 bytes
    throw std::runtime_error("disk \"full\" / see\r\nlog\x01");
  }
};

namespace {

// Fixed opening of every SOAP reply, with CRLF line ends. Replies are compared byte for byte.
const std::string cEnvelopeStart =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<SOAP-ENV:Envelope xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\r\n"
    "    xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\r\n"
    "    xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\r\n"
    "    <SOAP-ENV:Body xmlns=\"http://tempuri.org/\">\r\n";
// After the last CRLF the reply ends with a lone "\r", which the expected texts must repeat
// exactly.
const std::string cEnvelopeEnd =
    "    </SOAP-ENV:Body>\r\n"
    "</SOAP-ENV:Envelope>\r\n"
    "\r";

// A request envelope: the header's content, then the body's.
std::string SoapRequest(const std::string& AHeader, const std::string& ABody) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "xmlns:ns1=\"http://tempuri.org/\">\n"
         "  <soap:Header>" + AHeader + "</soap:Header>\n"
         "  <soap:Body>" + ABody + "</soap:Body>\n"
         "</soap:Envelope>\n";
}

// Expected JSON error reply. AEscapedText must already be JSON-escaped, the code is quoted as a
// string, and the reply ends in "\r".
std::string JsonError(const std::string& AEscapedText, const std::string& ACode) {
  return "{\"__jsonerror__\":\"" + AEscapedText + "\", \"__errorcode__\":\"" + ACode + "\"}\r";
}

class EndpointTest : public ::testing::Test {
 protected:
  // The static flag makes a second run of SetUpTestSuite in the same process, such as a repeated
  // test run, skip the registration.
  static void SetUpTestSuite() {
    static bool registered = false;  // the units stay registered for the whole program
    if (registered) return;
    registered = true;
    THostContext& context = TPipelineRoot::Context();
    // One unit registers both methods with the JSON method table and with the SOAP stub manager,
    // so one declaration serves both endpoints.
    TWebMethodUnit("_EndpointTestMethods")
        .Add<EchoMethod>("EchoMethod")
        .Add<FailingMethod>("FailingMethod")
        .Register(context.JSONMethods, context.StubManager);
  }

  // Each call goes through a new in-memory host (fHost afterwards holds what it received).
  void Post(const std::string& AQuery, const std::string& ABody, const char* AContentLength = nullptr) {
    // A fresh block for each call, so Written and HeaderText hold only this call's output.
    fHost = std::make_unique<TFakeExtensionControlBlock>();
    fHost->SetMethod("POST");
    fHost->SetQueryString(AQuery);
    fHost->ServerVariables["URL"] = "/tessarin/acl";
    // Defaults to the real body size. A larger declared length reaches the post limit without
    // sending that many bytes.
    fHost->ServerVariables["CONTENT_LENGTH"] = AContentLength ? AContentLength : std::to_string(ABody.size());
    fHost->SetBody(ABody, static_cast<uint32_t>(ABody.size()));
    // Error objects and faults still return success and "200 OK"; the failure travels in the body
    // and in the ErrorCode header.
    ASSERT_EQ(HttpExtensionProc(&fHost->ECB()), cStatusSuccess);
    EXPECT_EQ(fHost->StatusLineText, "200 OK");
  }
  void CallJson(const std::string& AOperation, const std::string& ABody) {
    Post("cls=json&jsonmethod=" + AOperation, ABody);
  }
  void CallSoap(const std::string& AEnvelope) { Post("cls=soap", AEnvelope); }

  bool HasHeader(const std::string& ALine) const {
    // Wraps the header text in CRLF at both ends so that the first and last lines match too, and
    // only whole lines match: "ErrorCode: -1" does not match "ErrorCode: -10".
    return ("\r\n" + fHost->HeaderText + "\r\n").find("\r\n" + ALine + "\r\n") != std::string::npos;
  }

  std::unique_ptr<TFakeExtensionControlBlock> fHost;
};

// ================================================================ JSON

TEST_F(EndpointTest, JsonDummyWebMethodAnswersAnEmptyObjectInAnyLetterCase) {
  // Operation names are looked up without regard to letter case; the dummy operation answers "{}"
  // whatever the body holds.
  for (const char* name : {"DummyWebMethod", "dummywebmethod", "DUMMYWEBMETHOD"}) {
    SCOPED_TRACE(name);
    CallJson(name, R"({"SessionID":"S-1","DBObject":{"Status":2,"UpdateStatus":0}})");
    EXPECT_EQ(fHost->Written, "{}");
    EXPECT_TRUE(HasHeader("Content-Type: text/html; charset=utf-8"));
    EXPECT_TRUE(HasHeader("Cache-Control: no-store"));
    // A successful reply carries no ErrorCode header.
    EXPECT_EQ(fHost->HeaderText.find("ErrorCode"), std::string::npos);
  }
}

TEST_F(EndpointTest, JsonUnknownOperationAnswersTheErrorObject) {
  CallJson("X", "{}");
  // The unknown name is quoted in the text with escaped quotes, and the code is -1.
  EXPECT_EQ(fHost->Written, "{\"__jsonerror__\":\"Unknown operation \\\"X\\\"!\", \"__errorcode__\":\"-1\"}\r");
  EXPECT_TRUE(HasHeader("ErrorCode: -1"));
  EXPECT_TRUE(HasHeader("Content-Type: text/html; charset=utf-8"));
  // The log entry names the exception class, the message, the URL, the query and the JSON method.
  EXPECT_NE(TPipelineRoot::LogText().find("ERROR TJSONServer exception details:\r\n"
                                          "  |_CLASS: EWebMethodException\r\n"
                                          "  |_MESSAGE: Unknown operation \"X\"!\r\n"
                                          "  |_URL: /tessarin/acl\r\n"
                                          "  |_QUERY: cls=json&jsonmethod=X\r\n"
                                          "  |_JSON METHOD: X\r\n"),
            std::string::npos);
}

TEST_F(EndpointTest, JsonBodyThatIsNoObjectIsMissingRequestDetails) {
  // 600 nested arrays. The test expects this depth to be refused like the malformed bodies.
  const std::string tooDeep = std::string(600, '[') + std::string(600, ']');
  // Empty, not JSON, an array, a number, cut short, trailing content, and nested too deep: none is
  // a single object, so each gives "Missing request details" with -1.
  for (const std::string& body : {std::string(), std::string("not json"), std::string("[1,2]"), std::string("5"),
                                  std::string("{\"a\":"), std::string("{} {}"), tooDeep}) {
    SCOPED_TRACE(body.substr(0, 20));
    CallJson("dummywebmethod", body);
    EXPECT_EQ(fHost->Written, JsonError("Missing request details for \\\"dummywebmethod\\\"!", "-1"));
    EXPECT_TRUE(HasHeader("ErrorCode: -1"));
  }
}

TEST_F(EndpointTest, JsonErrorsCarryTheirCodeAndEscapedClientText) {
  struct Case {
    const char* kind;
    std::string written;
    const char* header;
  };
  const Case cases[] = {
      {"client", JsonError("Failed to validate session", "101"), "ErrorCode: 101"},
      {"server", JsonError("Set access rights failed.", "303"), "ErrorCode: 303"},
      {"foreign", JsonError("disk \\\"full\\\" \\/ see\\r\\nlog\\u0001", "-1"), "ErrorCode: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    CallJson("FailingMethod", std::string("{\"Kind\":\"") + c.kind + "\"}");
    EXPECT_EQ(fHost->Written, c.written);
    EXPECT_TRUE(HasHeader(c.header));
  }
  // A server error is logged with its context: the server's description, then the web method.
  const std::string log = TPipelineRoot::LogText();
  // Finds the server's context line first, then looks for the web method line after it, which
  // checks their order.
  const size_t context = log.find("JSON HttpServer TJSONServer context\r\n");
  ASSERT_NE(context, std::string::npos);
  EXPECT_NE(log.find("WebMethod FailingMethod.Execute\r\n", context), std::string::npos);
}

TEST_F(EndpointTest, JsonCallBindsParametersAndWritesResultsInDeclarationOrder) {
  // Members are given in an order other than the declared one, plus an unknown "Unused" member
  // that is ignored.
  CallJson("echomethod", R"({"Item":{"Name":"z","Count":3},"Text":"hi","Number":42,"Flag":0,"Colour":2,)"
                         R"("Names":["a","b"],"Items":[{"Name":"x","Count":1},{"Name":"y","Count":9}],)"
                         R"("SessionID":"S-1","Unused":true})");
  // prepared=hi shows Prepare saw the bound Text; Colour is written as the number 2.
  EXPECT_EQ(fHost->Written,
            "{\"Summary\":\"session=S-1;prepared=hi;text=hi;number=42;flag=0;colour=2;names=a,b,;"
            "items=x:1,y:9,;item=z:3;actions,execute\",\"Twice\":84,\"Ok\":1,\"Colour\":2,"
            "\"Reversed\":[\"b\",\"a\"],\"Biggest\":{\"Name\":\"y\",\"Count\":9}}");
}

// As a SOAP request without the elements: texts empty, the number and the enumeration keep their
// initial values (the Boolean reads as "not set").
TEST_F(EndpointTest, JsonMissingMembersReadAsMissingSoapElementsDo) {
  // An empty object, so every parameter is missing.
  CallJson("EchoMethod", "{}");
  EXPECT_EQ(fHost->Written,
            "{\"Summary\":\"session=;prepared=;text=;number=7;flag=255;colour=1;names=;"
            "items=;item=:0;actions,execute\",\"Twice\":14,\"Ok\":1,\"Colour\":1,"
            "\"Reversed\":[],\"Biggest\":{\"Name\":\"\",\"Count\":0}}");
}

TEST_F(EndpointTest, JsonListOfTheWrongKindIsAnError) {
  // An object where a list is expected gives an error object with -1; only its start and its code
  // are checked.
  CallJson("EchoMethod", R"({"Items":{"Name":"x"}})");
  EXPECT_EQ(fHost->Written.rfind("{\"__jsonerror__\":", 0), 0u) << fHost->Written;
  EXPECT_NE(fHost->Written.find("\"__errorcode__\":\"-1\"}\r"), std::string::npos);
}

// An enumeration parameter outside its members is refused while the call is bound, on both
// endpoints alike; the operation never runs.
TEST_F(EndpointTest, EnumerationValuesOutsideTheMembersAreRefused) {
  // 3 is past the last member, -1 and 256 are out of range, and "" is no number. Each is refused
  // with code 101.
  for (const char* value : {"3", "-1", "256", "\"\""}) {
    SCOPED_TRACE(value);
    CallJson("EchoMethod", std::string(R"({"Colour":)") + value + "}");
    EXPECT_EQ(fHost->Written, JsonError("Invalid value for \\\"Colour\\\"", "101"));
  }
  // SOAP takes only an exact member name: an unknown name, a wrong letter case and a number are
  // all refused.
  for (const char* name : {"ecPurple", "ECBLUE", "2"}) {
    SCOPED_TRACE(name);
    CallSoap(SoapRequest("", std::string("<EchoMethod><Colour>") + name + "</Colour></EchoMethod>"));
    EXPECT_NE(fHost->Written.find("<SOAP-ENV:FaultDetail>Invalid value for \"Colour\"</SOAP-ENV:FaultDetail>"),
              std::string::npos)
        << fHost->Written;
    // No Summary element, so Execute never ran.
    EXPECT_EQ(fHost->Written.find("<Summary>"), std::string::npos);
  }
}

// ================================================================ SOAP

TEST_F(EndpointTest, SoapDummyWebMethodAnswersTheReplyEnvelope) {
  // The session goes in the header and the operation element carries the ns1 prefix.
  CallSoap(SoapRequest("<SessionID>S-1</SessionID>",
                       "<ns1:DummyWebMethod><DBObject><Status>dbsNew</Status></DBObject></ns1:DummyWebMethod>"));
  // An operation with no results answers a self-closing response element indented by eight spaces.
  EXPECT_EQ(fHost->Written, cEnvelopeStart + "        <DummyWebMethodResponse />\r\n" + cEnvelopeEnd);
  EXPECT_TRUE(HasHeader("Content-Type: text/xml"));
}

TEST_F(EndpointTest, SoapReplyIsNamedAfterTheRequestsSpelling) {
  // The reply element repeats the request's spelling, not the registered name.
  CallSoap(SoapRequest("", "<dummyWEBmethod/>"));
  EXPECT_EQ(fHost->Written, cEnvelopeStart + "        <dummyWEBmethodResponse />\r\n" + cEnvelopeEnd);
}

TEST_F(EndpointTest, SoapCallBindsParametersAndWritesResultsInDeclarationOrder) {
  // Found through the "_" fallback (the unit publishes "EchoMethod_"); the session comes from
  // the header, never from the body.
  CallSoap(SoapRequest("<SessionID>S-1</SessionID>",
                       "<ns1:EchoMethod><SessionID>body</SessionID><Text>a&amp;b</Text><Number>42</Number>"
                       "<Flag>true</Flag><Colour>ecBlue</Colour><Names><item>a</item><item>b</item></Names>"
                       "<Items><item><Name>x</Name><Count>1</Count></item><item><Name>y</Name><Count>9</Count></item>"
                       "</Items><Item><Name>z</Name><Count>3</Count></Item></ns1:EchoMethod>"));
  // "a&amp;b" is decoded to "a&b" and escaped again on output; "true" binds Flag to 1, so Ok is
  // false; the enumeration is written by name. Lists are <item> elements, and each level indents
  // four more spaces.
  EXPECT_EQ(fHost->Written, cEnvelopeStart +
                               "        <EchoMethodResponse>\r\n"
                               "            <Summary>session=S-1;prepared=a&amp;b;text=a&amp;b;number=42;flag=1;"
                               "colour=2;names=a,b,;items=x:1,y:9,;item=z:3;actions,execute</Summary>\r\n"
                               "            <Twice>84</Twice>\r\n"
                               "            <Ok>false</Ok>\r\n"
                               "            <Colour>ecBlue</Colour>\r\n"
                               "            <Reversed>\r\n"
                               "                <item>b</item>\r\n"
                               "                <item>a</item>\r\n"
                               "            </Reversed>\r\n"
                               "            <Biggest>\r\n"
                               "                <Name>y</Name>\r\n"
                               "                <Count>9</Count>\r\n"
                               "            </Biggest>\r\n"
                               "        </EchoMethodResponse>\r\n" +
                               cEnvelopeEnd);
}

TEST_F(EndpointTest, SoapMissingElementsLeaveDefaults) {
  // The body's SessionID is ignored, so session is empty. Flag is 0 here, against 255 for a
  // missing JSON member.
  CallSoap(SoapRequest("", "<EchoMethod><SessionID>body</SessionID></EchoMethod>"));
  EXPECT_NE(fHost->Written.find("<Summary>session=;prepared=;text=;number=7;flag=0;colour=1;names=;items=;item=:0;"
                               "actions,execute</Summary>"),
            std::string::npos)
      << fHost->Written;
}

TEST_F(EndpointTest, SoapUnknownOperationAnswersAFault) {
  // A fault with code soap:Server and the same text in string and detail, followed by an empty
  // response named after the request.
  CallSoap(SoapRequest("", "<ns1:NoSuchOperation><A>1</A></ns1:NoSuchOperation>"));
  EXPECT_EQ(fHost->Written, cEnvelopeStart +
                               "        <SOAP-ENV:Fault>\r\n"
                               "            <SOAP-ENV:FaultCode>soap:Server</SOAP-ENV:FaultCode>\r\n"
                               "            <SOAP-ENV:FaultString>Unknown operation \"NoSuchOperation\"!"
                               "</SOAP-ENV:FaultString>\r\n"
                               "            <SOAP-ENV:FaultActor />\r\n"
                               "            <SOAP-ENV:FaultDetail>Unknown operation \"NoSuchOperation\"!"
                               "</SOAP-ENV:FaultDetail>\r\n"
                               "        </SOAP-ENV:Fault>\r\n"
                               "        <NoSuchOperationResponse />\r\n" +
                               cEnvelopeEnd);
  EXPECT_TRUE(HasHeader("Content-Type: text/xml"));
  // The log names the SOAP method after the query.
  EXPECT_NE(TPipelineRoot::LogText().find("  |_QUERY: cls=soap\r\n"
                                          "  |_SOAP METHOD: NoSuchOperation\r\n"),
            std::string::npos);
}

TEST_F(EndpointTest, SoapEmptyBodyIsTheUnknownOperationUnknown) {
  // With no operation element the name is "Unknown", and no response element follows the fault.
  CallSoap(SoapRequest("", ""));
  EXPECT_EQ(fHost->Written, cEnvelopeStart +
                               "        <SOAP-ENV:Fault>\r\n"
                               "            <SOAP-ENV:FaultCode>soap:Server</SOAP-ENV:FaultCode>\r\n"
                               "            <SOAP-ENV:FaultString>Unknown operation \"Unknown\"!</SOAP-ENV:FaultString>\r\n"
                               "            <SOAP-ENV:FaultActor />\r\n"
                               "            <SOAP-ENV:FaultDetail>Unknown operation \"Unknown\"!</SOAP-ENV:FaultDetail>\r\n"
                               "        </SOAP-ENV:Fault>\r\n" +
                               cEnvelopeEnd);
}

TEST_F(EndpointTest, SoapServerErrorPutsCodeAndMessageIntoTheDetail) {
  // A server error puts ErrorCode and ErrorMessage elements into the detail, not plain text.
  CallSoap(SoapRequest("", "<FailingMethod><Kind>server</Kind></FailingMethod>"));
  EXPECT_EQ(fHost->Written, cEnvelopeStart +
                               "        <SOAP-ENV:Fault>\r\n"
                               "            <SOAP-ENV:FaultCode>soap:Server</SOAP-ENV:FaultCode>\r\n"
                               "            <SOAP-ENV:FaultString>Set access rights failed.</SOAP-ENV:FaultString>\r\n"
                               "            <SOAP-ENV:FaultActor />\r\n"
                               "            <SOAP-ENV:FaultDetail>\r\n"
                               "                <ErrorCode>303</ErrorCode>\r\n"
                               "                <ErrorMessage>Set access rights failed.</ErrorMessage>\r\n"
                               "            </SOAP-ENV:FaultDetail>\r\n"
                               "        </SOAP-ENV:Fault>\r\n"
                               "        <FailingMethodResponse />\r\n" +
                               cEnvelopeEnd);
}

TEST_F(EndpointTest, SoapClientErrorPutsTheTextIntoTheDetail) {
  CallSoap(SoapRequest("", "<FailingMethod><Kind>client</Kind></FailingMethod>"));
  // A client error's detail is the plain text, with no code element.
  EXPECT_NE(fHost->Written.find("            <SOAP-ENV:FaultDetail>Failed to validate session</SOAP-ENV:FaultDetail>\r\n"),
            std::string::npos)
      << fHost->Written;
}

TEST_F(EndpointTest, SoapFaultStringIsCutTo255CharactersAndTheDetailKeepsAll) {
  CallSoap(SoapRequest("", "<FailingMethod><Kind>long</Kind></FailingMethod>"));
  // The detail escapes "<end>". The fault string's 255 x's end before it, so there is nothing to
  // escape there.
  const std::string full = std::string(300, 'x') + "&lt;end&gt;";
  EXPECT_NE(fHost->Written.find("<SOAP-ENV:FaultString>" + std::string(255, 'x') + "</SOAP-ENV:FaultString>"),
            std::string::npos);
  EXPECT_NE(fHost->Written.find("<ErrorMessage>" + full + "</ErrorMessage>"), std::string::npos);
}

// 255 characters, not bytes: a cut inside a multi-byte character would leave invalid UTF-8, and
// the caller's XML parser would refuse the whole reply. The 255th byte of this text falls inside
// its 128th character.
TEST_F(EndpointTest, SoapFaultStringIsCutOnACharacterBoundary) {
  CallSoap(SoapRequest("", "<FailingMethod><Kind>wide</Kind></FailingMethod>"));
  // The 600-byte text is cut to 255 characters, which is 510 bytes; parsing the whole reply then
  // checks that it is valid XML.
  EXPECT_NE(fHost->Written.find("<SOAP-ENV:FaultString>" + Repeated("\xC3\xA9", 255) + "</SOAP-ENV:FaultString>"),
            std::string::npos)
      << fHost->Written;
  TXMLDocument reply;
  EXPECT_NO_THROW(reply.Setproperty_Value(fHost->Written));
}

// The parse error names what and where, never the caller's line (it may hold a password), so
// nothing of the body goes into the page or the log.
TEST_F(EndpointTest, SoapBodyThatIsNotXmlAnswersTheErrorPage) {
  // A body that is not XML at all.
  CallSoap("plain");
  EXPECT_NE(fHost->Written.find("<title>The resource cannot be found</title>\r"), std::string::npos);
  EXPECT_NE(fHost->Written.find("\r  <b> Description: </b>XML Parse error ( syntax error ) in line : 1\r  <br><br>\r"),
            std::string::npos)
      << fHost->Written;
  // No part of the body appears in the page.
  EXPECT_EQ(fHost->Written.find("plain"), std::string::npos) << fHost->Written;
  EXPECT_TRUE(HasHeader("Content-Type: text/html"));
  // No context stack is left initialised after the error page.
  EXPECT_FALSE(ContextStack().IsInitialized());
}

// A body nested past the parser's limit is a malformed body like any other: the error page, and
// the process lives on. The same operation nested up to the limit is answered.
TEST_F(EndpointTest, SoapBodyNestedTooDeepAnswersTheParseError) {
  // Raises the SOAP limit to 100 MiB for this scope so that the million-level body (about 7 MB,
  // since "<a></a>" is 7 bytes) is not refused for size first. The destructor puts back 1 MiB.
  struct TRaisedSoapLimit {  // the service's own limit, not the test set-up's 1 MiB
    TRaisedSoapLimit() { Catalog().PostLimits.AddLimit("soap", 104857600); }
    ~TRaisedSoapLimit() { Catalog().PostLimits.AddLimit("soap", 1048576); }
  } raised;
  const auto nested = [](int ALevels) {
    std::string text;
    for (int i = 0; i < ALevels; ++i) text += "<a>";
    for (int i = 0; i < ALevels; ++i) text += "</a>";
    return text;
  };
  // Envelope, Body and the operation element are three levels of the document.
  CallSoap(SoapRequest("", "<EchoMethod><Text>t</Text>" + nested(cMaxXMLNesting - 3) + "</EchoMethod>"));
  // With Envelope, Body and EchoMethod, nesting cMaxXMLNesting - 3 elements reaches exactly the
  // limit, and the call is answered.
  EXPECT_NE(fHost->Written.find("<Summary>session=;prepared=t;text=t;"), std::string::npos) << fHost->Written;

  // cMaxXMLNesting - 2 goes one level past the limit; a million levels goes far past it.
  for (const int levels : {cMaxXMLNesting - 2, 1000000}) {
    SCOPED_TRACE(levels);
    CallSoap(SoapRequest("", "<EchoMethod>" + nested(levels) + "</EchoMethod>"));
    EXPECT_NE(fHost->Written.find("<title>The resource cannot be found</title>\r"), std::string::npos);
    EXPECT_NE(fHost->Written.find("\r  <b> Description: </b>XML Parse error ( elements nested deeper than " +
                                  std::to_string(cMaxXMLNesting) + " levels ) in line : 4\r  <br><br>\r"),
              std::string::npos)
        << fHost->Written.substr(0, 2000);
    // The reply stays under 10000 bytes although the offending line is megabytes long.
    EXPECT_LT(fHost->Written.size(), 10000u);  // the long line is not quoted
    EXPECT_TRUE(HasHeader("Content-Type: text/html"));
  }
}

// The refusal carries no code of its own: -1 in the error object, the text in the fault's detail.
TEST_F(EndpointTest, PostOverTheLimitAnswersInTheEndpointsOwnForm) {
  // "json" falls under the "*" limit of 1 MiB, "soap" has its own of 1 MiB.
  Post("cls=json&jsonmethod=DummyWebMethod", "{}", "2000000");
  // A declared 2000000 bytes exceeds the 1 MiB (1048576) limit, although the body is just "{}".
  EXPECT_EQ(fHost->Written, JsonError("Http Error 413 - Request too large", "-1"));
  EXPECT_TRUE(HasHeader("ErrorCode: -1"));
  // A declared length equal to 1048576 is already refused for SOAP.
  Post("cls=soap", SoapRequest("", "<DummyWebMethod/>"), "1048576");
  EXPECT_EQ(fHost->Written, cEnvelopeStart +
                               "        <SOAP-ENV:Fault>\r\n"
                               "            <SOAP-ENV:FaultCode>soap:Server</SOAP-ENV:FaultCode>\r\n"
                               "            <SOAP-ENV:FaultString>Http Error 413 - Request too large"
                               "</SOAP-ENV:FaultString>\r\n"
                               "            <SOAP-ENV:FaultActor />\r\n"
                               "            <SOAP-ENV:FaultDetail>Http Error 413 - Request too large"
                               "</SOAP-ENV:FaultDetail>\r\n"
                               "        </SOAP-ENV:Fault>\r\n"
                               "        <DummyWebMethodResponse />\r\n" +
                               cEnvelopeEnd);
  // The SOAP refusal sets no ErrorCode header, unlike the JSON one.
  EXPECT_EQ(fHost->HeaderText.find("ErrorCode"), std::string::npos);
}

}  // namespace
