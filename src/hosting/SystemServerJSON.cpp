#include "hosting/SystemServerJSON.h"

#include <cstdio>

#include "diagnostics/SystemExceptions.h"
#include "hosting/HttpResponse.h"
#include "hosting/SystemWebMethod.h"
#include "serialisation/JsonFunctions.h"
#include "runtime/SafeText.h"

namespace {

constexpr const char* cCRLF = "\r\n";

std::string MissingRequestDetailsText(std::string_view AName) {
  return "Missing request details for \"" + std::string(AName) + "\"!";
}

// Deeper nesting than AMax (outside strings)? Parsing itself is not recursive, but turning a
// member into text is: a request may not nest deep enough to exhaust the stack there.
bool NestsDeeperThan(std::string_view AText, int AMax) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : AText) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > AMax) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

void AppendJSONText(const TJSONObject& AValue, std::string& AOut) {
  switch (AValue.type()) {
    case TJSONObject::value_t::string:
      AOut += '"';
      AOut += EncodeJsonString(AValue.get_ref<const std::string&>());
      AOut += '"';
      break;
    case TJSONObject::value_t::array: {
      AOut += '[';
      bool first = true;
      for (const TJSONObject& item : AValue) {
        if (!first) AOut += ',';
        first = false;
        AppendJSONText(item, AOut);
      }
      AOut += ']';
      break;
    }
    case TJSONObject::value_t::object: {
      AOut += '{';
      bool first = true;
      for (const auto& [name, item] : AValue.items()) {
        if (!first) AOut += ',';
        first = false;
        AOut += '"';
        AOut += EncodeJsonString(name);
        AOut += "\":";
        AppendJSONText(item, AOut);
      }
      AOut += '}';
      break;
    }
    default:  // null, Booleans and numbers: their standard text
      AOut += AValue.dump();
      break;
  }
}

}  // namespace

std::string EncodeJsonString(std::string_view AText) {
  std::string result;
  result.reserve(AText.size() + AText.size() / 8);
  for (char c : AText) {
    switch (c) {
      case '\b': result += "\\b"; break;
      case '\t': result += "\\t"; break;
      case '\n': result += "\\n"; break;
      case '\f': result += "\\f"; break;
      case '\r': result += "\\r"; break;
      case '"': result += "\\\""; break;
      case '/': result += "\\/"; break;
      case '\\': result += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          result += escape;
        } else {
          result += c;
        }
    }
  }
  return result;
}

std::string GenerateJSONText(const TJSONObject& AValue) {
  std::string text;
  AppendJSONText(AValue, text);
  return text;
}

bool ParseJSONRequest(std::string_view ABody, TJSONObject& AObject) {
  if (NestsDeeperThan(ABody, cMaxJSONNesting)) return false;
  TJSONObject parsed = TJSONObject::parse(ABody.begin(), ABody.end(), nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return false;  // discarded (not JSON), or not one object
  AObject = std::move(parsed);
  return true;
}

// ---------------------------------------------------------------------------------------------
// TJSONSerializer

std::string TJSONSerializer::ReadString(std::string_view AName) {
  const TJSONObject* member = JSONMember(fObject, AName);
  if (!member || member->is_null()) return std::string();
  return JSONValueToString(*member);
}

bool TJSONSerializer::ChildExist(std::string_view AName) { return JSONMember(fObject, AName) != nullptr; }

// ---------------------------------------------------------------------------------------------
// TJSONServer

TJSONServer::TJSONServer(THostContext& AContext, THttpRequest& ARequest, THttpResponse& AResponse)
    : TCustomObjectServer(AContext, ARequest, AResponse), JSONMethodName(ARequest.GetURLParameterValue("jsonmethod")) {}

TJSONServer::~TJSONServer() = default;

std::string TJSONServer::GetContextDescription() { return "JSON " + TCustomObjectServer::GetContextDescription(); }

TSerializer* TJSONServer::GetRequestSerializer() {
  if (!fRequestSerializer) fRequestSerializer = std::make_unique<TJSONSerializer>(JSONRequest);
  return fRequestSerializer.get();
}

void TJSONServer::Execute() {
  const TJSONHandler* handler = Context.JSONMethods.GetJSONWebMethod(JSONMethodName);
  if (!handler) throw EWebMethodException(UnknownOperationText(JSONMethodName));
  const std::string& body = Request.GetAsText();
  if (!ParseJSONRequest(body, JSONRequest)) throw EWebMethodException(MissingRequestDetailsText(JSONMethodName));

  // The request object lives while the handler runs, whatever happens.
  struct TRequestRelease {
    TJSONServer& Server;
    ~TRequestRelease() {
      Server.fRequestSerializer.reset();
      Server.JSONRequest = TJSONObject();
    }
  } release{*this};
  const TJSONObject reply = (*handler)(*this);
  const std::string replyText = reply.is_null() ? std::string("{}") : GenerateJSONText(reply);

  if (Context.Application().GetProperty_ServerMode() == rmDebug && Context.Application().JSONMonitorEnabled)
    SendMonitorText("JSON~$!@$^" + JSONMethodName + "@@@@" + body + "@@@@" + replyText);
  Response.WriteString(replyText);
}

void TJSONServer::HandleException(const std::exception& E) {
  int32_t code = -1;
  if (auto* withCode = dynamic_cast<const EExceptionWithCode*>(&E)) code = withCode->ErrorCode;
  const std::string codeText = std::to_string(code);
  Response.AddHeader("ErrorCode", codeText);
  Response.WritelnString("{\"__jsonerror__\":\"" + EncodeJsonString(FormatErrorTextForClient(E)) +
                         "\", \"__errorcode__\":\"" + codeText + "\"}");
}

std::string TJSONServer::FormatErrorText(const std::exception& E) {
  return TCustomObjectServer::FormatErrorText(E) + "  |_JSON METHOD: " + LogSafeText(JSONMethodName) + cCRLF;
}

std::string TJSONServer::RequestSessionID() {
  TSerializer* header = GetRequestHeaderSerializer();
  return header ? header->ReadString("SessionID") : std::string();
}
