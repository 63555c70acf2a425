/*
 * Implements the web-method base, the JSON and SOAP handler registries, and the factories that
 * turn an operation's declaration into handlers. TWebMethodUnit::Add builds two handlers per
 * operation. The SOAP one is published in the unit's stub under the operation name plus a suffix.
 * The JSON one is held back until Register hands the stub to the stub manager and the JSON
 * handlers to the JSON registry. Every handler makes a fresh WebMethod, binds header values and
 * parameters into its fields, calls Prepare and then DoExecute, and writes the results. Lookups
 * ignore letter case, and a repeated name keeps its first handler.
 */
#include "hosting/SystemWebMethod.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "diagnostics/SystemExceptions.h"
#include "hosting/SystemServer.h"
#include "hosting/SystemServerJSON.h"
#include "runtime/StringUtils.h"
#include "serialisation/SystemXML.h"

std::string UnknownOperationText(std::string_view AName) {
  return "Unknown operation \"" + std::string(AName) + "\"!";
}

// ---------------------------------------------------------------------------------------------
// WebMethod

void WebMethod::DoExecute() {
  // The scope stays open across both calls, so anything raised by ExecuteActions or Execute is
  // raised under this context entry. ExecuteActions runs first, so a check that throws there keeps
  // Execute from running.
  TContextScope scope("WebMethod %s.Execute", {ClassName()});
  ExecuteActions();
  Execute();
}

namespace {
// A function-local static is built on first use, so the empty table does not depend on the order
// in which static objects of other files are initialised.
const TFieldTable& NoFields() {
  static const TFieldTable none;
  return none;
}
}  // namespace

// These are static, not virtual: WebMethodClassOf reaches them through the operation class, so a
// table declared with the TESSARIN_WEB_* macros hides the empty one, and an undeclared table falls
// back to it.
const TFieldTable& WebMethod::HeaderTable() { return NoFields(); }
const TFieldTable& WebMethod::ParameterTable() { return NoFields(); }
const TFieldTable& WebMethod::ResultTable() { return NoFields(); }

const TOperationDocumentation& WebMethod::Documentation() {
  static const TOperationDocumentation none;
  return none;
}

// ---------------------------------------------------------------------------------------------
// JSON handlers

bool TJSONMethods::TCaseInsensitiveLess::operator()(std::string_view ALeft, std::string_view ARight) const {
  // Bytes are compared after tolower, and each is cast to unsigned char first because tolower of a
  // negative char is undefined. For example, "GetUser" and "GETUSER" compare equal, so the map
  // holds them as one key.
  return std::lexicographical_compare(ALeft.begin(), ALeft.end(), ARight.begin(), ARight.end(), [](char ALeftChar, char ARightChar) {
    return std::tolower(static_cast<unsigned char>(ALeftChar)) < std::tolower(static_cast<unsigned char>(ARightChar));
  });
}

void TJSONMethods::RegisterJSONWebMethod(std::string_view AName, TJSONHandler AHandler, const TWebMethodClass* AClass) {
  // The declaration is copied into the entry, so the caller's TWebMethodClass need not outlive the
  // call; its table pointers still refer to the operations' static tables.
  TEntry entry{std::move(AHandler), AClass ? std::optional<TWebMethodClass>(*AClass) : std::nullopt};
  FMethods.try_emplace(std::string(AName), std::move(entry));  // an existing name keeps its handler
}

// The comparator is transparent, so find takes the string_view without building a std::string. The
// returned pointer stays valid until its entry is erased, for example by Clear.
const TJSONHandler* TJSONMethods::GetJSONWebMethod(std::string_view AName) const {
  auto found = FMethods.find(AName);
  return found == FMethods.end() ? nullptr : &found->second.Handler;
}

// The names come in the map's case-insensitive sort order, not in registration order, each spelled
// as it was first registered.
std::vector<std::string> TJSONMethods::Names() const {
  std::vector<std::string> names;
  names.reserve(FMethods.size());
  for (const auto& entry : FMethods) names.push_back(entry.first);
  return names;
}

// ---------------------------------------------------------------------------------------------
// SOAP handlers

std::vector<std::string> TUnitStub::MethodNames() const {
  std::vector<std::string> names;
  names.reserve(fMethods.size());
  for (const auto& method : fMethods) names.push_back(method.Name);
  return names;
}

void TUnitStub::PublishMethod(std::string_view AMethodName, TSoapHandler AHandler, const TWebMethodClass* AClass,
                              std::string_view AOperation) {
  // The duplicate test goes through FindMethod, so "foo" published after "Foo" is dropped.
  if (FindMethod(AMethodName)) return;
  fMethods.push_back({std::string(AMethodName), std::string(AOperation.empty() ? AMethodName : AOperation),
                      std::move(AHandler), AClass ? std::optional<TWebMethodClass>(*AClass) : std::nullopt});
}

// This is a linear scan with SameText. The pointer points into fMethods, so a later PublishMethod
// that grows the vector can leave it dangling.
const TSoapHandler* TUnitStub::FindMethod(std::string_view AMethodName) const {
  for (const TMethod& method : fMethods)
    if (SameText(method.Name, AMethodName)) return &method.Handler;
  return nullptr;
}

void TUnitStubManager::RegisterUnitStub(std::unique_ptr<TUnitStub> AStub) { fUnitStubs.push_back(std::move(AStub)); }

const TSoapHandler* TUnitStubManager::GetStubMethodByName(std::string_view AName) const {
  std::string identifier(AName);
  // For example, "Get.Item$1" is looked up as "Get_Item_1". The first stub in registration order
  // that publishes it wins.
  std::replace_if(
      identifier.begin(), identifier.end(), [](char AChar) { return AChar == ' ' || AChar == '$' || AChar == '.' || AChar == '~'; }, '_');
  for (const auto& stub : fUnitStubs)
    if (const TSoapHandler* method = stub->FindMethod(identifier)) return method;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Handlers made from an operation's declaration

namespace {

// The serializer a handler reads from or writes to; the endpoints always provide theirs.
TSerializer& Required(TSerializer* ASerializer, std::string_view AWhat) {
  // A missing serializer is reported at llError with its role in the text, for example "The server
  // provides no response serializer".
  if (!ASerializer) RaiseError("The server provides no %s serializer", {AWhat}, 0, llError);
  return *ASerializer;
}

}  // namespace

TSoapHandler MakeSoapHandler(const TWebMethodClass& AClass) {
  // The declaration is captured by value, so the handler keeps its own copy. The unique_ptr frees
  // the operation on every path, including exceptions.
  return [AClass](TCustomObjectServer& AServer) {
    std::unique_ptr<WebMethod> method = AClass.Create(AServer);
    // The header serializer is required only when headers are declared, and the response
    // serializer only when results are. The request serializer is required even for an empty
    // parameter table.
    if (!AClass.Headers->empty())
      DeSerializeFields(*AClass.Headers, *method, Required(AServer.GetRequestHeaderSerializer(), "request header"));
    DeSerializeFields(*AClass.Parameters, *method, Required(AServer.GetRequestSerializer(), "request"));
    method->Prepare();
    method->DoExecute();
    if (!AClass.Results->empty())
      SerializeFields(*AClass.Results, *method, Required(AServer.GetResponseSerializer(), "response"));
  };
}

TJSONHandler MakeJSONHandler(const TWebMethodClass& AClass) {
  return [AClass](TJSONServer& AServer) -> TJSONObject {
    std::unique_ptr<WebMethod> method = AClass.Create(AServer);
    // Header values and parameters both come from the top level of the same request object, so a
    // header and a parameter with the same name read the same member.
    DeSerializeFieldsJSON(*AClass.Headers, *method, AServer.JSONRequest);
    DeSerializeFieldsJSON(*AClass.Parameters, *method, AServer.JSONRequest);
    method->Prepare();
    method->DoExecute();
    if (AClass.Results->empty()) return TJSONObject();  // no result: the endpoint answers "{}"
    // The reply starts as an empty object, so it is "{}" rather than null even if serialisation
    // writes no member.
    TJSONObject reply = TJSONObject::object();
    SerializeFieldsJSON(*AClass.Results, *method, reply);
    return reply;
  };
}

// The stub lives here until Register moves it out; a null fStub is what marks the unit as
// registered.
TWebMethodUnit::TWebMethodUnit(std::string AStubName, std::string ASoapMethodSuffix)
    : fStub(std::make_unique<TUnitStub>(std::move(AStubName))), fSoapMethodSuffix(std::move(ASoapMethodSuffix)) {}

TWebMethodUnit& TWebMethodUnit::Add(std::string_view AOperation, const TWebMethodClass& AClass) {
  if (!fStub) RaiseError("Web-method unit registered already; %s not added", {AOperation}, 0, llError);
  // For example, operation "CheckAccessRights" with suffix "_" is published as
  // "CheckAccessRights_", and the stub entry keeps the bare name as its operation.
  fStub->PublishMethod(std::string(AOperation) + fSoapMethodSuffix, MakeSoapHandler(AClass), &AClass, AOperation);
  // JSON handlers wait here so that Register hands both registries a unit's operations in one
  // step.
  fJSONHandlers.push_back({std::string(AOperation), MakeJSONHandler(AClass), AClass});
  return *this;
}

void TWebMethodUnit::Register(TJSONMethods& AJSONMethods, TUnitStubManager& AStubManager) {
  if (!fStub) return;  // registered already
  AStubManager.RegisterUnitStub(std::move(fStub));
  for (auto& [operation, handler, declaration] : fJSONHandlers)
    AJSONMethods.RegisterJSONWebMethod(operation, std::move(handler), &declaration);
  fJSONHandlers.clear();
}
