// Web methods and their two handler registries: WebMethod is the base of every operation the
// service offers; TJSONMethods maps JSON operation names to JSON handlers and TUnitStubManager
// holds the unit stubs whose published methods are the SOAP handlers. TWebMethodUnit turns one
// declaration per operation into both handlers.
//
// Declaring an operation: its parameters and results are fields named as on the wire, listed
// once, in wire order, with the record field kinds of serialisation/RecordFields.h (so they
// encode exactly as record fields do, in XML and in JSON):
//
//   class CheckAccessRights : public TWebMethod<CheckAccessRights, AuthorizedWebMethod> {
//    public:
//     using TWebMethod::TWebMethod;
//     std::string ObjectGUID, TrusteeGUID;
//     int32_t AccessRights = 0;
//     TBoolean CheckResult = 0;
//     TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(String, ObjectGUID), TESSARIN_FIELD(String, TrusteeGUID),
//                             TESSARIN_FIELD(Integer, AccessRights))
//     TESSARIN_WEB_RESULTS(TESSARIN_FIELD(Boolean, CheckResult))
//     void Execute() override;
//   };
//
//   void RegisterTessarinWebMethods(THostContext& AContext) {   // while the context is built
//     TWebMethodUnit("_TessarinWebMethods")      // SOAP methods published as "<operation>_"
//         .Add<CheckAccessRights>("CheckAccessRights")
//         .Register(AContext.JSONMethods, AContext.StubManager);
//   }
//
// Header values (read from the SOAP header, and from the top level of the JSON request object)
// are declared with TESSARIN_WEB_HEADERS; a base class may declare them for all its operations.
// TESSARIN_WEB_DOCUMENTATION gives the operation's group, summary and description, and the
// fields' Describe/Require (RecordFields.h) their texts: the interface documents show them.
//
// Both registries belong to the host context (hosting/HostContext.h): filled while it is built,
// before the first request, and only read while requests run; they take no lock.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "serialisation/RecordFields.h"
#include "serialisation/SystemSerialiser.h"

class TCustomObjectServer;
class TJSONServer;

// Raised by the endpoints for a call they cannot dispatch ("Unknown operation ...", "Missing
// request details for ..."). Carries no code: the caller sees -1.
class EWebMethodException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "Unknown operation " + the name in double quotes + "!".
std::string UnknownOperationText(std::string_view AName);

// What the interface documents say of an operation: its group (an OpenAPI tag), a one-line
// summary and a description.
struct TOperationDocumentation {
  std::string Tag;
  std::string Summary;
  std::string Description;
};

// Base of every operation: a record of its parameters and results. A handler makes one
// instance per call:
//   1. constructs it around the server (cheap; must not depend on the parameters),
//   2. binds the header values and parameters into its fields,
//   3. calls Prepare (set-up that may fail or is costly: identity client, connection, manager),
//   4. calls DoExecute, then writes the results from its fields,
// and frees it on every path. Lives on the request's thread for one handler call. Operation
// classes live in the global namespace: their class name appears in context texts and messages.
class WebMethod : public TSerializable {
 public:
  explicit WebMethod(TCustomObjectServer& AServer) : HTTPServer(AServer) {}
  WebMethod(const WebMethod&) = delete;
  WebMethod& operator=(const WebMethod&) = delete;

  virtual void Prepare() {}
  // Runs ExecuteActions, then Execute, under the context entry "WebMethod <class>.Execute".
  // Exceptions pass unchanged (the endpoint answers them by their own kind).
  void DoExecute();
  virtual void Execute() {}
  // Checks that precede the work (the session gate of the service's methods).
  virtual void ExecuteActions() {}

  // The wire fields; operations declare their own with the macros below (none in the base).
  static const TFieldTable& HeaderTable();
  static const TFieldTable& ParameterTable();
  static const TFieldTable& ResultTable();
  // Empty texts unless the operation declares its own (TESSARIN_WEB_DOCUMENTATION).
  static const TOperationDocumentation& Documentation();

  TCustomObjectServer& HTTPServer;  // the server handling the request
};

// The base of an operation class TSelf (derived from TBase): makes TESSARIN_FIELD name TSelf's
// members and inherits the constructor.
template <class TSelf, class TBase = WebMethod>
class TWebMethod : public TBase {
 public:
  using TRecordSelf = TSelf;
  using TBase::TBase;
};

#define TESSARIN_WEB_TABLE_(Table, ...)            \
  static const TFieldTable& Table() {              \
    static const TFieldTable table{__VA_ARGS__};   \
    return table;                                  \
  }
// Inside an operation class body: its parameters, results and header values, in wire order.
#define TESSARIN_WEB_PARAMETERS(...) TESSARIN_WEB_TABLE_(ParameterTable, __VA_ARGS__)
#define TESSARIN_WEB_RESULTS(...) TESSARIN_WEB_TABLE_(ResultTable, __VA_ARGS__)
#define TESSARIN_WEB_HEADERS(...) TESSARIN_WEB_TABLE_(HeaderTable, __VA_ARGS__)
// Inside an operation class body: its group, summary and description.
#define TESSARIN_WEB_DOCUMENTATION(Tag, Summary, Description)                      \
  static const TOperationDocumentation& Documentation() {                           \
    static const TOperationDocumentation documentation{Tag, Summary, Description}; \
    return documentation;                                                           \
  }

// A JSON handler reads its parameters from the server's request object and returns the reply
// object, or a JSON null for "no result" (the endpoint then answers "{}").
using TJSONHandler = std::function<nlohmann::ordered_json(TJSONServer& Server)>;

// A SOAP handler reads its parameters through the server's request serializers and writes its
// results through the response serializer.
using TSoapHandler = std::function<void(TCustomObjectServer& Server)>;

// What the endpoints need of an operation class: how to make one, and its wire fields.
struct TWebMethodClass {
  std::unique_ptr<WebMethod> (*Create)(TCustomObjectServer& Server);
  const TFieldTable* Headers;
  const TFieldTable* Parameters;
  const TFieldTable* Results;
  const TOperationDocumentation* Documentation = nullptr;
};

template <class TMethod>
TWebMethodClass WebMethodClassOf() {
  static_assert(std::is_base_of_v<WebMethod, TMethod>, "an operation derives from WebMethod");
  return {[](TCustomObjectServer& AServer) -> std::unique_ptr<WebMethod> { return std::make_unique<TMethod>(AServer); },
          &TMethod::HeaderTable(), &TMethod::ParameterTable(), &TMethod::ResultTable(), &TMethod::Documentation()};
}

// Operation name -> JSON handler; names compare case-insensitively and the first registration
// of a name wins.
class TJSONMethods {
 public:
  // AClass is the operation's declaration (handlers made by TWebMethodUnit have one); a handler
  // registered without one is served but left out of the interface documents.
  void RegisterJSONWebMethod(std::string_view AName, TJSONHandler AHandler, const TWebMethodClass* AClass = nullptr);
  // Null when no handler has that name.
  const TJSONHandler* GetJSONWebMethod(std::string_view AName) const;
  // The registered names, as registered.
  std::vector<std::string> Names() const;
  size_t Count() const { return FMethods.size(); }
  void Clear() { FMethods.clear(); }

  struct TEntry {
    TJSONHandler Handler;
    std::optional<TWebMethodClass> Class;
  };
  struct TCaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view ALeft, std::string_view ARight) const;
  };
  using TEntries = std::map<std::string, TEntry, TCaseInsensitiveLess>;
  // Every registered operation, by name (letter case ignored).
  const TEntries& Entries() const { return FMethods; }

 private:
  TEntries FMethods;
};


// One web-method unit's SOAP face: a named stub whose published methods are the handlers.
class TUnitStub {
 public:
  explicit TUnitStub(std::string AName) : fName(std::move(AName)) {}
  virtual ~TUnitStub() = default;

  // One published method: its name, the operation it serves and that operation's declaration
  // (absent for a handler published without one: served, but left out of the WSDL).
  struct TMethod {
    std::string Name;
    std::string Operation;
    TSoapHandler Handler;
    std::optional<TWebMethodClass> Class;
  };

  const std::string& Name() const { return fName; }
  // A second method of the same name (letter case ignored) is ignored. AOperation defaults to the
  // method name.
  void PublishMethod(std::string_view AMethodName, TSoapHandler AHandler, const TWebMethodClass* AClass = nullptr,
                     std::string_view AOperation = {});
  // The published method of that name, letter case ignored; null when there is none.
  const TSoapHandler* FindMethod(std::string_view AMethodName) const;
  // The published methods in publishing order.
  const std::vector<TMethod>& Methods() const { return fMethods; }
  // The published names, in publication order.
  std::vector<std::string> MethodNames() const;

 private:
  std::string fName;
  std::vector<TMethod> fMethods;
};

// A list of unit stubs, in registration order; owns them.
class TUnitStubManager {
 public:
  void RegisterUnitStub(std::unique_ptr<TUnitStub> AStub);
  // Turns the name into an identifier (blank, "$", "." and "~" become "_") and returns the
  // method of the first stub that publishes it, or null.
  const TSoapHandler* GetStubMethodByName(std::string_view AName) const;
  const std::vector<std::unique_ptr<TUnitStub>>& UnitStubs() const { return fUnitStubs; }
  void Clear() { fUnitStubs.clear(); }

 private:
  std::vector<std::unique_ptr<TUnitStub>> fUnitStubs;
};


// The SOAP handler of an operation: header values from the request header serializer,
// parameters from the request serializer (the operation's element), results through the
// response serializer.
TSoapHandler MakeSoapHandler(const TWebMethodClass& AClass);
// The JSON handler of an operation: header values and parameters are top-level members of the
// request object; the reply holds one member per result (a JSON null when there is none).
TJSONHandler MakeJSONHandler(const TWebMethodClass& AClass);

// One web-method unit: its stub (SOAP) and its JSON operations, registered together.
class TWebMethodUnit {
 public:
  // AStubName names the unit's stub ("_TessarinWebMethods"); each operation's SOAP handler is
  // published as the operation name followed by ASoapMethodSuffix.
  explicit TWebMethodUnit(std::string AStubName, std::string ASoapMethodSuffix = "_");

  TWebMethodUnit& Add(std::string_view AOperation, const TWebMethodClass& AClass);
  template <class TMethod>
  TWebMethodUnit& Add(std::string_view AOperation) {
    return Add(AOperation, WebMethodClassOf<TMethod>());
  }

  // Registers the stub with AStubManager, then each JSON handler with AJSONMethods under its
  // operation name, in the order added. Call once.
  void Register(TJSONMethods& AJSONMethods, TUnitStubManager& AStubManager);

 private:
  std::unique_ptr<TUnitStub> fStub;
  std::string fSoapMethodSuffix;
  struct TJSONOperation {
    std::string Name;
    TJSONHandler Handler;
    TWebMethodClass Class;
  };
  std::vector<TJSONOperation> fJSONHandlers;
};
