// The framework's own web-method unit: TDBObject, the base of records that mirror a database row,
// and DummyWebMethod, which publishes it on both endpoints (SOAP stub "_SystemWebMethod", JSON
// operation "DummyWebMethod"). The operation does no work; every endpoint can call it.
#pragma once

class THostContext;

#include <cstdint>
#include <string>
#include <string_view>

#include "hosting/SystemWebMethod.h"
#include "serialisation/RecordFields.h"

class TAnyDBRecordset;

enum TDBObjectStatus : uint8_t { dbsModified, dbsDeleted, dbsNew, dbsUnChanged };
enum TDBObjectUpdateStatus : uint8_t { dusUnchanged, dusModifiedByOthers, dusDeletedByOthers };

inline constexpr std::string_view TDBObjectStatus_EnumValues = "dbsModified|dbsDeleted|dbsNew|dbsUnChanged";
inline constexpr std::string_view TDBObjectUpdateStatus_EnumValues =
    "dusUnchanged|dusModifiedByOthers|dusDeletedByOthers";

// A record that mirrors a database row. XML: "Status" and "UpdateStatus" by member name; JSON:
// both by ordinal, read only when present.
class TDBObject : public TRecord<TDBObject> {
 public:
  TDBObjectStatus Status = dbsUnChanged;
  TDBObjectUpdateStatus UpdateStatus = dusDeletedByOthers;

  // The row's framework identifier ("" here) and last-modified time stamp (now, local time).
  virtual std::string VelderGUID() const { return std::string(); }
  virtual TDateTime VelderLMTS() const;
  virtual bool IsChanged() const { return Status != dbsUnChanged; }
  // Filled in by records that map real tables; nothing here.
  virtual void Load(void* /*AProvider*/, TAnyDBRecordset& /*ARecordset*/) {}
  virtual void Bind(void* /*AProvider*/, TAnyDBRecordset& /*ARecordset*/, int /*AOperation*/) {}

  TESSARIN_FIELDS(TESSARIN_FIELD(Enum, Status, TDBObjectStatus_EnumValues)
                      .Describe("The row's state in the framework's own bookkeeping."),
                  TESSARIN_FIELD(Enum, UpdateStatus, TDBObjectUpdateStatus_EnumValues)
                      .Describe("What others did to the row meanwhile, in the framework's bookkeeping."))
};

// Carries a TDBObject so that the record is part of the published interface.
class DummyWebMethod : public TWebMethod<DummyWebMethod> {
 public:
  using TWebMethod::TWebMethod;
  TESSARIN_WEB_DOCUMENTATION("Framework", "Publish the framework's record",
                             "Does nothing; it makes the framework's TDBObject record part of the interface.")

  TDBObject DBObject;

  TESSARIN_WEB_PARAMETERS(TESSARIN_FIELD(Object, DBObject).Describe("Any record; it is not read."))
};

// Registers the unit: stub "_SystemWebMethod" publishing "DummyWebMethod", and the JSON
// operation "DummyWebMethod".
void RegisterSystemWebMethods(THostContext& AContext);
