// Records, typed lists and string lists as JSON values, and the lenient member readers.
#include "serialisation/JsonFunctions.h"

#include <array>
#include <cmath>
#include <limits>

#include "diagnostics/SystemExceptions.h"
#include "runtime/StringUtils.h"
#include "serialisation/NumberText.h"

TJSONObject CreateJSONObject(const TSerializable* ARecord) {
  // Starting from an object rather than null means SerializeJSON only has to add members, and a
  // null record still gives {}.
  TJSONObject object = TJSONObject::object();
  if (ARecord != nullptr) ARecord->SerializeJSON(object);
  return object;
}

void ReadJSONObject(const TJSONObject& AObject, TSerializable* ARecord) {
  if (ARecord != nullptr) ARecord->DeSerializeJSON(AObject);
}

TJSONObject CreateJSONList(const TAbstractList* AList) {
  TJSONObject array = TJSONObject::array();
  if (AList == nullptr) return array;
  // Each item writes itself into the array through SerializeItemJSON, in index order.
  for (int i = 0; i < AList->Count(); ++i) AList->SerializeItemJSON(i, array);
  return array;
}

void ReadJSONList(const TJSONObject& AArray, TAbstractList* AList) {
  if (AList == nullptr) return;
  // The type is checked before Clear, so a non-array leaves the list's items untouched.
  if (!AArray.is_array()) RaiseJSONInvalidType(AList->ClassName(), "array");
  AList->Clear();
  for (const TJSONObject& element : AArray) {
    // AddNewItem gives the index that DeSerializeItemJSON then fills; if an element raises, the
    // list keeps the items read before it.
    const int index = AList->AddNewItem();
    AList->DeSerializeItemJSON(index, element);
  }
}

TJSONObject CreateJSONStrings(const TStrings* AList) {
  TJSONObject array = TJSONObject::array();
  if (AList != nullptr)
    for (const std::string& item : *AList) array.push_back(item);
  return array;
}

void ReadJSONStrings(const TJSONObject& AArray, TStrings* AList) {
  if (AList == nullptr) return;
  if (!AArray.is_array()) RaiseJSONInvalidType("strings", "array");
  AList->clear();
  for (const TJSONObject& element : AArray) {
    // The list's size is the number of strings appended so far, so a number as the third element
    // is reported as "strings[2]".
    if (!element.is_string()) RaiseJSONInvalidType("strings[" + std::to_string(AList->size()) + "]", "string");
    AList->push_back(element.get<std::string>());
  }
}

void RaiseJSONInvalidType(std::string_view AMemberName, std::string_view AExpected) {
  // For member "Count" expecting "integer" the text is: Invalid JSON type for "Count": integer
  // expected.
  RaiseClientError("Invalid JSON type for \"" + std::string(AMemberName) + "\": " + std::string(AExpected) +
                       " expected",
                   -1, llDebug);
}

const TJSONObject* JSONMember(const TJSONObject& AObject, std::string_view AName) {
  // Any non-object value (an array, a scalar, null) reads as having no member at all.
  if (!AObject.is_object()) return nullptr;
  const auto it = AObject.find(std::string(AName));
  // The pointer stays valid only while AObject lives and the member is not removed.
  return it == AObject.end() ? nullptr : &*it;
}

std::string DateTimeToJSONString(TDateTime AValue) { return DateTimeToXMLText(AValue, dtf_datetime); }

std::string JSONObjectToString(const TJSONObject* ANode) {
  return ANode == nullptr ? NilString : JSONValueToString(*ANode);
}

int32_t JSONObjectToInteger(const TJSONObject* ANode) {
  return ANode == nullptr ? NilInteger : JSONValueToInteger(*ANode);
}

TBoolean JSONObjectToBoolean(const TJSONObject* ANode) {
  return ANode == nullptr ? NilBoolean : JSONValueToBoolean(*ANode);
}

TDateTime JSONObjectToDateTime(const TJSONObject* ANode) {
  // Absent and null give 0 here, and an empty string gives 0 in XMLTextToDateTime.
  if (ANode == nullptr || ANode->is_null()) return 0;
  return JSONStringToDateTime(JSONValueToString(*ANode));
}

std::string JSONValueToString(const TJSONObject& AValue) {
  switch (AValue.type()) {
    case TJSONObject::value_t::null: return NilString;
    case TJSONObject::value_t::string: return AValue.get<std::string>();
    case TJSONObject::value_t::boolean: return AValue.get<bool>() ? "true" : "false";
    // Floats take the serializers' number text rather than the library's, e.g. 1e20 gives "1E20",
    // not "1e+20".
    case TJSONObject::value_t::number_float: return DoubleToText(AValue.get<double>());
    // Integers, arrays and objects come out as compact JSON text, e.g. 42 as "42" and [1,2] as
    // "[1,2]".
    default: return AValue.dump();
  }
}

int32_t JSONValueToInteger(const TJSONObject& AValue) {
  constexpr double cMin = std::numeric_limits<int32_t>::min();
  constexpr double cMax = std::numeric_limits<int32_t>::max();
  switch (AValue.type()) {
    case TJSONObject::value_t::null: return NilInteger;
    case TJSONObject::value_t::boolean: return AValue.get<bool>() ? 1 : 0;
    case TJSONObject::value_t::number_integer:
    case TJSONObject::value_t::number_unsigned:
    case TJSONObject::value_t::number_float: {
      // Truncates toward zero: 2.9 gives 2 and -2.9 gives -2.
      const double value = std::trunc(AValue.get<double>());
      // The check is written negated so that NaN also fails it; 3000000000 raises with
      // "3000000000" as the member name.
      if (!(value >= cMin && value <= cMax)) RaiseJSONInvalidType(AValue.dump(), "32-bit integer");
      return AValue.is_number_float() ? static_cast<int32_t>(value) : AValue.get<int32_t>();
    }
    case TJSONObject::value_t::string: {
      const std::string& text = AValue.get_ref<const std::string&>();
      // An empty string reads like null.
      if (text.empty()) return NilInteger;
      const auto value = TryStrToInt(text);
      if (!value) RaiseJSONInvalidType(text, "integer");
      return *value;
    }
    // Arrays and objects raise with their type name, e.g. "array"; RaiseJSONInvalidType does not
    // return.
    default: RaiseJSONInvalidType(AValue.type_name(), "integer");
  }
}

TBoolean JSONValueToBoolean(const TJSONObject& AValue) {
  switch (AValue.type()) {
    case TJSONObject::value_t::null: return NilBoolean;
    case TJSONObject::value_t::boolean: return AValue.get<bool>() ? 1 : 0;
    case TJSONObject::value_t::number_integer:
    case TJSONObject::value_t::number_unsigned:
    // Any non-zero number is true: 0.5 and -3 give 1, and 0 gives 0.
    case TJSONObject::value_t::number_float: return AValue.get<double>() != 0 ? 1 : 0;
    case TJSONObject::value_t::string: {
      const std::string& text = AValue.get_ref<const std::string&>();
      if (text.empty()) return NilBoolean;
      // The comparison is case-sensitive: "true", "TRUE" and "yes" all read as 0.
      return (text == "1" || text == "True") ? 1 : 0;
    }
    default: RaiseJSONInvalidType(AValue.type_name(), "Boolean");
  }
}

TDateTime JSONStringToDateTime(std::string_view AText) { return XMLTextToDateTime(AText); }

// The last item of the deepest container on the path is removed while it is a scalar or an empty
// container (which the library frees without a work list).
void ReleaseJSONValue(TJSONObject& AValue) noexcept {
  // The path of containers being emptied lives on the stack, so the walk itself allocates nothing.
  std::array<TJSONObject*, cMaxReleasedJSONNesting> path;
  size_t depth = 0;
  path[depth++] = &AValue;
  while (depth > 0) {
    // Only the deepest container on the path is ever changed, so the pointers held for its
    // ancestors stay valid.
    TJSONObject& top = *path[depth - 1];
    TJSONObject* last = nullptr;
    if (top.is_array() && !top.empty())
      last = &top.get_ref<TJSONObject::array_t&>().back();
    else if (top.is_object() && !top.empty())
      last = &top.get_ref<TJSONObject::object_t&>().back().second;
    // An emptied container leaves the path; its parent then removes it as an empty item on the
    // next round.
    if (last == nullptr) {
      --depth;
      continue;
    }
    // Once the path is full, a non-empty child is popped as it stands and the library frees what
    // lies below it. For [[1,2],3], 3 is popped, then [1,2] is entered, 2 and 1 are popped, and
    // finally the empty [] is popped from the root.
    if ((last->is_array() || last->is_object()) && !last->empty() && depth < path.size()) {
      path[depth++] = last;
      continue;
    }
    if (top.is_array())
      top.get_ref<TJSONObject::array_t&>().pop_back();
    else
      top.get_ref<TJSONObject::object_t&>().pop_back();
  }
  // The root is empty or a scalar by now, so assigning null frees it without a work list.
  AValue = TJSONObject();
}
