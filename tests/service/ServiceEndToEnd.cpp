/*
 * Builds what the service end-to-end tests run against: a proxy in front of the development
 * identity service that records every forwarded request and can hold or rewrite session checks,
 * and a host process on a test database configured through a generated settings text. A call
 * described once, as an operation and JSON parameters, goes out either as a JSON POST or as a SOAP
 * envelope built from the same parameters. FromJsonReply or FromSoapReply then turns the reply
 * into one TCallResult, with SOAP texts mapped back to JSON numbers and arrays. The shared
 * environment builds the identity fixture before the service, because the service's settings name
 * the proxy's URL, and tears them down in the reverse order.
 */
#include "service/ServiceEndToEnd.h"

#include <algorithm>
#include <stdexcept>

#include "database/SystemConnectors.h"
#include "hosts/ApacheProcess.h"
#include "hosts/TessarindProcess.h"
#include "runtime/StringUtils.h"
#include "serialisation/SystemXML.h"
#include "support/LogFiles.h"
#include "support/ToolRun.h"

namespace {

// Escapes only '&', '<' and '>', the characters that matter in element text; it is used for
// parameter strings and the SessionID header, never for attribute values.
std::string XmlEscape(const std::string& AText) {
  std::string out;
  for (char c : AText) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Enumeration members that SOAP names where JSON gives the ordinal.
std::string EnumName(const std::string& AMember, int AOrdinal) {
  // The arrays are indexed by ordinal, so their order must match EnumOrdinal's map: TrusteeType 2
  // goes out as "ttGroup" and comes back as 2.
  static const char* const trusteeTypes[] = {"ttPublic", "ttUser", "ttGroup", "ttOrganization", "ttOwner",
                                             "ttCollaborator"};
  static const char* const assignModes[] = {"amCopy", "amInherit"};
  // An ordinal out of range, or an integer of any other member, is written as a plain number, so
  // TrusteeType 7 goes out as "7".
  if (AMember == "TrusteeType" && AOrdinal >= 0 && AOrdinal < 6) return trusteeTypes[AOrdinal];
  if (AMember == "AssignMode" && AOrdinal >= 0 && AOrdinal < 2) return assignModes[AOrdinal];
  return std::to_string(AOrdinal);
}

// A JSON parameter as the children of its SOAP element: arrays as "item" children, objects as
// one child per member (enumerations by name), scalars as text.
std::string XmlContent(const json& AValue, const std::string& AMember = "") {
  // AMember is set only for object members, so the member name decides whether an integer becomes
  // an enumeration name.
  if (AValue.is_number_integer()) return EnumName(AMember, AValue.get<int>());
  if (AValue.is_string()) return XmlEscape(AValue.get<std::string>());
  if (AValue.is_array()) {
    std::string out;
    // Array items are passed no member name, so an integer item always stays a number.
    for (const json& item : AValue) out += "<item>" + XmlContent(item) + "</item>";
    return out;
  }
  if (AValue.is_object()) {
    std::string out;
    // ordered_json keeps insertion order, so the SOAP elements follow the order in which the test
    // wrote the members.
    for (const auto& [name, member] : AValue.items())
      out += "<" + name + ">" + XmlContent(member, name) + "</" + name + ">";
    return out;
  }
  // Booleans, floats and null fall through to their JSON text, so true is sent as "true".
  return AValue.dump();
}

// Enumeration names that SOAP writes where JSON writes the ordinal.
int EnumOrdinal(const std::string& AName) {
  // Both enumerations share one map; their names don't overlap, so a text can be read as an
  // ordinal without knowing its element.
  static const std::map<std::string, int> ordinals = {{"ttPublic", 0}, {"ttUser", 1},       {"ttGroup", 2},
                                                      {"ttOrganization", 3}, {"ttOwner", 4}, {"ttCollaborator", 5},
                                                      {"amCopy", 0}, {"amInherit", 1}};
  auto found = ordinals.find(AName);
  // -1 means "not an enumeration name"; Normalised relies on no valid ordinal being negative.
  return found == ordinals.end() ? -1 : found->second;
}

// These elements are always read as arrays, because an empty SOAP list arrives as an element with
// no children and would otherwise become text.
bool IsListName(const std::string& AName) {
  return AName == "Records" || AName == "ChecksResult" || AName == "ChangedObjects" || AName == "Users";
}

// A SOAP result element in the JSON form of the same result.
json Normalised(const TXMLElement& AElement) {
  // A leaf's text is tried in order: list name, booleans as 1 and 0, enumeration name, whole
  // number, and otherwise it stays text.
  if (AElement.ChildCount() == 0) {
    const std::string& text = AElement.Getproperty_ElementData();
    if (IsListName(AElement.ElementName)) return json::array();
    if (text == "true") return 1;
    if (text == "false") return 0;
    if (EnumOrdinal(text) >= 0) return EnumOrdinal(text);
    // Only digits and minus signs qualify, so "42" becomes 42 and "-3" becomes -3, while "1.5" or
    // a braced GUID stays text.
    if (!text.empty() && text.find_first_not_of("-0123456789") == std::string::npos) return std::stoll(text);
    return text;
  }
  // Under a list element each child becomes an array entry, whatever its name (such as "item").
  // Elsewhere children become members keyed by element name, and a later duplicate name overwrites
  // an earlier one.
  bool list = IsListName(AElement.ElementName);
  json out = list ? json::array() : json::object();
  for (int i = 0; i < AElement.ChildCount(); ++i) {
    const TXMLElement& child = *AElement.GetProperty_ChildrenByIndex(i);
    if (list)
      out.push_back(Normalised(child));
    else
      out[child.ElementName] = Normalised(child);
  }
  return out;
}

// An error reply is recognised by its "__jsonerror__" member: Ok stays false and Results stays
// empty. Any other reply becomes Results whole; json::parse throws on a body that isn't JSON.
TCallResult FromJsonReply(const TRawResponse& AResponse) {
  TCallResult result;
  result.RawBody = AResponse.Body;
  json reply = json::parse(AResponse.Body);
  if (reply.contains("__jsonerror__")) {
    result.Error = reply["__jsonerror__"].get<std::string>();
    result.Code = reply["__errorcode__"].get<std::string>();
    return result;
  }
  result.Ok = true;
  result.Results = reply;
  return result;
}

// A fault gives Ok false, with FaultString as Error and ErrorCode from FaultDetail when present
// (otherwise Code stays empty). A reply with neither a fault nor an <Operation>Response element
// throws, since it is not a service answer at all.
TCallResult FromSoapReply(const std::string& AOperation, const TRawResponse& AResponse) {
  TCallResult result;
  result.RawBody = AResponse.Body;
  TXMLDocument document;
  document.Setproperty_Value(AResponse.Body);
  const TXMLElement* body = document.GetProperty_Children("Body");
  if (!body) throw std::runtime_error("no SOAP body in: " + AResponse.Body);
  if (const TXMLElement* fault = body->GetProperty_Children("Fault")) {
    result.Error = fault->GetProperty_ChildData("FaultString");
    const TXMLElement* detail = fault->GetProperty_Children("FaultDetail");
    if (detail && detail->GetProperty_Children("ErrorCode")) result.Code = detail->GetProperty_ChildData("ErrorCode");
    return result;
  }
  const TXMLElement* response = body->GetProperty_Children(AOperation + "Response");
  if (!response) throw std::runtime_error("no " + AOperation + "Response in: " + AResponse.Body);
  result.Ok = true;
  // Each child of the response element becomes one top-level result, so a result element such as
  // QueryResult is reached as Results["QueryResult"], as Rows reads it from the JSON reply.
  for (int i = 0; i < response->ChildCount(); ++i) {
    const TXMLElement& child = *response->GetProperty_ChildrenByIndex(i);
    result.Results[child.ElementName] = Normalised(child);
  }
  return result;
}

// Every request opens a fresh connection and asks the host to close it, so no connection is reused
// between calls. AExtraHeaders must be complete header lines each ending in \r\n, as the
// SOAPAction callers pass. Returns empty when ReadResponse gets no reply.
std::optional<TRawResponse> PostTo(uint16_t APort, const std::string& ATarget, const std::string& AContentType,
                                   const std::string& ABody, const std::string& AExtraHeaders = "") {
  TRawHttpConnection connection(APort);
  connection.Send("POST " + ATarget + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + AExtraHeaders + "Content-Type: " +
                  AContentType + "\r\nContent-Length: " + std::to_string(ABody.size()) + "\r\nConnection: close\r\n\r\n" + ABody);
  return connection.ReadResponse();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TIdentityFixture::TIdentityFixture()
    : fService(BuildDir() + "/tools/dev_identity_service/tessarin-dev-identity",
               SourceDir() + "/tools/dev_identity_service/example-identities.json"),
      fProxy([this](const TTinyHttpRequest& ARequest) { return Forward(ARequest); }) {}

// Posts straight to the identity service's own port, bypassing the proxy, so this Logout is
// neither recorded in Requests nor counted or held.
void TIdentityFixture::EndSessionAtTheService(const std::string& ASession) {
  const std::string envelope =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<SOAP-ENV:Header><APIVersion>3.0</APIVersion><SessionID>" +
      ASession + "</SessionID></SOAP-ENV:Header><SOAP-ENV:Body><Logout xmlns=\"http://tempuri.org/\"/>"
      "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  std::optional<TRawResponse> answer =
      PostTo(static_cast<uint16_t>(fService.Port()), "/?cls=soap", "text/xml", envelope, "SOAPAction: \"http://tempuri.org/Logout\"\r\n");
  if (!answer || answer->Status != 200) throw std::runtime_error("the identity service did not end the session");
}

// The session of a GetSessionInfo request is the text between the '>' of the first "<SessionID"
// tag and the next '<': "<SessionID>{A}</SessionID>" gives "{A}". It is recorded as asked, before
// any swap.
TTinyHttpReply TIdentityFixture::Forward(const TTinyHttpRequest& ARequest) {
  std::string body = ARequest.Body;
  {
    std::unique_lock<std::mutex> lock(fLock);
    fRequests.push_back(body);
    if (body.find("GetSessionInfo") != std::string::npos) {
      std::string session;
      size_t start = body.find("<SessionID");
      if (start != std::string::npos && (start = body.find('>', start)) != std::string::npos) {
        ++start;
        session = body.substr(start, body.find('<', start) - start);
      }
      fSessions.push_back(session);
      // wait releases fLock while blocked, so other requests and HeldChecks go on meanwhile. The
      // wait ends only when the whole held list is cleared, not when this one session leaves it.
      if (std::find(fHeldSessions.begin(), fHeldSessions.end(), session) != fHeldSessions.end()) {
        ++fHeld;
        fHoldEnded.wait(lock, [this] { return fHeldSessions.empty(); });
        --fHeld;
      }
    }
    // Applied after recording, so fSessions and fRequests keep what the service under test sent.
    // The match includes the surrounding '>' and '<', so only a whole element text is replaced.
    if (!fSwap.first.empty()) body = ReplaceAll(body, ">" + fSwap.first + "<", ">" + fSwap.second + "<");
  }
  // Sent outside the lock, so one slow forward does not block other requests. Content-Type
  // defaults to text/xml, and SOAPAction is passed on even when empty.
  std::optional<TRawResponse> answer =
      PostTo(static_cast<uint16_t>(fService.Port()), ARequest.Target,
             ARequest.Header("Content-Type").empty() ? "text/xml" : ARequest.Header("Content-Type"), body,
             "SOAPAction: " + ARequest.Header("SOAPAction") + "\r\n");
  TTinyHttpReply reply;
  // When the identity service gives no reply, the service under test gets a 502.
  if (!answer) {
    reply.Status = 502;
    reply.Reason = "Bad Gateway";
    return reply;
  }
  reply.Status = answer->Status;
  reply.Reason = answer->Reason;
  // Content-Type is the only header copied from the identity service's reply.
  reply.Headers.push_back("Content-Type: " + answer->Header("Content-Type"));
  reply.Body = answer->Body;
  return reply;
}

// Runs before any member is destroyed, so proxy threads waiting in Forward wake and return before
// fProxy, declared last and so destroyed first, stops.
TIdentityFixture::~TIdentityFixture() { ReleaseHeldChecks(); }

void TIdentityFixture::HoldSessionChecks(const std::vector<std::string>& ASessions) {
  std::lock_guard<std::mutex> lock(fLock);
  fHeldSessions = ASessions;
}

// The list is cleared under the lock before the notify, so every waiting Forward sees it empty on
// waking and its wait predicate holds.
void TIdentityFixture::ReleaseHeldChecks() {
  {
    std::lock_guard<std::mutex> lock(fLock);
    fHeldSessions.clear();
  }
  fHoldEnded.notify_all();
}

// Counts only the checks waiting right now; each one leaves the count once released.
int TIdentityFixture::HeldChecks() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fHeld;
}

int TIdentityFixture::SessionChecks() const {
  std::lock_guard<std::mutex> lock(fLock);
  return static_cast<int>(fSessions.size());
}

std::vector<std::string> TIdentityFixture::SessionsChecked() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fSessions;
}

std::vector<std::string> TIdentityFixture::Requests() const {
  std::lock_guard<std::mutex> lock(fLock);
  return fRequests;
}

// Only one swap is kept: a later call replaces it, and an empty ASession turns swapping off
// because Forward skips an empty first.
void TIdentityFixture::AnswerForAnotherSession(const std::string& ASession, const std::string& AAnswerFor) {
  std::lock_guard<std::mutex> lock(fLock);
  fSwap = {ASession, AAnswerFor};
}

std::string EncodingName(TEncoding AEncoding) { return AEncoding == TEncoding::enJson ? "Json" : "Soap"; }

std::string SoapEnvelope(const std::string& AOperation, const json& AParameters, const std::string& ASession) {
  std::string header = ASession.empty() ? "" : "<SessionID>" + XmlEscape(ASession) + "</SessionID>";
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
         "  <soap:Header>" + header + "</soap:Header>\n"
         "  <soap:Body><" + AOperation + " xmlns=\"http://tempuri.org/\">" + XmlContent(AParameters) + "</" +
         AOperation + "></soap:Body>\n"
         "</soap:Envelope>\n";
}

// ---------------------------------------------------------------------------------------------

TServiceUnderTest::TServiceUnderTest(TServiceHost AHost, TTestBackend ABackend, const std::string& AIdentityURL,
                                     const std::vector<std::string>& ATessarindArguments,
                                     const std::string& AServicesSettings)
    : Host(AHost),
      Backend(ABackend),
      fDatabase(std::make_unique<TACLTestDatabase>(ABackend)),
      fPool(std::make_unique<TZConnectionPool>()) {
  // Made before the host because Configuration reads the connector's location and credentials for
  // the server backends.
  fConnector = fDatabase->MakeConnector(*fPool);
  if (AHost == TServiceHost::shApache) {
    TApacheProcess::TSetup setup;
    setup.Configuration = Configuration(AIdentityURL, AServicesSettings);
    // Apache's workers open the embedded file themselves.
    if (ABackend == TTestBackend::tbEmbeddedFirebird) setup.WorkerFiles = {fDatabase->Name()};
    fProcess = std::make_unique<TApacheProcess>(setup);
    return;
  }
  TTessarindProcess::TSetup setup;
  setup.Configuration = Configuration(AIdentityURL, AServicesSettings);
  setup.Arguments = ATessarindArguments;
  fProcess = std::make_unique<TTessarindProcess>(setup);
}

TServiceUnderTest::~TServiceUnderTest() {
  fProcess.reset();  // the database goes after the service that uses it
  fConnector.reset();
  fPool.reset();
}

// The [Services] section always carries the identity URL, then AServicesSettings verbatim, so
// those settings must end with a newline to keep the next section header on its own line.
std::string TServiceUnderTest::Configuration(const std::string& AIdentityURL,
                                             const std::string& AServicesSettings) const {
  const std::string services = "[Services]\nIdentityServiceURL=" + AIdentityURL + "\n" + AServicesSettings;
  switch (Backend) {
    case TTestBackend::tbEmbeddedFirebird:
      // Embedded Firebird gets no Password line; the server backends take theirs from the test's
      // connector.
      return "[General]\nServerMode=smPersonal\n" + services +
             "[DataSource]\nDataSourceType=Firebird\nDatabaseFile=" + fDatabase->Name() + "\nUser=SYSDBA\n";
    case TTestBackend::tbFirebirdServer:
      // The type in another letter case selects the same store.
      return "[General]\nServerMode=smPersonal\n" + services + "[DataSource]\nDataSourceType=firebird\nDatabaseFile=" +
             fDatabase->Name() + "\nUser=SYSDBA\nPassword=" + fConnector->DBPassword + "\n";
    case TTestBackend::tbMariaDB:
      // Location, name and credentials come from the test's connector, so the host and the test's
      // direct reads use one database.
      return "[General]\nServerMode=smWeb\n[Cloud]\nProfileSource=LocalConfiguration\n" + services +
             "[DataSource]\nDBLocation=" + fConnector->DBLocation +
             "\nDBName=" + fConnector->DBName + "\nUser=" + fConnector->DBUserID +
             "\nPassword=" + fConnector->DBPassword + "\n";
  }
  // Reached only with a value outside the three backends.
  return {};
}

TRawResponse TServiceUnderTest::PostJson(const std::string& AOperation, const std::string& ABody) const {
  auto response = PostTo(Port(), "/tessarin?cls=json&jsonmethod=" + AOperation, "application/json", ABody);
  if (!response) throw std::runtime_error("no reply from " + HostName(Host) + " to " + AOperation);
  return *response;
}

TRawResponse TServiceUnderTest::PostSoap(const std::string& AEnvelope) const {
  auto response = PostTo(Port(), "/tessarin?cls=soap", "text/xml", AEnvelope);
  if (!response) throw std::runtime_error("no SOAP reply from " + HostName(Host));
  return *response;
}

// In JSON, SessionID is written first and the parameters after it, so a parameter named SessionID
// would replace it. In SOAP the session goes to the header instead.
TCallResult TServiceUnderTest::Call(TEncoding AEncoding, const std::string& AOperation, const json& AParameters,
                                    const std::string& ASession) const {
  if (AEncoding == TEncoding::enJson) {
    json body = json::object();
    if (!ASession.empty()) body["SessionID"] = ASession;
    for (const auto& [name, value] : AParameters.items()) body[name] = value;
    return FromJsonReply(PostJson(AOperation, body.dump()));
  }
  return FromSoapReply(AOperation, PostSoap(SoapEnvelope(AOperation, AParameters, ASession)));
}

TStoredRows TServiceUnderTest::Rows(const std::string& AObjectGUID) const {
  TStoredRows rows;
  // The host holds the embedded file exclusively, so the rows are asked of the service, with
  // Call's default session (Ann's).
  if (Backend == TTestBackend::tbEmbeddedFirebird) {
    TCallResult listed = Call(TEncoding::enJson, "GetAccessList", {{"ObjectGUID", AObjectGUID}});
    if (!listed.Ok) throw std::runtime_error("GetAccessList failed: " + listed.Error);
    for (const json& record : listed.Results["QueryResult"]["Records"])
      rows[record["TrusteeGUID"].get<std::string>()] = {record["ObjectType"].get<std::string>(),
                                                         record["TrusteeType"].get<int>(),
                                                         record["AccessRights"].get<int>()};
    return rows;
  }
  auto connection = fConnector->CreateConnection();
  auto query = connection->CreateDBRecordset(
      "SELECT ObjectType, TrusteeType, TrusteeGUID, AccessRights FROM ACLData WHERE ObjectGUID = :ObjectGUID");
  query->Prepare();
  query->ParamByName("ObjectGUID").SetAsString(AObjectGUID);
  query->Open();
  for (; !query->Eof(); query->Next()) {
    TStoredRow row{query->FieldByName("ObjectType").AsString(), query->FieldByName("TrusteeType").AsInteger(),
                   query->FieldByName("AccessRights").AsInteger()};
    // Rows with rights 0 are dropped, so such a row and a missing row compare equal. A later row
    // for the same trustee overwrites an earlier one.
    if (row.AccessRights != 0) rows[query->FieldByName("TrusteeGUID").AsString()] = row;
  }
  return rows;
}

// Each statement gets a fresh connection and its own transaction, committed at once, so its effect
// is visible to the host afterwards.
void TServiceUnderTest::Execute(const std::string& ASQL) const {
  if (Backend == TTestBackend::tbEmbeddedFirebird)
    throw std::logic_error("the embedded database is held by the host");
  auto connection = fConnector->CreateConnection();
  auto transaction = connection->CreateDBTransaction();
  transaction->StartTransaction();
  auto statement = connection->CreateDBRecordset(ASQL);
  statement->SetProperty_Transaction(transaction.get());
  statement->Execute();
  transaction->Commit();
}

// The file name comes from TodaysLogFileName, relative to the process's root.
std::string TServiceUnderTest::TodaysLog() const {
  return ReadWholeFile(fProcess->Root().File("Log/" + TodaysLogFileName()));
}

void TServiceUnderTest::InsertRow(const std::string& AObjectGUID, const std::string& AObjectType, int ATrusteeType,
                                  const std::string& ATrusteeGUID, int AAccessRights) const {
  Execute("INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights) VALUES ('" +
          AObjectGUID + "', '" + AObjectType + "', " + std::to_string(ATrusteeType) + ", '" + ATrusteeGUID + "', " +
          std::to_string(AAccessRights) + ")");
}

// The environment is registered with GoogleTest, which owns it from then on; gInstance is only a
// pointer to it, so Get must not be called before Install.
TSharedTessarindEnvironment& TSharedTessarindEnvironment::Install(std::vector<std::string> ATessarindArguments) {
  gInstance = new TSharedTessarindEnvironment(std::move(ATessarindArguments));
  ::testing::AddGlobalTestEnvironment(gInstance);
  return *gInstance;
}

// Started on first use only, so a test program that never asks for it starts no identity service.
TIdentityFixture& TSharedTessarindEnvironment::Identity() {
  if (!fIdentity) fIdentity = std::make_unique<TIdentityFixture>();
  return *fIdentity;
}

// Asking for the service first builds the identity fixture, because the service's settings must
// name the proxy's URL.
TServiceUnderTest& TSharedTessarindEnvironment::Service() {
  if (!fService)
    fService = std::make_unique<TServiceUnderTest>(TServiceHost::shTessarind, TTestBackend::tbEmbeddedFirebird,
                                                   Identity().Url(), fTessarindArguments);
  return *fService;
}

// The service goes before the identity fixture, so the host never runs without its identity
// service. Both accessors would build fresh ones if asked again.
void TSharedTessarindEnvironment::TearDown() {
  fService.reset();
  fIdentity.reset();
}
