// The web method both request fuzz targets call: a parameter of every field kind (texts,
// numbers, enumeration, dates, arrays, lists of records holding lists, polymorphic records), each
// sent back as a result of the same kind, so that binding and reply writing both meet every kind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "hosting/SystemWebMethod.h"
#include "serialisation/RecordFields.h"
#include "serialisation/TypedLists.h"

enum TFuzzKind : uint8_t { fkOne, fkTwo, fkThree };

class TFuzzItem : public TRecord<TFuzzItem> {
 public:
  std::string Name;
  int32_t Count = 0;
  TBoolean Flag = 0;
  TDateTime When = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Name), TESSARIN_FIELD(Integer, Count), TESSARIN_FIELD(Boolean, Flag),
                  TESSARIN_FIELD(DateTime, When))
};
TESSARIN_DECLARE_LIST(TFuzzItem);

// A record holding lists of records: nesting as deep as the service's own replies.
class TFuzzGroup : public TRecord<TFuzzGroup> {
 public:
  std::string Title;
  _TFuzzItemList Items;
  TStrings Tags;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, Title), TESSARIN_FIELD(EncodedArray, Items),
                  TESSARIN_FIELD(EncodedStrings, Tags))
};
TESSARIN_DECLARE_LIST(TFuzzGroup);

// The same fields are the parameters and the results.
#define TESSARIN_FUZZ_ECHO_FIELDS                                                                                  \
  TESSARIN_FIELD(String, Text), TESSARIN_FIELD(Integer, Number), TESSARIN_FIELD(Int64, Big),                       \
      TESSARIN_FIELD(Double, Ratio), TESSARIN_FIELD(Boolean, Flag), TESSARIN_FIELD(Enum, Kind, "fkOne|fkTwo|fkThree"), \
      TESSARIN_FIELD(DateTime, When), TESSARIN_FIELD(EncodedArray, Names), TESSARIN_FIELD(EncodedArray, Numbers),  \
      TESSARIN_FIELD(EncodedArray, Items), TESSARIN_FIELD(EncodedArray, Groups), TESSARIN_FIELD(PolyList, Flat),   \
      TESSARIN_FIELD(Strings, Words), TESSARIN_FIELD(Object, Item), TESSARIN_FIELD(PolyObject, Any)

class FuzzEcho : public TWebMethod<FuzzEcho> {
 public:
  using TWebMethod::TWebMethod;
  std::string SessionID, Text;
  int32_t Number = 0;
  int64_t Big = 0;
  double Ratio = 0;
  TBoolean Flag = 0;
  TFuzzKind Kind = fkOne;
  TDateTime When = 0;
  _StringList Names;
  _IntegerList Numbers;
  _TFuzzItemList Items;
  _TFuzzGroupList Groups;
  _TFuzzItemList Flat;
  TStrings Words;
  TFuzzItem Item;
  std::unique_ptr<TFuzzItem> Any;

  TESSARIN_WEB_HEADERS(TESSARIN_FIELD(String, SessionID))
  TESSARIN_WEB_PARAMETERS(TESSARIN_FUZZ_ECHO_FIELDS)
  TESSARIN_WEB_RESULTS(TESSARIN_FUZZ_ECHO_FIELDS)
};

// The record class the echo's "Any" field names; the endpoints and "FuzzEcho" on both of them
// come with the library context (FuzzContext.cpp), built at the first request.
inline void RegisterFuzzEcho() { RegisterSerializable("FuzzItem", ClassOf<TFuzzItem>()); }
