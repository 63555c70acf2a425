// Records, typed lists and string lists as JSON values, and the lenient readers of single JSON
// members that the JSON endpoint uses for parameters (a missing member reads as the sentinel).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "serialisation/SystemSerialiser.h"

// A new JSON object filled by ARecord->SerializeJSON (an empty object for null).
TJSONObject CreateJSONObject(const TSerializable* ARecord);
// ARecord->DeSerializeJSON(AObject); nothing for a null record.
void ReadJSONObject(const TJSONObject& AObject, TSerializable* ARecord);
// A new JSON array holding SerializeItemJSON of every item in order (empty for null).
TJSONObject CreateJSONList(const TAbstractList* AList);
// Nothing for a null list; otherwise clears it, then AddNewItem + DeSerializeItemJSON per element.
// Record lists take objects (or null) only, string lists strings, integer lists numbers: any
// other element raises the invalid-type error. AArray itself must be an array.
void ReadJSONList(const TJSONObject& AArray, TAbstractList* AList);
TJSONObject CreateJSONStrings(const TStrings* AList);
// Clears the list and appends the text of every element (which must be a JSON string).
void ReadJSONStrings(const TJSONObject& AArray, TStrings* AList);

// The invalid-type error: an EVLDClientException with code -1 (llDebug) naming the expected kind.
[[noreturn]] void RaiseJSONInvalidType(std::string_view AMemberName, std::string_view AExpected);

// The member AName of AObject, or null when AObject is not an object or has no such member.
const TJSONObject* JSONMember(const TJSONObject& AObject, std::string_view AName);

// XML date-time text of the value ("" for 0).
std::string DateTimeToJSONString(TDateTime AValue);

// Readers of a node that may be absent (null pointer) or JSON null:
//   string:   NilString when absent or null; strings as they are; other values as their JSON text
//   integer:  NilInteger when absent, null or ""; numbers truncated, true/false 1/0, strings
//             converted (text that is no integer raises the invalid-type error)
//   Boolean:  NilBoolean when absent, null or ""; a string is true exactly for "1" or "True";
//             other values true when non-zero / true
//   date-time: 0 when absent, null or ""; else the text read as an XML date-time
std::string JSONObjectToString(const TJSONObject* ANode);
int32_t JSONObjectToInteger(const TJSONObject* ANode);
TBoolean JSONObjectToBoolean(const TJSONObject* ANode);
TDateTime JSONObjectToDateTime(const TJSONObject* ANode);
// The same on a present value.
std::string JSONValueToString(const TJSONObject& AValue);
int32_t JSONValueToInteger(const TJSONObject& AValue);
TBoolean JSONValueToBoolean(const TJSONObject& AValue);
TDateTime JSONStringToDateTime(std::string_view AText);

// Frees the value (leaving null) without allocating, unlike the library's own teardown of an array
// or object, which allocates a work list as long as the container: a destructor that allocates
// can only end in std::terminate when memory runs out. Values nested deeper than
// cMaxReleasedJSONNesting (only ever built by code, parsed requests stop at 512) are freed by the
// library below that depth.
inline constexpr size_t cMaxReleasedJSONNesting = 1024;
void ReleaseJSONValue(TJSONObject& AValue) noexcept;
