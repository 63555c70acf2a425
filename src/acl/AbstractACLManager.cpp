#include "acl/AbstractACLManager.h"

#include <soci/mysql/soci-mysql.h>

#include <chrono>
#include <random>
#include <thread>

#include "database/FirebirdClient.h"

namespace {

constexpr std::string_view cGrantFailed = "Grant access failed.";
constexpr std::string_view cRevokeFailed = "Revoke access failed.";
constexpr std::string_view cSetFailed = "Set access rights failed.";
constexpr int32_t cInvalidInput = 101;
constexpr int32_t cInvalidQuery = 103;

[[noreturn]] void RaiseInvalidInput(std::string_view AText) { RaiseClientError(AText, cInvalidInput, llDebug); }

// Values the caller did not give count as empty: a JSON request reads an absent or null member
// as the sentinel (NilString, NilInteger), where a SOAP request leaves "" or 0. Neither sentinel
// is ever stored or compared: its bytes are no text, and NilInteger is no mask.
bool IsEmptyText(const std::string& AValue) { return AValue.empty() || AValue == NilString; }
bool IsAbsentMask(int32_t AValue) { return AValue == NilInteger; }

void CheckEmptyParam(const std::string& AParamValue, std::string_view AParamName) {
  if (IsEmptyText(AParamValue)) RaiseClientError("%s can not be empty", {AParamName}, cInvalidInput, llDebug);
}

void CheckAccessRightsParam(int32_t AParamValue) {
  if (AParamValue == 0 || IsAbsentMask(AParamValue))
    RaiseInvalidInput("Grant access failed: Access rights can not be empty");
}

// The set operations accept a mask of 0 and an empty object type, but not an absent one.
void CheckGivenAccessRights(int32_t AAccessRights) {
  if (IsAbsentMask(AAccessRights)) RaiseInvalidInput("Grant access failed: Access rights can not be empty");
}
void CheckGivenObjectType(const std::string& AObjectType) {
  if (AObjectType == NilString) RaiseInvalidValue("ObjectType");
}

void CheckStringsParam(const TStrings& AObjects, bool ACheckCount) {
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
  if (AObjects.Count() == 0) RaiseInvalidInput("Set access rights failed: Empty input parameters");
  for (int i = 0; i < AObjects.Count(); ++i) CheckObject(*AObjects[i]);
}

void CheckRightsParam(const _TS_ACLRightList& ARights) {
  if (ARights.Count() == 0) RaiseInvalidInput("Set access rights failed: Empty input parameters");
  for (int i = 0; i < ARights.Count(); ++i) CheckRight(*ARights[i]);
}

void CheckObjectRightsParam(const _TS_ACLObjectRightList& AObjectRights) {
  if (AObjectRights.Count() == 0) RaiseInvalidInput("Set access rights failed: Empty input parameters");
  for (int i = 0; i < AObjectRights.Count(); ++i) {
    CheckObject(AObjectRights[i]->ACLObject);
    CheckRight(AObjectRights[i]->ACLRight);
  }
}

// A short random pause that grows with the attempt, so that transactions that collided do not
// collide again in lock step.
void BackOff(int32_t AAttempt) {
  thread_local std::minstd_rand random(std::random_device{}());
  const int32_t limit = 1 << std::min(AAttempt, 6);
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + int32_t(random() % uint32_t(limit))));
}

const void* Ptr(const void* AValue) { return AValue; }

// The object GUIDs a changing operation writes.
std::vector<const std::string*> Refs(const TStrings& AObjectGUIDs) {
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

}  // namespace

void TS_ACL::CopyFromRecordSet(const TAnyDBRecordset& aRecordSet) {
  ObjectGUID = aRecordSet.FieldByName("ObjectGUID").AsString();
  ObjectType = aRecordSet.FieldByName("ObjectType").AsString();
  TrusteeType = static_cast<TACLTrusteeType>(static_cast<uint8_t>(aRecordSet.FieldByName("TrusteeType").AsInteger()));
  TrusteeGUID = aRecordSet.FieldByName("TrusteeGUID").AsString();
  AccessRights = aRecordSet.FieldByName("AccessRights").AsInteger();
}

std::string ContextText(std::string_view AValue) {
  // 256 characters: count UTF-8 code points, never cutting one apart.
  size_t characters = 0;
  for (size_t i = 0; i < AValue.size(); ++i) {
    if ((static_cast<unsigned char>(AValue[i]) & 0xC0) == 0x80) continue;
    if (characters++ == 256) return std::string(AValue.substr(0, i));
  }
  return std::string(AValue);
}

TACLContextScope::TACLContextScope(std::string_view APattern, TFormatArgs AArgs) {
  if (!gvContextStackEnabled.load() || !ContextStack().IsInitialized()) return;
  ContextStack().Push(APattern, AArgs);
  fPushed = true;
}

TACLContextScope::~TACLContextScope() {
  if (fPushed) ContextStack().Pop();
}

TAbstractACLManager::TAbstractACLManager(TDatabaseServiceConnection& AConnection) : FConnection(AConnection) {}

TAbstractACLManager::~TAbstractACLManager() = default;

void TAbstractACLManager::StartTransaction() {
  Assert_NotAssigned(FTransaction.get(), "Transaction already started", "");
  FTransaction = FConnection.CreateDBTransaction();
  Assert_Assigned(FTransaction.get(), "Transactions are not supported by this connection", "");
  FTransaction->StartTransaction();
}

void TAbstractACLManager::CommitTransaction() {
  Assert_Assigned(FTransaction.get(), "Transaction are not started", "");
  FTransaction->Commit();
  FTransaction.reset();
}

void TAbstractACLManager::RollbackTransaction() {
  Assert_Assigned(FTransaction.get(), "Transaction are not started", "");
  auto transaction = std::move(FTransaction);
  transaction->RollBack();
}

bool TAbstractACLManager::IsTransientConflict(const std::exception& E) {
  if (const auto* firebird = dynamic_cast<const EFirebirdError*>(&E))
    return firebird->Has(isc_deadlock) || firebird->Has(isc_update_conflict) || firebird->Has(isc_lock_conflict);
  if (const auto* mysql = dynamic_cast<const soci::mysql_soci_error*>(&E))
    return mysql->err_num_ == 1213 || mysql->err_num_ == 1205;  // deadlock, lock wait time-out
  // The same errors when the client library's exception type is not visible here.
  const std::string_view text = E.what();
  return text.find("Deadlock found when trying to get lock") != std::string_view::npos ||
         text.find("Lock wait timeout exceeded") != std::string_view::npos;
}

void TAbstractACLManager::NoteStatementFailure(const std::exception& E) {
  if (IsTransientConflict(E)) fTransientConflict = true;
}

std::shared_ptr<void> TAbstractACLManager::OrderWriters(const std::vector<const std::string*>&) { return nullptr; }

void TAbstractACLManager::RunInTransaction(std::string_view AFailureText,
                                           const std::vector<const std::string*>& AObjectGUIDs,
                                           const std::function<void()>& ABody) {
  for (int32_t attempt = 1;; ++attempt) {
    fTransientConflict = false;
    // Connected before the writers are ordered, so that no writer waits for a pooled connection
    // while it holds its place in that order.
    try {
      FConnection.SetProperty_Connected(true);
    } catch (const std::exception& e) {
      RaiseError(AFailureText, e, 0, llError);
    }
    const auto order = OrderWriters(AObjectGUIDs);
    try {
      StartTransaction();
      ABody();
      CommitTransaction();
      return;
    } catch (const std::exception& e) {
      NoteStatementFailure(e);  // a failed commit or start is not wrapped by a store
      const bool retry = fTransientConflict && attempt < MaxConflictRetries;
      // The rollback must not replace the error that caused it; a transaction whose rollback
      // failed is released, and its connection was marked failed by the adapter.
      try {
        if (FTransaction) RollbackTransaction();
      } catch (const std::exception&) {
      }
      FTransaction.reset();
      if (retry) {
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
  RunACLOperation(
      "AbstractACLManager.TAbstractACLManager.GrantAccessTo(AObjectGUIDs=%p, AObjectType=%s, ATrusteeType=%d, "
      "ATrusteeGUID=%s, AAccessRights=%d)",
      {Ptr(&AObjectGUIDs), ContextText(AObjectType), int(ATrusteeType), ContextText(ATrusteeGUID), AAccessRights},
      [&] {
        CheckStringsParam(AObjectGUIDs, true);
        CheckEmptyParam(ATrusteeGUID, "TrusteeGUID");
        CheckEmptyParam(AObjectType, "ObjectType");
        CheckAccessRightsParam(AAccessRights);
        RunInTransaction(cGrantFailed, Refs(AObjectGUIDs), [&] {
          DoGrantAccessTo(AObjectGUIDs, AObjectType, ATrusteeType, ATrusteeGUID, AAccessRights);
        });
      });
}

void TAbstractACLManager::RevokeAccessFrom(const TStrings& AObjectGUIDs, TACLTrusteeType ATrusteeType,
                                           const std::string& ATrusteeGUID, int32_t AAccessRights) {
  RunACLOperation(
      "AbstractACLManager.TAbstractACLManager.RevokeAccessFrom(AObjectGUIDs=%p, ATrusteeType=%d, ATrusteeGUID=%s, "
      "AAccessRights=%d)",
      {Ptr(&AObjectGUIDs), int(ATrusteeType), ContextText(ATrusteeGUID), AAccessRights}, [&] {
        CheckStringsParam(AObjectGUIDs, true);
        CheckEmptyParam(ATrusteeGUID, "TrusteeGUID");
        CheckAccessRightsParam(AAccessRights);
        RunInTransaction(cRevokeFailed, Refs(AObjectGUIDs),
                         [&] { DoRevokeAccessFrom(AObjectGUIDs, ATrusteeType, ATrusteeGUID, AAccessRights); });
      });
}

void TAbstractACLManager::RevokeAccess(const TStrings& AObjectGUIDs) {
  RunACLOperation("AbstractACLManager.TAbstractACLManager.RevokeAccess(AObjectGUIDs=%p)", {Ptr(&AObjectGUIDs)}, [&] {
    CheckStringsParam(AObjectGUIDs, true);
    RunInTransaction(cRevokeFailed, Refs(AObjectGUIDs), [&] { DoRevokeAccess(AObjectGUIDs); });
  });
}

bool TAbstractACLManager::CheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                                            int32_t AAccessRights) {
  return RunACLOperation(
      "AbstractACLManager.TAbstractACLManager.CheckAccessRights(AObjectGUID=%s, ATrusteeGUIDs=%p, AAccessRights=%d)",
      {ContextText(AObjectGUID), Ptr(&ATrusteeGUIDs), AAccessRights}, [&] {
        CheckEmptyParam(AObjectGUID, "ObjectGUID");
        CheckStringsParam(ATrusteeGUIDs, true);
        CheckAccessRightsParam(AAccessRights);
        return DoCheckAccessRights(AObjectGUID, ATrusteeGUIDs, AAccessRights);
      });
}

bool TAbstractACLManager::CheckAccessRights(const std::string& AObjectGUID, const std::string& ATrusteeGUID,
                                            int32_t AAccessRights) {
  return RunACLOperation(
      "AbstractACLManager.TAbstractACLManager.CheckAccessRights(AObjectGUID=%s, ATrusteeGUID=%s, AAccessRights=%d)",
      {ContextText(AObjectGUID), ContextText(ATrusteeGUID), AAccessRights}, [&] {
        const TStrings trustees{ATrusteeGUID};
        return CheckAccessRights(AObjectGUID, trustees, AAccessRights);
      });
}

bool TAbstractACLManager::CheckAccessRightsList(const TStrings& AObjectGUIDs, const TStrings& ATrusteeGUIDs,
                                                int32_t AAccessRights, _TS_ACLCheckRightsResultList* CheckResult) {
  return RunACLOperation(
      "AbstractACLManager.TAbstractACLManager.CheckAccessRightsList(AObjectGUIDs=%p, ATrusteeGUIDs=%p, "
      "AAccessRights=%d, CheckResult=%p)",
      {Ptr(&AObjectGUIDs), Ptr(&ATrusteeGUIDs), AAccessRights, Ptr(CheckResult)}, [&] {
        CheckStringsParam(AObjectGUIDs, true);
        CheckStringsParam(ATrusteeGUIDs, true);
        CheckAccessRightsParam(AAccessRights);
        Assert_Assigned(CheckResult, "CheckResult cannot be null", "");
        return DoCheckAccessRightsList(AObjectGUIDs, ATrusteeGUIDs, AAccessRights, *CheckResult);
      });
}

void TAbstractACLManager::GetAccessList(const std::string& AObjectGUID, TS_ACLEntries& AQueryResult) {
  RunACLOperation("AbstractACLManager.TAbstractACLManager.GetAccessList(AObjectGUID=%s, AQueryResult=%p)",
                  {ContextText(AObjectGUID), Ptr(&AQueryResult)}, [&] {
                    CheckEmptyParam(AObjectGUID, "ObjectGUID");
                    DoGetAccessList(AObjectGUID, AQueryResult);
                  });
}

void TAbstractACLManager::QueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize,
                                          const std::string& ARecordLocator, TS_QueryACLs& AQueryResult) {
  RunACLOperation(
      "AbstractACLManager.TAbstractACLManager.QueryAccessList(AFilter=%p, ABatchSize=%d, ARecordLocator=%s, "
      "AQueryResult=%p)",
      {Ptr(&AFilter), ABatchSize, ContextText(ARecordLocator), Ptr(&AQueryResult)}, [&] {
        if (AFilter.ObjectGUIDs.empty() && AFilter.ObjectTypes.empty())
          RaiseClientError("Query access list failed: Wrong filter parameters", cInvalidQuery, llDebug);
        CheckStringsParam(AFilter.ObjectGUIDs, false);
        CheckStringsParam(AFilter.ObjectTypes, false);
        DoQueryAccessList(AFilter, ABatchSize, ARecordLocator, AQueryResult);
      });
}

void TAbstractACLManager::SetAccessRights(const _TS_ACLRightList& ARights, const _TS_ACLObjectList& AObjects) {
  RunACLOperation("AbstractACLManager.TAbstractACLManager.SetAccessRights(ARights=%p, AObjects=%p)",
                  {Ptr(&ARights), Ptr(&AObjects)}, [&] {
                    CheckObjectsParam(AObjects);
                    CheckRightsParam(ARights);
                    RunInTransaction(cSetFailed, Refs(AObjects), [&] { DoSetAccessRights(ARights, AObjects); });
                  });
}

void TAbstractACLManager::SetAccessRightsList(const _TS_ACLObjectRightList& AObjectRights) {
  RunACLOperation("AbstractACLManager.TAbstractACLManager.SetAccessRightsList(AObjectRights=%p)",
                  {Ptr(&AObjectRights)}, [&] {
                    CheckObjectRightsParam(AObjectRights);
                    RunInTransaction(cSetFailed, Refs(AObjectRights), [&] { DoSetAccessRightsList(AObjectRights); });
                  });
}

void TAbstractACLManager::AssignAccessRights(const std::string& AParentGUID, const _TS_ACLObjectList& AObjects,
                                             TACLAssignMode AAssignMode) {
  RunACLOperation(
      "AbstractACLManager.TAbstractACLManager.AssignAccessRights(AParentGUID=%s, AObjects=%p, AAssignMode=%d)",
      {ContextText(AParentGUID), Ptr(&AObjects), int(AAssignMode)}, [&] {
        TACLContextScope parent("TAbstractACLManager.AssignAccessRights(ParentGUID=%s)", {ContextText(AParentGUID)});
        CheckObjectsParam(AObjects);
        CheckEmptyParam(AParentGUID, "ParentGUID");
        RunInTransaction(cSetFailed, Refs(AObjects), [&] { DoAssignAccessRights(AParentGUID, AObjects, AAssignMode); });
      });
}
