#include "hosting/SystemServerJSON.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "diagnostics/SystemExceptions.h"
#include "hosting/HttpResponse.h"
#include "hosting/SystemWebMethod.h"
#include "serialisation/JsonFunctions.h"
#include "serialisation/ParseBudget.h"
#include "runtime/SafeText.h"

namespace {

constexpr const char* cCRLF = "\r\n";

std::string MissingRequestDetailsText(std::string_view AName) {
  return "Missing request details for \"" + std::string(AName) + "\"!";
}

std::string RequestOverBudgetText(size_t AParseLimit) {
  return "Request too large to process: " + ParseBudgetExceededText(AParseLimit) + "!";
}

// Builds the request object from the parser's events (nlohmann's SAX interface) under a memory
// budget, with members found in time linear in their number: the library's own object type
// searches its keys one by one on every insertion, quadratic in the members of one object. An
// object's members are collected in a plain list; when it closes, repeated names are found by
// sorting and the value of the last one takes the place of the first (what the library's own parse
// does), then the members move into the object in order.
class TJSONRequestBuilder {
 public:
  using TNumberInteger = TJSONObject::number_integer_t;
  using TNumberUnsigned = TJSONObject::number_unsigned_t;
  using TNumberFloat = TJSONObject::number_float_t;
  using TText = TJSONObject::string_t;

  explicit TJSONRequestBuilder(size_t AParseLimit) : fBudget(AParseLimit) {}
  // What a stopped parse had built is freed without allocating.
  ~TJSONRequestBuilder() {
    for (TFrame& frame : fFrames) {
      ReleaseJSONValue(frame.Array);
      for (auto& member : frame.Members) ReleaseJSONValue(member.second);
    }
    ReleaseJSONValue(fResult);
  }
  TJSONRequestBuilder(const TJSONRequestBuilder&) = delete;
  TJSONRequestBuilder& operator=(const TJSONRequestBuilder&) = delete;

  // The parsed object once the parse succeeded.
  TJSONObject& Result() { return fResult; }
  bool OverBudget() const { return fBudget.Exceeded(); }

  // The parser's events (names fixed by the library); false stops it.
  bool null() { return Add(TJSONObject(nullptr)); }
  bool boolean(bool AValue) { return Add(TJSONObject(AValue)); }
  bool number_integer(TNumberInteger AValue) { return Add(TJSONObject(AValue)); }
  bool number_unsigned(TNumberUnsigned AValue) { return Add(TJSONObject(AValue)); }
  bool number_float(TNumberFloat AValue, const TText&) { return Add(TJSONObject(AValue)); }
  bool string(TText& AValue) {
    // The library keeps a string value in a string object of its own.
    if (!fBudget.Charge(sizeof(TText) + 16 + StringHeapBytes(AValue.size()))) return false;
    return Add(TJSONObject(std::move(AValue)));
  }
  bool binary(TJSONObject::binary_t&) { return false; }  // never produced from text
  bool start_object(std::size_t) { return Open(true); }
  bool key(TText& AName) {
    if (!fBudget.Charge(StringHeapBytes(AName.size()))) return false;
    fFrames.back().Key = std::move(AName);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct TFrame {
    bool IsObject = false;
    TJSONObject Array;                                   // an array's items
    std::vector<std::pair<TText, TJSONObject>> Members;  // an object's members as they came
    TText Key;                                           // the name of the member being read
  };

  bool Open(bool AIsObject) {
    // Only an object is a request: anything else is refused at its first byte.
    if (fFrames.empty() && (!AIsObject || fDone)) return false;
    if (fFrames.size() >= static_cast<size_t>(cMaxJSONNesting)) return false;
    if (!fBudget.Charge(sizeof(TFrame) + 64)) return false;  // the container the library allocates
    TFrame& frame = fFrames.emplace_back();
    frame.IsObject = AIsObject;
    if (!AIsObject) frame.Array = TJSONObject::array();
    return true;
  }

  bool Close() {
    TFrame frame = std::move(fFrames.back());
    fFrames.pop_back();
    if (!frame.IsObject) return Add(std::move(frame.Array));
    return Add(MembersToObject(frame.Members));
  }

  static TJSONObject MembersToObject(std::vector<std::pair<TText, TJSONObject>>& AMembers) {
    const size_t count = AMembers.size();
    // dropped[i]: a later member of the same name gave its value to the first one.
    std::vector<bool> dropped(count, false);
    if (count > 1) {
      // Sorted by the names' hashes (integers sort fast), equal hashes by name, equal names by
      // place: a run of one name starts with its first member and ends with its last.
      struct TEntry {
        size_t Hash;
        uint32_t Index;
      };
      std::vector<TEntry> order(count);
      const std::hash<std::string_view> hasher;
      for (size_t i = 0; i < count; ++i) order[i] = {hasher(AMembers[i].first), static_cast<uint32_t>(i)};
      auto name = [&](const TEntry& AEntry) -> const TText& { return AMembers[AEntry.Index].first; };
      std::sort(order.begin(), order.end(), [&](const TEntry& ALeft, const TEntry& ARight) {
        if (ALeft.Hash != ARight.Hash) return ALeft.Hash < ARight.Hash;
        if (const int compared = name(ALeft).compare(name(ARight)); compared != 0) return compared < 0;
        return ALeft.Index < ARight.Index;
      });
      for (size_t first = 0; first < count;) {
        size_t last = first;
        while (last + 1 < count && order[last + 1].Hash == order[first].Hash &&
               name(order[last + 1]) == name(order[first]))
          ++last;
        if (last != first) {
          AMembers[order[first].Index].second = std::move(AMembers[order[last].Index].second);
          for (size_t i = first + 1; i <= last; ++i) dropped[order[i].Index] = true;
        }
        first = last + 1;
      }
    }
    TJSONObject object = TJSONObject::object();
    auto& members = object.get_ref<TJSONObject::object_t&>();
    members.reserve(count);  // no reallocation: the keys of the library's pairs cannot move
    for (size_t i = 0; i < count; ++i)
      if (!dropped[i]) members.emplace_back(std::move(AMembers[i].first), std::move(AMembers[i].second));
    return object;
  }

  bool Add(TJSONObject&& AValue) {
    if (fFrames.empty()) {
      if (fDone || !AValue.is_object()) return false;
      fResult = std::move(AValue);
      fDone = true;
      return true;
    }
    TFrame& frame = fFrames.back();
    if (frame.IsObject) {
      // The pair in the list (its growth included) and the pair in the object.
      if (!fBudget.Charge(3 * sizeof(std::pair<TText, TJSONObject>))) return false;
      frame.Members.emplace_back(std::move(frame.Key), std::move(AValue));
    } else {
      if (!fBudget.Charge(2 * sizeof(TJSONObject))) return false;
      frame.Array.get_ref<TJSONObject::array_t&>().push_back(std::move(AValue));
    }
    return true;
  }

  TParseBudget fBudget;
  std::vector<TFrame> fFrames;
  TJSONObject fResult;
  bool fDone = false;
};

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

TJSONRequestParse ParseJSONRequestWithin(std::string_view ABody, size_t AParseLimit, TJSONObject& AObject) {
  TJSONRequestBuilder builder(AParseLimit);
  if (!TJSONObject::sax_parse(ABody.begin(), ABody.end(), &builder))
    return builder.OverBudget() ? jpOverBudget : jpNoObject;
  AObject = std::move(builder.Result());
  return jpObject;
}

bool ParseJSONRequest(std::string_view ABody, TJSONObject& AObject) {
  return ParseJSONRequestWithin(ABody, 0, AObject) == jpObject;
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
  const size_t parseLimit = ParseBudgetForBody(body.size());
  switch (ParseJSONRequestWithin(body, parseLimit, JSONRequest)) {
    case jpObject: break;
    case jpNoObject: throw EWebMethodException(MissingRequestDetailsText(JSONMethodName));
    case jpOverBudget: throw EWebMethodException(RequestOverBudgetText(parseLimit));
  }

  // The request object lives while the handler runs, whatever happens.
  struct TRequestRelease {
    TJSONServer& Server;
    ~TRequestRelease() {
      Server.fRequestSerializer.reset();
      ReleaseJSONValue(Server.JSONRequest);
    }
  } release{*this};
  const TJSONObject reply = (*handler)(*this);
  const std::string replyText = reply.is_null() ? std::string("{}") : GenerateJSONText(reply);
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
