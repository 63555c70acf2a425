// The access-control records (one stored entry, operation arguments and results) with their typed
// lists, and TAbstractACLManager: the one entry point through which the service reads and changes
// access-control entries. Its public operations are not virtual: each one validates its
// arguments, brackets itself on the context stack, runs a change in one transaction
// (all-or-nothing) and hands the work to the protected Do-operations that a dialect store
// implements (CommonSQLACLManager and its descendants). A store cannot skip any of these steps.
//
// Ownership: a manager borrows the request's connection (which must outlive it); the transaction
// of a change lives in a TTransactionGuard for the length of one attempt. A manager and its
// connection belong to one thread. Errors: caller errors are EVLDClientException (codes 101,
// 103); store failures are EVLDException (codes 301-303 from checks and listings; changes are
// rolled back and reported with code 0 and "Grant access failed.", "Revoke access failed." or
// "Set access rights failed.", wrapping the cause). A change whose failure is (or wraps) an
// EDBTransientConflict is rolled back and run again, whole, up to MaxConflictRetries attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "acl/StoreMetrics.h"
#include "database/SystemConnectors.h"
#include "diagnostics/SystemExceptions.h"
#include "serialisation/RecordFields.h"
#include "serialisation/TypedLists.h"

enum TACLTrusteeType : uint8_t { ttPublic = 0, ttUser = 1, ttGroup = 2, ttOrganization = 3, ttOwner = 4, ttCollaborator = 5 };
inline constexpr std::string_view TACLTrusteeType_EnumValues =
    "ttPublic|ttUser|ttGroup|ttOrganization|ttOwner|ttCollaborator";

// Only amCopy is carried out.
enum TACLAssignMode : uint8_t { amCopy = 0, amInherit = 1 };
inline constexpr std::string_view TACLAssignMode_EnumValues = "amCopy|amInherit";

// The named right bits of an access mask; a check succeeds when one requested bit is held.
inline constexpr int32_t cRead = 1;
inline constexpr int32_t cUpdate = 2;
inline constexpr int32_t cCreate = 4;
inline constexpr int32_t cDelete = 8;
inline constexpr int32_t cReadWrite = 15;

// The trustee GUID of every ttPublic row; session checks add it to the caller's trustees.
inline constexpr std::string_view cPublicTrusteeGUID = "044927FF-D489-11E1-A429-385E32E0CE67";

// One stored access-control entry (a row of ACLData).
class TS_ACL : public TRecord<TS_ACL> {
 public:
  std::string ObjectGUID;
  std::string ObjectType;
  TACLTrusteeType TrusteeType = ttPublic;
  std::string TrusteeGUID;
  int32_t AccessRights = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, ObjectGUID).Describe("The object."),
                  TESSARIN_FIELD(String, ObjectType).Describe("The object's type as stored with the entry."),
                  TESSARIN_FIELD(Enum, TrusteeType, TACLTrusteeType_EnumValues).Describe("The kind of trustee."),
                  TESSARIN_FIELD(String, TrusteeGUID).Describe("The trustee."),
                  TESSARIN_FIELD(Integer, AccessRights).Describe("The right bits held."))

  // Copies the five columns of the record set's current row by name (other columns are
  // ignored); a missing column raises the record set's field-not-found error.
  virtual void CopyFromRecordSet(const TAnyDBRecordset& aRecordSet);
};
TESSARIN_DECLARE_LIST(TS_ACL);

// The result of GetAccessList.
class TS_ACLEntries : public TRecord<TS_ACLEntries> {
 public:
  _TS_ACLList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, Records).Describe("The entries."))
};

// The selection of QueryAccessList: rows of these objects and/or these object types.
class TS_ACLFilter : public TRecord<TS_ACLFilter> {
 public:
  TStrings ObjectGUIDs;
  TStrings ObjectTypes;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedStrings, ObjectGUIDs).Describe("Entries of these objects (none empty; absent: none)."),
                  TESSARIN_FIELD(EncodedStrings, ObjectTypes)
                      .Describe("Entries of objects of these types (none empty; absent: none)."))
};

// One page of a QueryAccessList listing.
class TS_QueryACLs : public TRecord<TS_QueryACLs> {
 public:
  TBoolean Done = 0;
  std::string RecordLocator;
  _TS_ACLList Records;
  TESSARIN_FIELDS(TESSARIN_FIELD(Boolean, Done).Describe("1 when this is the last page."),
                  TESSARIN_FIELD(String, RecordLocator).Describe("Where the next page starts (pass it back)."),
                  TESSARIN_FIELD(EncodedArray, Records).Describe("The page's entries."))
};

// A trustee with its rights, without an object.
class TS_ACLRight : public TRecord<TS_ACLRight> {
 public:
  TACLTrusteeType TrusteeType = ttPublic;
  std::string TrusteeGUID;
  int32_t AccessRights = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(Enum, TrusteeType, TACLTrusteeType_EnumValues)
                      .Describe("The kind of trustee (absent: 0, ttPublic)."),
                  TESSARIN_FIELD(String, TrusteeGUID).Require("The trustee (not empty)."),
                  TESSARIN_FIELD(Integer, AccessRights).Require("The right bits the entry holds (0 allowed)."))
};
TESSARIN_DECLARE_LIST(TS_ACLRight);

// An object reference.
class TS_ACLObject : public TRecord<TS_ACLObject> {
 public:
  std::string ObjectGUID;
  std::string ObjectType;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, ObjectGUID).Require("The object (not empty)."),
                  TESSARIN_FIELD(String, ObjectType).Describe("The type stored with its entries (absent: empty)."))
};
TESSARIN_DECLARE_LIST(TS_ACLObject);

// One object with one trustee right.
class TS_ACLObjectRight : public TRecord<TS_ACLObjectRight> {
 public:
  TS_ACLObject ACLObject;
  TS_ACLRight ACLRight;
  TESSARIN_FIELDS(TESSARIN_FIELD(Object, ACLObject).Require("The object."),
                  TESSARIN_FIELD(Object, ACLRight).Require("The entry it is to have."))
};
TESSARIN_DECLARE_LIST(TS_ACLObjectRight);

// Which objects a change touched (published, not filled by any operation).
class TS_ACLChangeEvent : public TRecord<TS_ACLChangeEvent> {
 public:
  _TS_ACLObjectList ChangedObjects;
  TESSARIN_FIELDS(TESSARIN_FIELD(EncodedArray, ChangedObjects).Describe("The objects changed (never filled)."))
};

// The per-object result of a list check.
class TS_ACLCheckRightsResult : public TRecord<TS_ACLCheckRightsResult> {
 public:
  std::string ObjectGUID;
  TBoolean AccessGranted = 0;
  TESSARIN_FIELDS(TESSARIN_FIELD(String, ObjectGUID).Describe("The object."),
                  TESSARIN_FIELD(Boolean, AccessGranted).Describe("1 when granted, otherwise 0."))
};
TESSARIN_DECLARE_LIST(TS_ACLCheckRightsResult);

class TTransactionGuard;

// The bounds of a change's waits that new managers take (set at start-up from [DataSource]
// WriterWaitSeconds and ConflictRetrySeconds; 30 s each by default).
struct TChangeWaitLimits {
  std::chrono::milliseconds WriterWait{std::chrono::seconds(30)};
  std::chrono::milliseconds ConflictRetry{std::chrono::seconds(30)};
};
void SetDefaultChangeWaitLimits(const TChangeWaitLimits& ALimits);
TChangeWaitLimits DefaultChangeWaitLimits();

// A change that waited past one of its bounds (TChangeWaitLimits): it changed nothing.
class EChangeWaitExpired : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A writer's claim on the objects it changes (OrderWriters): held while the change's transaction
// runs, and released (for the other writers of those objects) when it is destroyed.
class TWriterClaim {
 public:
  TWriterClaim() = default;
  virtual ~TWriterClaim() = default;
  TWriterClaim(const TWriterClaim&) = delete;
  TWriterClaim& operator=(const TWriterClaim&) = delete;
};

class TAbstractACLManager {
 public:
  // AConnection is borrowed and must outlive the manager.
  explicit TAbstractACLManager(TDatabaseServiceConnection& AConnection);
  virtual ~TAbstractACLManager();
  TAbstractACLManager(const TAbstractACLManager&) = delete;
  TAbstractACLManager& operator=(const TAbstractACLManager&) = delete;

  // Makes the rows (object, trustee) exist with the type and the given bits (ORed in or
  // replacing the held bits, per dialect).
  void GrantAccessTo(const TStrings& AObjectGUIDs, const std::string& AObjectType, TACLTrusteeType ATrusteeType,
                     const std::string& ATrusteeGUID, int32_t AAccessRights);
  // Clears the bits in the rows of the trustee (of every trustee of the type for ttPublic).
  void RevokeAccessFrom(const TStrings& AObjectGUIDs, TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID,
                        int32_t AAccessRights);
  // Sets every row of the objects to 0.
  void RevokeAccess(const TStrings& AObjectGUIDs);
  // True when one of the trustees holds one of the requested bits on the object.
  bool CheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs, int32_t AAccessRights);
  bool CheckAccessRights(const std::string& AObjectGUID, const std::string& ATrusteeGUID, int32_t AAccessRights);
  // Appends one result per requested object (request order) to *CheckResult; true when all are
  // granted. CheckResult must not be null.
  bool CheckAccessRightsList(const TStrings& AObjectGUIDs, const TStrings& ATrusteeGUIDs, int32_t AAccessRights,
                             _TS_ACLCheckRightsResultList* CheckResult);
  // Appends the object's rows whose rights are not 0.
  void GetAccessList(const std::string& AObjectGUID, TS_ACLEntries& AQueryResult);
  // Appends one page of the filter's rows (ordered by object GUID, then trustee GUID) and sets
  // the locator of the next page and Done. ABatchSize 0 or NilInteger means pages of 500.
  void QueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize, const std::string& ARecordLocator,
                       TS_QueryACLs& AQueryResult);
  // Replaces all rights of the objects by ARights.
  void SetAccessRights(const _TS_ACLRightList& ARights, const _TS_ACLObjectList& AObjects);
  // Replaces all rights of the listed objects by the listed object rights.
  void SetAccessRightsList(const _TS_ACLObjectRightList& AObjectRights);
  // Gives the objects the rights of the parent object (amCopy only).
  void AssignAccessRights(const std::string& AParentGUID, const _TS_ACLObjectList& AObjects,
                          TACLAssignMode AAssignMode);

  // Attempts a changing operation makes when the database reports a deadlock or a write
  // conflict with a concurrent transaction (the whole transaction is rolled back and run again).
  int32_t MaxConflictRetries = 30;
  // The longest a change waits in this process for other changes of its objects to end before it
  // starts (stores that order their writers); past it the change fails with EChangeWaitExpired
  // and changes nothing. [DataSource] WriterWaitSeconds.
  std::chrono::milliseconds WriterWaitLimit = DefaultChangeWaitLimits().WriterWait;
  // How long, from its first attempt, a change keeps running again after transient conflicts;
  // past it the change fails with EChangeWaitExpired (naming the last conflict) instead of
  // another attempt. [DataSource] ConflictRetrySeconds.
  std::chrono::milliseconds ConflictRetryBudget = DefaultChangeWaitLimits().ConflictRetry;

 protected:
  // The Do-operations, implemented by a dialect store. They receive validated arguments; those
  // of changes run inside the transaction of the public operation, and a failure they raise
  // rolls it back.
  virtual void DoGrantAccessTo(const TStrings& AObjectGUIDs, const std::string& AObjectType,
                               TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID,
                               int32_t AAccessRights) = 0;
  virtual void DoRevokeAccessFrom(const TStrings& AObjectGUIDs, TACLTrusteeType ATrusteeType,
                                  const std::string& ATrusteeGUID, int32_t AAccessRights) = 0;
  virtual void DoRevokeAccess(const TStrings& AObjectGUIDs) = 0;
  virtual void DoRevokeAccess2(const _TS_ACLObjectList& AObjects) = 0;
  virtual void DoRevokeAccess3(const _TS_ACLObjectRightList& AObjectRights) = 0;
  virtual bool DoCheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                                   int32_t AAccessRights) = 0;
  virtual bool DoCheckAccessRightsList(const TStrings& AObjectGUIDs, const TStrings& ATrusteeGUIDs,
                                       int32_t AAccessRights, _TS_ACLCheckRightsResultList& CheckResult) = 0;
  virtual void DoGetAccessList(const std::string& AObjectGUID, TS_ACLEntries& aQueryResult) = 0;
  virtual void DoQueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize, const std::string& ARecordLocator,
                                 TS_QueryACLs& aQueryResult) = 0;
  virtual void DoSetAccessRights(const _TS_ACLRightList& ARights, const _TS_ACLObjectList& AObjects) = 0;
  virtual void DoSetAccessRightsList(const _TS_ACLObjectRightList& AObjectRights) = 0;
  virtual void DoAssignAccessRights(const std::string& AParentGUID, const _TS_ACLObjectList& AObjects,
                                    TACLAssignMode AAssignMode) = 0;

  // Called before a changing operation on these objects starts its transaction; the returned
  // claim is released after its commit or rollback (so none is held during a retry's back-off).
  // A store whose database cannot resolve deadlocks quickly orders its writers here; none (null)
  // by default.
  virtual std::unique_ptr<TWriterClaim> OrderWriters(const std::vector<const std::string*>& AObjectGUIDs);
  // Commits the transaction of a change (ATransaction.Commit()); a failure is the change's.
  virtual void CommitTransaction(TTransactionGuard& ATransaction);
  // Waits before a change that met a transient conflict in attempt AAttempt runs again: a short
  // random pause that grows with the attempt, so that transactions that collided do not collide
  // again in lock step. Called after the change's writers' order was released.
  virtual void BackOff(int32_t AAttempt);

  TDatabaseServiceConnection& FConnection;

 private:
  // Runs ABody (the store call of a changing operation) in a transaction; on failure rolls back
  // and raises AFailureText wrapped around the cause, after retrying transient conflicts.
  // Each attempt's time and outcome count under AOperation (acl/StoreMetrics.h).
  void RunInTransaction(TStoreOperation AOperation, std::string_view AFailureText, const std::vector<const std::string*>& AObjectGUIDs,
                        const std::function<void()>& ABody);
};

// The first 256 characters of a text argument as context entries show it.
std::string ContextText(std::string_view AValue);

// One named argument of a context entry. Texts show their first 256 characters (ContextText),
// lists and records their address (pass a pointer), numbers and enumerations their decimal value.
struct TContextArgument {
  std::string_view Name;
  TFormatArg Value;
};

// The context entry of an instrumented operation of the ACL layer:
// "AUnit.AClass.AOperation(Name=value, Name=value)", without "AUnit." when AUnit is empty.
// Pass it to RunInstrumented inside a function, so that it is built only when it is pushed.
std::string ContextEntry(std::string_view AUnit, std::string_view AClass, std::string_view AOperation,
                         std::initializer_list<TContextArgument> AArguments);

// Runs ABody under the context entry ContextEntry(AUnit, AClass, AOperation, AArguments), which is
// built only when it is pushed: the one bracket of every instrumented operation of the ACL layer.
template <class TBody>
decltype(auto) RunInContext(std::string_view AUnit, std::string_view AClass, std::string_view AOperation,
                            std::initializer_list<TContextArgument> AArguments, TBody&& ABody) {
  return RunInstrumented([&] { return ContextEntry(AUnit, AClass, AOperation, AArguments); },
                         std::forward<TBody>(ABody));
}
