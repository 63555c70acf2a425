// JSON calls with many members, built from a short description so that a few dozen input bytes
// stand for a body of thousands of members: long objects, duplicate keys, long and deep arrays,
// the operation's own parameter names among generated ones. The body goes through the whole
// request path like fuzz_json_request; whatever the body, the answer must be one JSON object text,
// and when the call succeeds with exactly one plain "Number" member its reply echoes that number.
//
// The input: byte 0 picks the operation (as in fuzz_json_request); then groups of three bytes
// [form][count][kind] and, for the string kinds, the text up to the next 0xFF byte:
//   form bits 0-1: where the group goes: 0 the body object, 1 the "Item" record, 2 a new record of
//                  "Items" (a list of records), 3 the first item record of a new "Groups" record;
//   form bits 2-3: the key: 0 a numbered key ("k17"), 1 a parameter or field name chosen by
//                  count, 2 one key repeated (a duplicate per member), 3 numbered parameter names;
//   form bits 4-6: the repeat: count × 4^bits members (bounded by cMaxMembers in all);
//   kind bits 0-2: the value: number, the text, true, null, an array of count items, arrays
//                  nested count deep, an object of count members, the text as a number.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzEchoMethod.h"
#include "FuzzJsonCall.h"

namespace {

constexpr size_t cMaxMembers = 2048;      // generated members and array items per body
constexpr size_t cMaxBodyBytes = 1 << 20;  // the generated body
constexpr size_t cMaxNesting = 600;        // past the service's nesting limit of 512

const char* const cNames[] = {"SessionID", "Text",  "Number", "Big",  "Ratio", "Flag",  "Kind",
                              "When",      "Names", "Numbers", "Items", "Groups", "Flat", "Words",
                              "Item",      "Any",   "Name",   "Count", "Title", "Tags",  "number"};
constexpr size_t cNameCount = sizeof cNames / sizeof cNames[0];

class TBodyBuilder {
 public:
  TBodyBuilder(const uint8_t* AData, size_t ASize) : fData(AData), fEnd(AData + ASize) {}

  // The body text; NumberCount and Number describe the top-level "Number" members written.
  std::string Build() {
    std::string item, items, groups;
    while (fData + 3 <= fEnd && fBudget > 0) {
      const uint8_t form = fData[0], count = fData[1], kind = fData[2];
      fData += 3;
      const std::string text = (kind & 7) == 1 || (kind & 7) == 7 ? TakeText() : std::string();
      std::string* target = &fBody;
      switch (form & 3) {
        case 1: target = &item; break;
        case 2: items += items.empty() ? "{" : "},{"; target = &items; break;
        case 3: groups += groups.empty() ? "{\"Items\":[{" : "}]},{\"Items\":[{"; target = &groups; break;
      }
      const size_t repeat = std::min<size_t>(size_t{count} << (2 * ((form >> 4) & 7)), fBudget);
      for (size_t i = 0; i < repeat && fBudget > 0 && fBody.size() + target->size() < cMaxBodyBytes; ++i) {
        --fBudget;
        const std::string key = Key(form, count, i);
        const bool wasEmpty = target->empty() || target->back() == '{';
        if (!wasEmpty) *target += ',';
        *target += '"' + key + "\":";
        const size_t valueStart = target->size();
        AppendValue(*target, kind, count, text);
        if (target == &fBody && key == "Number") NoteNumber(std::string_view(*target).substr(valueStart));
      }
    }
    std::string body = "{" + fBody;
    auto appendMember = [&body](std::string_view AName, const std::string& AValue) {
      if (body.size() > 1) body += ',';
      body += '"' + std::string(AName) + "\":" + AValue;
    };
    if (!item.empty()) appendMember("Item", "{" + item + "}");
    if (!items.empty()) appendMember("Items", "[" + items + "}]");
    if (!groups.empty()) appendMember("Groups", "[" + groups + "}]}]");
    return body + "}";
  }

  int NumberCount = 0;
  std::string Number;
  bool RawText = false;

 private:
  std::string TakeText() {
    const uint8_t* stop = std::find(fData, fEnd, 0xFF);
    std::string text(reinterpret_cast<const char*>(fData), stop - fData);
    fData = stop == fEnd ? stop : stop + 1;
    return text;
  }

  static std::string Key(uint8_t AForm, uint8_t ACount, size_t AIndex) {
    switch ((AForm >> 2) & 3) {
      case 0: return "k" + std::to_string(AIndex);
      case 1: return cNames[(ACount + AIndex) % cNameCount];
      case 2: return cNames[ACount % cNameCount];
      default: return cNames[AIndex % cNameCount] + std::to_string(AIndex / cNameCount);
    }
  }

  void AppendValue(std::string& AOut, uint8_t AKind, uint8_t ACount, const std::string& AText) {
    switch (AKind & 7) {
      case 0: AOut += std::to_string(static_cast<int>(AKind >> 3) - 16); break;
      case 1: AOut += '"' + EscapeText(AText) + '"'; break;
      case 2: AOut += "true"; break;
      case 3: AOut += "null"; break;
      case 4: {  // an array of ACount items: numbers or texts by the kind's next bit
        AOut += '[';
        for (size_t i = 0; i < ACount && fBudget > 0; ++i, --fBudget) {
          if (i) AOut += ',';
          AOut += AKind & 8 ? '"' + std::to_string(i) + '"' : std::to_string(i);
        }
        AOut += ']';
        break;
      }
      case 5: {  // arrays nested up to cMaxNesting deep around one number
        const size_t depth = std::min<size_t>(size_t{ACount} * (AKind & 8 ? 4 : 1), cMaxNesting);
        AOut.append(depth, '[');
        AOut += '1';
        AOut.append(depth, ']');
        break;
      }
      case 6: {  // an object of ACount members, the keys numbered or all the same
        AOut += '{';
        for (size_t i = 0; i < ACount && fBudget > 0; ++i, --fBudget) {
          if (i) AOut += ',';
          AOut += '"' + (AKind & 8 ? std::string("Name") : cNames[i % cNameCount] + std::to_string(i)) + "\":" +
                  std::to_string(i);
        }
        AOut += '}';
        break;
      }
      default:  // raw text where a value goes (it may hold members of its own)
        AOut += AText.empty() ? "0" : AText;
        RawText = RawText || !AText.empty();
        break;
    }
  }

  // Only texts that stay inside the quotes: the raw kind (7) is for malformed bodies.
  static std::string EscapeText(const std::string& AText) {
    std::string escaped;
    for (char c : AText) {
      if (c == '"' || c == '\\') escaped += '\\';
      if (static_cast<unsigned char>(c) < 0x20) escaped += "\\u00" + std::string{"0123456789abcdef"[(c >> 4) & 15], "0123456789abcdef"[c & 15]};
      else escaped += c;
    }
    return escaped;
  }

  void NoteNumber(std::string_view AValue) {
    ++NumberCount;
    Number = std::string(AValue);
  }

  const uint8_t* fData;
  const uint8_t* fEnd;
  size_t fBudget = cMaxMembers;
  std::string fBody;
};

// The "Number" the reply of a successful FuzzEcho call must hold, when the request settles it:
// one top-level "Number" given as a plain integer of the parameter's range.
bool ExpectedNumber(const TBodyBuilder& ABuilder, int64_t& ANumber) {
  if (ABuilder.RawText || ABuilder.NumberCount != 1 || ABuilder.Number.empty()) return false;
  const std::string& text = ABuilder.Number;
  if (text.find_first_not_of("-0123456789") != std::string::npos || text.size() > 10) return false;
  ANumber = std::strtoll(text.c_str(), nullptr, 10);
  return text == std::to_string(ANumber) && ANumber >= INT32_MIN && ANumber <= INT32_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  RegisterFuzzEcho();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  if (ASize == 0) return 0;
  static const char* const operations[] = {"FuzzEcho", "dummywebmethod", "NoSuchOperation"};
  const int operation = AData[0] % 3;
  TBodyBuilder builder(AData + 1, ASize - 1);
  const std::string body = builder.Build();

  const TFuzzJsonReply answer = CallJsonOperation(operations[operation], body);
  const std::string& reply = answer.Text;
  const bool failed = answer.Failed;
  int64_t number = 0;
  if (!failed && operation == 0 && ExpectedNumber(builder, number)) {
    // The reply's records have no member of that name and its texts escape quotes, so the text
    // below occurs once, as the top-level member (the reply may hold bytes that are not UTF-8:
    // the unset text parameters come back as the service's nil text).
    const std::string expected = ",\"Number\":" + std::to_string(number) + ",";
    if (reply.find(expected) == std::string::npos) std::abort();
  }
  return 0;
}
