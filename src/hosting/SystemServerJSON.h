// The JSON endpoint: TJSONServer answers requests of kind rkJSON ("cls=json") by calling the JSON
// handler registered under the URL parameter "jsonmethod" with the request body parsed as one
// JSON object, and writes the handler's reply object, or the JSON error object.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "hosting/SystemServer.h"
#include "serialisation/SystemSerialiser.h"

// Reads values from the members of one JSON object (parameters and header values such as
// "SessionID" are members of the same top-level request object). Writes do nothing.
class TJSONSerializer : public TSerializer {
 public:
  // AObject is borrowed and must outlive the serializer.
  explicit TJSONSerializer(const TJSONObject& AObject) : fObject(AObject) {}

  // The member's value as text when it exists and is not null (strings as they are, other
  // values as their JSON text), else "".
  std::string ReadString(std::string_view AName) override;
  void WriteString(std::string_view, std::string_view) override {}
  // Whether the object has that member.
  bool ChildExist(std::string_view AName) override;

 private:
  const TJSONObject& fObject;
};

class TJSONServer : public TCustomObjectServer {
 public:
  // JSONMethodName := the URL parameter "jsonmethod" ("" when absent).
  TJSONServer(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse);
  ~TJSONServer() override;

  // Looks the handler up, parses the body, calls the handler and appends the reply text.
  void Execute() override;
  // The JSON error object, header "ErrorCode"; the status stays 200.
  void HandleException(const std::exception& E) override;
  std::string MetricsOperation() const override { return JSONMethodName; }
  // The base text and "  |_JSON METHOD: <name>".
  std::string FormatErrorText(const std::exception& E) override;
  // "JSON " + the base description.
  std::string GetContextDescription() override;

  // Both read the request object (valid while Execute runs); owned by the server.
  TSerializer* GetRequestSerializer() override;
  TSerializer* GetRequestHeaderSerializer() override { return GetRequestSerializer(); }
  // JSON handlers build their reply object themselves.
  TSerializer* GetResponseSerializer() override { return nullptr; }
  TSerializer* GetResponseHeaderSerializer() override { return nullptr; }
  // The request object's top-level member "SessionID" (a missing member or null: "").
  std::string RequestSessionID() override;

  std::string JSONMethodName;
  // The parsed request object while Execute runs (a JSON null otherwise).
  TJSONObject JSONRequest;

 private:
  std::unique_ptr<TJSONSerializer> fRequestSerializer;
};

// JSON string escaping (without the surrounding quotes): backspace, tab, line feed, form feed and
// carriage return become \b \t \n \f \r; '"', '/' and '\' get a backslash; other bytes below 0x20
// become \u00XX (upper-case hexadecimal); every other byte, 0x80 and above too, is copied.
std::string EncodeJsonString(std::string_view AText);

// Compact JSON text of a value with strings escaped by EncodeJsonString; members keep their order.
std::string GenerateJSONText(const TJSONObject& AValue);

// The request body as one JSON object; false for an empty body, text that is not JSON, any value
// other than an object, or nesting deeper than cMaxJSONNesting. A name given twice in one object
// keeps the place of its first member and the value of its last. Time is linear in the length.
bool ParseJSONRequest(std::string_view ABody, TJSONObject& AObject);
inline constexpr int cMaxJSONNesting = 512;

// The same, the parsed values held to AParseLimit bytes of memory (serialisation/ParseBudget.h;
// 0: no limit). AObject is changed only for jpObject.
enum TJSONRequestParse { jpObject, jpNoObject, jpOverBudget };
TJSONRequestParse ParseJSONRequestWithin(std::string_view ABody, size_t AParseLimit, TJSONObject& AObject);
