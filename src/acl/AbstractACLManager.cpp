/*
 * Validates each public ACL operation's arguments, records them as a context entry through
 * RunInContext, and hands the work to the store's Do* method. Reads go through TimedStoreCall
 * alone. Changes go through RunInTransaction, which connects, lets the store order writers on the
 * affected object GUIDs, runs the body in a TTransactionGuard and commits. It retries transient
 * conflicts with random back-off while a time budget allows. The change-wait limits are
 * process-wide and read and written under one mutex. The file also copies a row into TS_ACL and
 * formats context entries.
 */
#include "acl/AbstractACLManager.h"

#include <chrono>
#include <mutex>
#include <random>
#include <thread>

#include "acl/StoreMetrics.h"
#include "acl/TransactionGuard.h"
#include "database/DatabaseErrors.h"

namespace {

// Outer messages for RaiseError; the underlying exception is carried as their cause.
constexpr std::string_view cGrantFailed = "Grant access failed.";
constexpr std::string_view cRevokeFailed = "Revoke access failed.";
constexpr std::string_view cSetFailed = "Set access rights failed.";
// Client error codes: 101 for rejected arguments, 103 for a query filter that names neither
// objects nor types.
constexpr int32_t cInvalidInput = 101;
constexpr int32_t cInvalidQuery = 103;

[[noreturn]] void RaiseInvalidInput(std::string_view AText) { RaiseClientError(AText, cInvalidInput, llDebug); }

// Values the caller did not give: both endpoints read an absent text as "" and an absent mask as
// NilInteger (a mask is declared required, serialisation/RecordFields.h). Neither sentinel is
// ever stored or compared: NilString's bytes are no text, and NilInteger is no mask.
bool IsEmptyText(const std::string& AValue) { return AValue.empty() || AValue == NilString; }
bool IsAbsentMask(int32_t AValue) { return AValue == NilInteger; }

void CheckEmptyParam(const std::string& AParamValue, std::string_view AParamName) {
  if (IsEmptyText(AParamValue)) RaiseClientError("%s can not be empty", {AParamName}, cInvalidInput, llDebug);
}

void CheckAccessRightsParam(int32_t AParamValue) {
  // Grant, revoke and check all refuse a mask of 0, because they need at least one bit.
  if (AParamValue == 0 || IsAbsentMask(AParamValue))
    RaiseInvalidInput("Grant access failed: Access rights can not be empty");
}

// The set operations accept a mask of 0 and an empty (or absent) object type, but not an absent
// mask.
void CheckGivenAccessRights(int32_t AAccessRights) {
  if (IsAbsentMask(AAccessRights)) RaiseInvalidInput("Grant access failed: Access rights can not be empty");
}
// The endpoints read an absent type as ""; a caller inside the program that passes the sentinel
// is refused rather than having its bytes stored.
void CheckGivenObjectType(const std::string& AObjectType) {
  if (AObjectType == NilString) RaiseInvalidValue("ObjectType");
}

void CheckStringsParam(const TStrings& AObjects, bool ACheckCount) {
  // With ACheckCount false an empty list passes, as with QueryAccessList's two filter lists, which
  // are checked together instead.
  if (ACheckCount && AObjects.empty()) RaiseInvalidInput("Empty input parameters");
  for (const auto& item : AObjects)
    if (IsEmptyText(item)) RaiseInvalidInput("Set access rights failed: Objects in the list can not be empty");
}

void CheckObject(const TS_ACLObject& AObject) {
  if (IsEmptyText(AObject.ObjectGUID))
    RaiseInvalidInput("Set access rights failed: Objects in the list can not be empty");
  CheckGivenObjectType(AObject.ObjectType);
}

void CheckRight(const TS_ACLRight& ARight) {
  if (IsEmptyText(ARight.TrusteeGUID))
    RaiseInvalidInput("Set access rights failed: Trustee GUID in the list can not be empty");
  CheckGivenAccessRights(ARight.AccessRights);
}

void CheckObjectsParam(const _TS_ACLObjectList& AObjects) {
  // A list must not be empty, and every object in it must have a GUID and a type that is not the
  // sentinel.
  if (AObjects.Count() == 0) RaiseInvalidInput("Set access rights failed: Empty input parameters");
  for (int i = 0; i < AObjects.Count(); ++i) CheckObject(*AObjects[i]);
}

void CheckRightsParam(const _TS_ACLRightList& ARights) {
  if (ARights.Count() == 0) RaiseInvalidInput("Set access rights failed: Empty input parameters");
  for (int i = 0; i < ARights.Count(); ++i) CheckRight(*ARights[i]);
}

void CheckObjectRightsParam(const _TS_ACLObjectRightList& AObjectRights) {
  // Each pair checks its object first, so for the same index an object error is reported before a
  // right error.
  if (AObjectRights.Count() == 0) RaiseInvalidInput("Set access rights failed: Empty input parameters");
  for (int i = 0; i < AObjectRights.Count(); ++i) {
    CheckObject(AObjectRights[i]->ACLObject);
    CheckRight(AObjectRights[i]->ACLRight);
  }
}

// This unit's and class's names in context entries.
constexpr std::string_view cUnit = "AbstractACLManager";
constexpr std::string_view cClass = "TAbstractACLManager";

// The object GUIDs a changing operation writes.
std::vector<const std::string*> Refs(const TStrings& AObjectGUIDs) {
  // The pointers point into the caller's container, so they stay valid only while it lives, which
  // covers the RunInTransaction call they are passed to.
  std::vector<const std::string*> refs;
  for (const auto& guid : AObjectGUIDs) refs.push_back(&guid);
  return refs;
}
std::vector<const std::string*> Refs(const _TS_ACLObjectList& AObjects) {
  std::vector<const std::string*> refs;
  for (int i = 0; i < AObjects.Count(); ++i) refs.push_back(&AObjects[i]->ObjectGUID);
  return refs;
}
std::vector<const std::string*> Refs(const _TS_ACLObjectRightList& AObjectRights) {
  std::vector<const std::string*> refs;
  for (int i = 0; i < AObjectRights.Count(); ++i) refs.push_back(&AObjectRights[i]->ACLObject.ObjectGUID);
  return refs;
}

// The first 256 characters of AValue (UTF-8 code points, never cut apart).
std::string_view ContextTextView(std::string_view AValue) {
  // Only lead bytes are counted; continuation bytes (10xxxxxx) are skipped. When the 257th lead
  // byte is reached, the text is cut just before it. For 300 ASCII characters the cut falls at
  // byte 256; for 3-byte characters it falls at byte 768.
  size_t characters = 0;
  for (size_t i = 0; i < AValue.size(); ++i) {
    if ((static_cast<unsigned char>(AValue[i]) & 0xC0) == 0x80) continue;
    if (characters++ == 256) return AValue.substr(0, i);
  }
  return AValue;
}

}  // namespace

void TS_ACL::CopyFromRecordSet(const TAnyDBRecordset& aRecordSet) {
  ObjectGUID = aRecordSet.FieldByName("ObjectGUID").AsString();
  ObjectType = aRecordSet.FieldByName("ObjectType").AsString();
  // The stored integer passes through uint8_t, so only its low byte reaches the enum.
  TrusteeType = static_cast<TACLTrusteeType>(static_cast<uint8_t>(aRecordSet.FieldByName("TrusteeType").AsInteger()));
  TrusteeGUID = aRecordSet.FieldByName("TrusteeGUID").AsString();
  AccessRights = aRecordSet.FieldByName("AccessRights").AsInteger();
}

std::string ContextText(std::string_view AValue) { return std::string(ContextTextView(AValue)); }

// Yields "Unit.Class.Operation(Name=value, ...)". An empty unit drops both the unit and its dot.
// Texts are cut to 256 characters, and pointer arguments are printed as addresses, not contents.
// The reserve allows about 48 bytes for each argument plus one.
std::string ContextEntry(std::string_view AUnit, std::string_view AClass, std::string_view AOperation,
                         std::initializer_list<TContextArgument> AArguments) {
  std::string entry;
  entry.reserve(AUnit.size() + AClass.size() + AOperation.size() + 48 * (AArguments.size() + 1));
  if (!AUnit.empty()) (entry += AUnit) += '.';
  ((entry += AClass) += '.') += AOperation;
  entry += '(';
  for (const auto& argument : AArguments) {
    if (&argument != AArguments.begin()) entry += ", ";
    (entry += argument.Name) += '=';
    switch (argument.Value.Kind()) {
      case TFormatArg::TArgKind::akText: entry += ContextTextView(argument.Value.Text()); break;
      case TFormatArg::TArgKind::akInteger: entry += std::to_string(argument.Value.Integer()); break;
      case TFormatArg::TArgKind::akPointer: entry += Format("%p", {argument.Value}); break;
    }
  }
  entry += ')';
  return entry;
}

TAbstractACLManager::TAbstractACLManager(TDatabaseServiceConnection& AConnection) : FConnection(AConnection) {}

TAbstractACLManager::~TAbstractACLManager() = default;

namespace {
// Process-wide limits. SetDefaultChangeWaitLimits and DefaultChangeWaitLimits copy them in and out
// under gChangeWaitLock.
std::mutex gChangeWaitLock;
TChangeWaitLimits gChangeWaitLimits;

std::string SecondsText(std::chrono::milliseconds ADuration) {
  // Rounds to tenths of a second: 1234 ms gives (1234+50)/100 = 12, which is "1.2 s"; 2000 ms
  // gives 20, which is "2 s" with no ".0".
  const auto tenths = (ADuration.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}
}  // namespace

void SetDefaultChangeWaitLimits(const TChangeWaitLimits& ALimits) {
  std::lock_guard lock(gChangeWaitLock);
  gChangeWaitLimits = ALimits;
}

TChangeWaitLimits DefaultChangeWaitLimits() {
  std::lock_guard lock(gChangeWaitLock);
  return gChangeWaitLimits;
}

// The base class orders no writers; RunInTransaction treats a null claim as holding nothing.
std::unique_ptr<TWriterClaim> TAbstractACLManager::OrderWriters(const std::vector<const std::string*>&) {
  return nullptr;
}

void TAbstractACLManager::CommitTransaction(TTransactionGuard& ATransaction) { ATransaction.Commit(); }

void TAbstractACLManager::BackOff(int32_t AAttempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  // The ceiling doubles with each attempt up to 64: attempt 1 sleeps 1–2 ms, attempt 3 sleeps 1–8
  // ms, and attempt 6 or later sleeps 1–64 ms. The engine is seeded once per thread.
  const int32_t limit = 1 << std::min(AAttempt, 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + int32_t(random() % uint32_t(limit))));
}

void TAbstractACLManager::RunInTransaction(TStoreOperation AOperation, std::string_view AFailureText,
                                           const std::vector<const std::string*>& AObjectGUIDs,
                                           const std::function<void()>& ABody) {
  // Taken once for all attempts, so the retry budget counts the whole call, back-off sleeps
  // included.
  const auto started = std::chrono::steady_clock::now();
  for (int32_t attempt = 1;; ++attempt) {
    const auto attemptStarted = std::chrono::steady_clock::now();
    // Connected before the writers are ordered, so that no writer waits for a pooled connection
    // while it holds its place in that order.
    std::unique_ptr<TWriterClaim> order;
    try {
      // A failure to connect or to order writers is raised as AFailureText with the error as its
      // cause, and is not retried.
      FConnection.SetProperty_Connected(true);
      order = OrderWriters(AObjectGUIDs);  // EChangeWaitExpired past WriterWaitLimit
    } catch (const std::exception& e) {
      RaiseError(AFailureText, e, 0, llError);
    }
    try {
      // Each attempt is timed separately under AOperation, so the guard, body and commit all fall
      // inside the measurement.
      TimedStoreCall(AOperation, [&] {
        TTransactionGuard transaction(FConnection);
        ABody();
        CommitTransaction(transaction);
      });
      return;
    } catch (const std::exception& e) {  // the guard has rolled the transaction back
      // A transient conflict anywhere in the cause chain is retried while attempts remain. Every
      // other error, and a conflict on the last attempt, is raised wrapped in AFailureText.
      if (FindCause<EDBTransientConflict>(e) && attempt < MaxConflictRetries) {
        // Another attempt starts only when one as long as this one still ends within the budget
        // (an attempt that waited out a lock-wait time-out would likely wait as long again).
        const auto now = std::chrono::steady_clock::now();
        // Take a budget of 10 s. If 6 s have passed in all, 3 of them in this attempt, then 6+3 =
        // 9, and another attempt runs. If this attempt took 5 s, 6+5 = 11 > 10, and the call gives
        // up.
        if ((now - started) + (now - attemptStarted) > ConflictRetryBudget) {
          try {  // raised, so that it is the cause the failure carries
            throw EChangeWaitExpired("Conflicting changes of the same objects went on for more than " +
                                     SecondsText(ConflictRetryBudget) + " (the last conflict: " + e.what() + ")");
          } catch (const EChangeWaitExpired& expired) {
            RaiseError(AFailureText, expired, 0, llError);
          }
        }
        order.reset();  // other writers of these objects go on while this one waits
        BackOff(attempt);
        continue;
      }
      RaiseError(AFailureText, e, 0, llError);
    }
  }
}

void TAbstractACLManager::GrantAccessTo(const TStrings& AObjectGUIDs, const std::string& AObjectType,
                                        TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID,
                                        int32_t AAccessRights) {
  // The argument checks run in order, so a caller sees the first failing one: the object list,
  // then TrusteeGUID, then ObjectType, then the mask.
  RunInContext(
      cUnit, cClass, "GrantAccessTo",
      {{"AObjectGUIDs", &AObjectGUIDs},
       {"AObjectType", AObjectType},
       {"ATrusteeType", int(ATrusteeType)},
       {"ATrusteeGUID", ATrusteeGUID},
       {"AAccessRights", AAccessRights}},
      [&] {
        CheckStringsParam(AObjectGUIDs, true);
        CheckEmptyParam(ATrusteeGUID, "TrusteeGUID");
        // Unlike the set operations, granting requires a non-empty object type.
        CheckEmptyParam(AObjectType, "ObjectType");
        CheckAccessRightsParam(AAccessRights);
        RunInTransaction(soGrantAccessTo, cGrantFailed, Refs(AObjectGUIDs), [&] {
          DoGrantAccessTo(AObjectGUIDs, AObjectType, ATrusteeType, ATrusteeGUID, AAccessRights);
        });
      });
}

void TAbstractACLManager::RevokeAccessFrom(const TStrings& AObjectGUIDs, TACLTrusteeType ATrusteeType,
                                           const std::string& ATrusteeGUID, int32_t AAccessRights) {
  RunInContext(cUnit, cClass, "RevokeAccessFrom",
               {{"AObjectGUIDs", &AObjectGUIDs},
                {"ATrusteeType", int(ATrusteeType)},
                {"ATrusteeGUID", ATrusteeGUID},
                {"AAccessRights", AAccessRights}},
               [&] {
                 CheckStringsParam(AObjectGUIDs, true);
                 CheckEmptyParam(ATrusteeGUID, "TrusteeGUID");
                 CheckAccessRightsParam(AAccessRights);
                 RunInTransaction(soRevokeAccessFrom, cRevokeFailed, Refs(AObjectGUIDs),
                                  [&] { DoRevokeAccessFrom(AObjectGUIDs, ATrusteeType, ATrusteeGUID, AAccessRights); });
               });
}

void TAbstractACLManager::RevokeAccess(const TStrings& AObjectGUIDs) {
  // The only check is that the list is non-empty and has no empty GUID; there is no trustee or
  // mask to validate.
  RunInContext(cUnit, cClass, "RevokeAccess", {{"AObjectGUIDs", &AObjectGUIDs}}, [&] {
    CheckStringsParam(AObjectGUIDs, true);
    RunInTransaction(soRevokeAccess, cRevokeFailed, Refs(AObjectGUIDs), [&] { DoRevokeAccess(AObjectGUIDs); });
  });
}

bool TAbstractACLManager::CheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                                            int32_t AAccessRights) {
  return RunInContext(
      cUnit, cClass, "CheckAccessRights",
      {{"AObjectGUID", AObjectGUID}, {"ATrusteeGUIDs", &ATrusteeGUIDs}, {"AAccessRights", AAccessRights}}, [&] {
        CheckEmptyParam(AObjectGUID, "ObjectGUID");
        CheckStringsParam(ATrusteeGUIDs, true);
        CheckAccessRightsParam(AAccessRights);
        // A read: it runs without a transaction, writer ordering or conflict retry.
        return TimedStoreCall(soCheckAccessRights,
                              [&] { return DoCheckAccessRights(AObjectGUID, ATrusteeGUIDs, AAccessRights); });
      });
}

bool TAbstractACLManager::CheckAccessRights(const std::string& AObjectGUID, const std::string& ATrusteeGUID,
                                            int32_t AAccessRights) {
  return RunInContext(cUnit, cClass, "CheckAccessRights",
                      {{"AObjectGUID", AObjectGUID}, {"ATrusteeGUID", ATrusteeGUID}, {"AAccessRights", AAccessRights}},
                      [&] {
                        // The single trustee is wrapped in a list, and the list overload performs
                        // every check and the store call.
                        const TStrings trustees{ATrusteeGUID};
                        return CheckAccessRights(AObjectGUID, trustees, AAccessRights);
                      });
}

bool TAbstractACLManager::CheckAccessRightsList(const TStrings& AObjectGUIDs, const TStrings& ATrusteeGUIDs,
                                                int32_t AAccessRights, _TS_ACLCheckRightsResultList* CheckResult) {
  return RunInContext(
      cUnit, cClass, "CheckAccessRightsList",
      {{"AObjectGUIDs", &AObjectGUIDs},
       {"ATrusteeGUIDs", &ATrusteeGUIDs},
       {"AAccessRights", AAccessRights},
       {"CheckResult", CheckResult}},
      [&] {
        CheckStringsParam(AObjectGUIDs, true);
        CheckStringsParam(ATrusteeGUIDs, true);
        CheckAccessRightsParam(AAccessRights);
        // CheckResult is checked last, so argument errors come before a null result list.
        Assert_Assigned(CheckResult, "CheckResult cannot be null", "");
        return TimedStoreCall(soCheckAccessRightsList, [&] {
          return DoCheckAccessRightsList(AObjectGUIDs, ATrusteeGUIDs, AAccessRights, *CheckResult);
        });
      });
}

void TAbstractACLManager::GetAccessList(const std::string& AObjectGUID, TS_ACLEntries& AQueryResult) {
  RunInContext(cUnit, cClass, "GetAccessList", {{"AObjectGUID", AObjectGUID}, {"AQueryResult", &AQueryResult}}, [&] {
    CheckEmptyParam(AObjectGUID, "ObjectGUID");
    TimedStoreCall(soGetAccessList, [&] { DoGetAccessList(AObjectGUID, AQueryResult); });
  });
}

void TAbstractACLManager::QueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize,
                                          const std::string& ARecordLocator, TS_QueryACLs& AQueryResult) {
  RunInContext(cUnit, cClass, "QueryAccessList",
               {{"AFilter", &AFilter},
                {"ABatchSize", ABatchSize},
                {"ARecordLocator", ARecordLocator},
                {"AQueryResult", &AQueryResult}},
               [&] {
                 // At least one of the two filter lists must be non-empty, and neither may hold an
                 // empty entry. ABatchSize and ARecordLocator go to the store unchecked.
                 if (AFilter.ObjectGUIDs.empty() && AFilter.ObjectTypes.empty())
                   RaiseClientError("Query access list failed: Wrong filter parameters", cInvalidQuery, llDebug);
                 CheckStringsParam(AFilter.ObjectGUIDs, false);
                 CheckStringsParam(AFilter.ObjectTypes, false);
                 TimedStoreCall(soQueryAccessList,
                                [&] { DoQueryAccessList(AFilter, ABatchSize, ARecordLocator, AQueryResult); });
               });
}

void TAbstractACLManager::SetAccessRights(const _TS_ACLRightList& ARights, const _TS_ACLObjectList& AObjects) {
  RunInContext(cUnit, cClass, "SetAccessRights", {{"ARights", &ARights}, {"AObjects", &AObjects}}, [&] {
    // Objects are checked before rights. An empty object list reports the same text as an empty
    // rights list.
    CheckObjectsParam(AObjects);
    CheckRightsParam(ARights);
    RunInTransaction(soSetAccessRights, cSetFailed, Refs(AObjects), [&] { DoSetAccessRights(ARights, AObjects); });
  });
}

void TAbstractACLManager::SetAccessRightsList(const _TS_ACLObjectRightList& AObjectRights) {
  RunInContext(cUnit, cClass, "SetAccessRightsList", {{"AObjectRights", &AObjectRights}}, [&] {
    // The GUIDs passed for writer ordering come from each pair's object.
    CheckObjectRightsParam(AObjectRights);
    RunInTransaction(soSetAccessRightsList, cSetFailed, Refs(AObjectRights),
                     [&] { DoSetAccessRightsList(AObjectRights); });
  });
}

void TAbstractACLManager::AssignAccessRights(const std::string& AParentGUID, const _TS_ACLObjectList& AObjects,
                                             TACLAssignMode AAssignMode) {
  RunInContext(
      cUnit, cClass, "AssignAccessRights",
      {{"AParentGUID", AParentGUID}, {"AObjects", &AObjects}, {"AAssignMode", int(AAssignMode)}}, [&] {
        // While this scope lives, an extra context entry naming the parent GUID is in effect. Its
        // unit is empty, so the entry starts with the class name.
        TContextScope parent([&] {
          return ContextEntry("", cClass, "AssignAccessRights", {{"ParentGUID", AParentGUID}});
        });
        CheckObjectsParam(AObjects);
        // The parent is checked after the object list, so list errors are reported first.
        CheckEmptyParam(AParentGUID, "ParentGUID");
        // Writers are ordered only on the target objects' GUIDs; the parent is not among them.
        RunInTransaction(soAssignAccessRights, cSetFailed, Refs(AObjects),
                         [&] { DoAssignAccessRights(AParentGUID, AObjects, AAssignMode); });
      });
}
