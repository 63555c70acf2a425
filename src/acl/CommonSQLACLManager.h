// The generic SQL store of access-control entries in the table ACLData: every Do-operation of the
// manager, built from one dialect's SQL (TDialectSQL, at the end of this header: its statement
// pieces, conditions, writes and limits). A dialect's store is this class with its names
// (TStoreNames, for context entries) and its TDialectSQL as constructor data; it overrides
// nothing. Constructed with the connection alone it is the generic store, in MySQL's SQL.
//
// Every caller-supplied value (GUIDs, object types, masks, trustee types, paging values) reaches
// the database as a bound parameter; statements keep their batching (every batch is cut by
// ForEachBatch): 75 objects per revoke and set statement, 500 object GUIDs per list-check query,
// one statement per grant. A list that passes what one statement of the dialect may carry
// (StatementLimits) is cut further: IN lists past their own limit are joined by OR, and values
// past a statement's parameters or bytes go in further statements (a list check's trustees, a
// single check's trustees, a grant's objects, a set's pairs, a page's filter, whose parts are
// merged in key order). A failing statement raises EVLDException wrapping the database error
// (which keeps it as its Cause): "Error retrieve data from database" (301) for queries, "Error
// update data in database" (302) for grant and revoke updates, "Error add data to database"
// (303) for the inserts of the set operations.
//
// A text wider than its ACLData column (as the schema declares it) can be in no row: lookups
// (checks, listings, revokes) leave such values out of their statements and match nothing for
// them, as for any absent row, so every dialect answers alike; writes still send them and fail.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "acl/AbstractACLManager.h"
#include "acl/RecordLocator.h"
#include "database/SQLParameters.h"

// Calls ABody with each run of at most ASize (> 0) consecutive items of AItems, in order, as a
// span over AItems; not at all when AItems is empty.
template <class TItem, class TBody>
void ForEachBatch(const std::vector<TItem>& AItems, size_t ASize, TBody&& ABody) {
  const std::span<const TItem> items(AItems);
  for (size_t first = 0; first < items.size(); first += ASize)
    ABody(items.subspan(first, std::min(ASize, items.size() - first)));
}

// What one statement may carry in a dialect (SIZE_MAX: no limit of its own).
struct TStatementLimits {
  size_t InListItems = SIZE_MAX;  // values in one IN list
  size_t Parameters = SIZE_MAX;   // parameter references in one statement text
  size_t Bytes = SIZE_MAX;        // the statement as sent: its text with the values, estimated
};

// What an item (or the fixed part of a statement) adds to a statement.
struct TStatementCost {
  size_t Parameters = 0;
  size_t Bytes = 0;
};

// The bytes a text value adds to a statement sent as text: every character escaped, quoted, and
// the separator before it.
inline size_t TextCost(const std::string& AValue) { return 2 * AValue.size() + 4; }

// Calls ABody with each run of consecutive items of AItems, in order, as a span over AItems: as
// many items as fit ALimits with the statement's fixed part ABase (ACostOf gives an item's cost),
// at most AMaxItems (> 0). An item that does not fit alone is a run of its own (the database then
// refuses it). Not at all when AItems is empty.
template <class TItem, class TCostOf, class TBody>
void ForEachFittingRun(const std::vector<TItem>& AItems, size_t AMaxItems, TStatementCost ABase,
                       const TStatementLimits& ALimits, TCostOf&& ACostOf, TBody&& ABody) {
  const std::span<const TItem> items(AItems);
  size_t first = 0;
  while (first < items.size()) {
    size_t parameters = ABase.Parameters, bytes = ABase.Bytes, next = first;
    while (next < items.size() && next - first < AMaxItems) {
      const TStatementCost cost = ACostOf(items[next]);
      if (next > first && (parameters + cost.Parameters > ALimits.Parameters || bytes + cost.Bytes > ALimits.Bytes))
        break;
      parameters += cost.Parameters;
      bytes += cost.Bytes;
      ++next;
    }
    ABody(items.subspan(first, next - first));
    first = next;
  }
}

// The text of one statement with named parameters and the values bound to them.
class TACLStatement {
 public:
  // Binds AValue to a new parameter and returns its reference (":P<n>").
  std::string Param(TDBValue AValue);
  // ":P1, :P2, ..." bound to the values in order.
  std::string ParamList(std::span<const std::string> AValues);
  // Binds AValue to the parameter AName (used wherever ":AName" occurs) and returns ":AName".
  std::string Named(const std::string& AName, TDBValue AValue);

  std::string SQL;
  std::vector<std::pair<std::string, TDBValue>> Values;
};

// The kinds of statement, deciding the error a failure is reported with.
enum class TACLStatementKind { skQuery, skUpdate, skInsert };

// The Do-operations a store may enter under its own name in context entries (bits of a set).
enum TStoreStep : uint32_t {
  ssGrantAccessTo = 1u << 0,
  ssRevokeAccessFrom = 1u << 1,
  ssRevokeAccess = 1u << 2,
  ssCheckAccessRights = 1u << 3,
  ssCheckAccessRightsList = 1u << 4,
  ssQueryAccessList = 1u << 5,
  ssSetAccessRights = 1u << 6,
  ssSetAccessRightsList = 1u << 7,
  ssOnlyGeneric = 0,  // the steps every store enters under the generic store's name
};

// How a store names itself in context entries ("Unit.Class.Operation(...)"): its unit and class
// (literals), the Do-operations entered under these names instead of the generic store's
// (Own), and of those the ones that enter the generic store's entry inside their own too
// (OwnAndGeneric). These sets are what the context entries of each store have always shown.
struct TStoreNames {
  std::string_view Unit;
  std::string_view Class;
  uint32_t Own = 0;
  uint32_t OwnAndGeneric = 0;
};

struct TDialectSQL;

class TCommonSQLACLManager : public TAbstractACLManager {
 public:
  static constexpr int32_t cBatchCount = 75;  // objects per revoke statement and per set statement
  static constexpr int32_t cSize = 500;       // object GUIDs per query of a list check
  static constexpr int32_t cDefaultPageSize = 500;
  // The generic store's names.
  static constexpr std::string_view cGenericUnit = "CommonSQLACLManager";
  static constexpr std::string_view cGenericClass = "TCommonSQLACLManager";

  // The generic store under its own names.
  explicit TCommonSQLACLManager(TDatabaseServiceConnection& AConnection);
  // A dialect's store: ANames name it in context entries, ADialect is its SQL (a constant that
  // outlives every store).
  TCommonSQLACLManager(TDatabaseServiceConnection& AConnection, const TStoreNames& ANames, const TDialectSQL& ADialect);

  // One object-right pair of a set operation.
  struct TObjectRight {
    const TS_ACLObject* Object;
    const TS_ACLRight* Right;
  };

  // The statement kit of the dialects' SQL (TDialectSQL).
  // How a comparison treats ASCII letters.
  enum class TLetterCase { lcKept, lcUpper, lcLower };
  // The order of two texts with trailing blanks ignored and ASCII letters folded as ACase says,
  // then byte by byte.
  static int ComparePadded(std::string_view ALeft, std::string_view ARight, TLetterCase ACase);
  // AValue without trailing blanks, its ASCII letters folded as ACase says.
  static std::string PaddedKey(std::string_view AValue, TLetterCase ACase);
  // AValue with its ASCII letters folded as ACase says.
  static std::string FoldLetters(std::string AValue, TLetterCase ACase);
  // The values of one upsert of a row (object, trustee), borrowed from an operation's arguments.
  struct TUpsert {
    const std::string* ObjectGUID;
    const std::string* ObjectType;
    int32_t TrusteeType;
    const std::string* TrusteeGUID;
    int32_t AccessRights;
  };
  // The upserts of a grant (one per object), of a set (one per object and right, objects outer)
  // and of a set list (one per item), in order.
  static std::vector<TUpsert> GrantUpserts(const TStrings& AObjectGUIDs, const std::string& AObjectType,
                                           TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID,
                                           int32_t AAccessRights);
  static std::vector<TUpsert> SetUpserts(const _TS_ACLRightList& ARights, const _TS_ACLObjectList& AObjects);
  static std::vector<TUpsert> SetListUpserts(const _TS_ACLObjectRightList& AObjectRights);
  // Sends AValues in batches of at most ABatchSize statements to AExecute: each statement is
  // ATemplate, whose ten placeholders ("%s", "%d") take, in order, the object type, trustee type,
  // rights, object GUID and trustee GUID, then the object GUID, object type, trustee type,
  // trustee GUID and rights (each a bound parameter, five per statement), followed by a line feed
  // and a carriage return.
  static void UpsertInBatches(const std::vector<TUpsert>& AValues, std::string_view ATemplate, size_t ABatchSize,
                              const std::function<void(const TACLStatement&)>& AExecute);
  // ATemplate with its placeholders ("%s", "%d") replaced, in order, by AValues and each "%%" by
  // "%". Raises std::logic_error when the counts differ.
  static std::string FillTemplate(std::string_view ATemplate, std::initializer_list<std::string_view> AValues);
  // For templates that name a parameter themselves: raises std::logic_error unless AReference,
  // the reference a statement bound, is ":" + AName.
  static void RequireParameter(const std::string& AReference, std::string_view AName);
  // Every (object, right) pair in object order, then right order.
  // The pairs' rows in one multi-row INSERT, or several where they pass the dialect's limits.
  void InsertSetPairs(const std::vector<TObjectRight>& APairs);
  static std::vector<TObjectRight> Pairs(const _TS_ACLRightList& ARights,
                                         std::span<const TS_ACLObject* const> AObjects);
  // The current UTC time for :LastModifiedAt.
  static TDBDateTime UtcNow();
  // The generic forms of two statement pieces (TDialectSQL), with the & and ~ operators: a
  // list-check chunk and the UPDATE of a revoke from one trustee (stamping :LastModifiedAt).
  static std::string GenericCheckListChunkSQL(const std::string& AObjects, const std::string& ATrustees,
                                              const std::string& AAccessRights);
  static std::string GenericRevokeFromSQL(TACLStatement& AStatement, int32_t AAccessRights,
                                          const std::string& ACondition);

 protected:
  void DoGrantAccessTo(const TStrings& AObjectGUIDs, const std::string& AObjectType, TACLTrusteeType ATrusteeType,
                       const std::string& ATrusteeGUID, int32_t AAccessRights) override;
  void DoRevokeAccessFrom(const TStrings& AObjectGUIDs, TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID,
                          int32_t AAccessRights) override;
  void DoRevokeAccess(const TStrings& AObjectGUIDs) override;
  void DoRevokeAccess2(const _TS_ACLObjectList& AObjects) override;
  void DoRevokeAccess3(const _TS_ACLObjectRightList& AObjectRights) override;
  bool DoCheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                           int32_t AAccessRights) override;
  bool DoCheckAccessRightsList(const TStrings& AObjectGUIDs, const TStrings& ATrusteeGUIDs, int32_t AAccessRights,
                               _TS_ACLCheckRightsResultList& CheckResult) override;
  void DoGetAccessList(const std::string& AObjectGUID, TS_ACLEntries& aQueryResult) override;
  void DoQueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize, const std::string& ARecordLocator,
                         TS_QueryACLs& aQueryResult) override;
  void DoSetAccessRights(const _TS_ACLRightList& ARights, const _TS_ACLObjectList& AObjects) override;
  void DoSetAccessRightsList(const _TS_ACLObjectRightList& AObjectRights) override;
  void DoAssignAccessRights(const std::string& AParentGUID, const _TS_ACLObjectList& AObjects,
                            TACLAssignMode AAssignMode) override;

  // One grant statement (of the generic upsert) for AObjectGUIDs.
  void GrantStatement(std::span<const std::string> AObjectGUIDs, const std::string& AObjectType,
                      TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID, int32_t AAccessRights);
  // One statement of a batched operation (the batches borrow the caller's items).
  virtual void DoRevokeAccessForBatch(std::span<const std::string> AObjectGUIDs);
  virtual void DoSetAccessRightsForBatch(const _TS_ACLRightList& ARights, std::span<const TS_ACLObject* const> AObjects);
  virtual void DoSetAccessRightsListForBatch(std::span<const TS_ACLObjectRight* const> AObjectRights);

  // Claims the objects for this writer (process-wide, each object by one writer at a time): a
  // writer waits only for the writers of its own objects.
  std::unique_ptr<TWriterClaim> OrderWriters(const std::vector<const std::string*>& AObjectGUIDs) override;

  // The dialect whose ACLData schema this store works on (it gives the column widths).
  TSQLDialect SchemaDialect() const;
  // What one statement of this store's database may carry (the dialect's Limits; a test store
  // may make them smaller); a list that does not fit is split over several statements (or, past
  // an IN list's limit alone, over several IN lists joined by OR).
  virtual TStatementLimits StatementLimits() const;
  // The order of two key texts (object or trustee GUIDs) as the database's ORDER BY gives it
  // (< 0, 0, > 0), for a page read by several statements (the dialect's key comparison).
  int CompareKeys(std::string_view ALeft, std::string_view ARight) const;
  // The text by which a GUID the database answered is matched to a requested one: equal keys for
  // texts the database's comparison finds equal (as CompareKeys).
  std::string MatchKey(std::string_view AValue) const;
  // "AColumn IN (:P1, ...)" with AValues bound; a list longer than the dialect's IN-list limit
  // becomes "(AColumn IN (...) OR AColumn IN (...))".
  std::string InCondition(TACLStatement& AStatement, const std::string& AColumn, std::span<const std::string> AValues);
  // Whether AValue fits the ACLData column AColumn, so that a row may hold it; the values of
  // AValues that do, in order.
  bool Matchable(const std::string& AValue, std::string_view AColumn) const;
  TStrings Matchable(const TStrings& AValues, std::string_view AColumn) const;
  // The same without a copy when every value fits: AValues itself, else the values that fit, kept
  // in AFitting.
  const TStrings& Matchable(const TStrings& AValues, std::string_view AColumn, TStrings& AFitting) const;


  // Prepares AStatement, binds its values and runs it (Execute), wrapping any failure.
  void ExecuteStatement(const TACLStatement& AStatement, TACLStatementKind AKind);
  // The same with Open; AOnRow is called for every row (for the first only with AFirstRowOnly:
  // the others are not read).
  void OpenStatement(const TACLStatement& AStatement, const std::function<void(const TAnyDBRecordset&)>& AOnRow,
                     bool AFirstRowOnly = false);
  // The condition on the rows of a revoke from one trustee (ttPublic: of every public trustee).
  std::string RevokeFromCondition(TACLStatement& AStatement, std::span<const std::string> AObjectGUIDs,
                                  TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID);
  // The condition of a QueryAccessList (rights not 0, object GUIDs and/or object types; an empty
  // list does not restrict), in the dialect's form (TDialectSQL::PageColumnPrefix, NotEqual).
  std::string QueryCondition(TACLStatement& AStatement, const TStrings& AObjectGUIDs, const TStrings& AObjectTypes);
  // Runs a QueryAccessList page: from the start, from an offset (a numeric locator of an older
  // caller) or after a keyset position (RecordLocator.h); its locator is the position after its
  // last row.
  void QueryPage(const TS_ACLFilter& AFilter, int32_t ABatchSize, const std::string& ARecordLocator,
                 TS_QueryACLs& aQueryResult);
  // A QueryPage whose filter does not fit one statement: the lists cut to fit, one statement per
  // part (object runs times type runs), the parts' rows merged in key order (CompareKeys).
  void ReadSplitPage(const TStrings& AObjectGUIDs, const TStrings& AObjectTypes, const TRecordLocator& APosition,
                     int32_t APageSize, TS_QueryACLs& aQueryResult);
  // The single check and the list check.
  bool CheckOne(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs, int32_t AAccessRights);
  bool CheckList(const TStrings& AObjectGUIDs, const TStrings& ATrusteeGUIDs, int32_t AAccessRights,
                 _TS_ACLCheckRightsResultList& CheckResult);

  // Writes the rows of AValues through the dialect's Upsert, each batch by BatchExecute; each
  // row replaces the rights held by its (object, trustee).
  void UpsertRows(const std::vector<TUpsert>& AValues);
  // Runs one batch of the dialect's upserts (TDialectSQL::Batch...) under the store's entry.
  void BatchExecute(const TACLStatement& ABatch);

  // Runs ABody under the store's own entry for AOperation.
  template <class TBody>
  decltype(auto) RunOwn(std::string_view AOperation, std::initializer_list<TContextArgument> AArguments,
                        TBody&& ABody) {
    return RunInContext(fNames.Unit, fNames.Class, AOperation, AArguments, std::forward<TBody>(ABody));
  }
  // Runs ABody, the Do-operation AStep named AOperation, under the entries the store's names
  // give it: the generic store's, the store's own, or the store's own around the generic store's.
  template <class TBody>
  decltype(auto) RunStep(uint32_t AStep, std::string_view AOperation,
                         std::initializer_list<TContextArgument> AArguments, TBody&& ABody) {
    if ((fNames.Own & AStep) == 0) return RunInContext(cGenericUnit, cGenericClass, AOperation, AArguments, ABody);
    if ((fNames.OwnAndGeneric & AStep) == 0) return RunOwn(AOperation, AArguments, ABody);
    return RunOwn(AOperation, AArguments, [&]() -> decltype(auto) {
      return RunInContext(cGenericUnit, cGenericClass, AOperation, AArguments, ABody);
    });
  }

 private:
  TStoreNames fNames;
  const TDialectSQL& fDialect;
};

// The SQL of one dialect, from which the generic store builds every statement: each dialect's
// store has one, a constant of its own unit (docs/adding-a-dialect.md). Statement pieces receive
// the references of values already bound in the statement (":P1, :P2" lists, ":ObjectGUID",
// ":AccessRights") or bind their own through AStatement. The members with a default are
// optional: a dialect names those it uses.
struct TDialectSQL {
  using TUpsert = TCommonSQLACLManager::TUpsert;
  using TLetterCase = TCommonSQLACLManager::TLetterCase;

  // The dialect whose ACLData schema (DatabaseSchema.h) the store works on: its column widths.
  TSQLDialect Schema;
  // What one statement may carry.
  TStatementLimits Limits;
  // How the database's ORDER BY and equality treat key texts (GUIDs): ASCII letters folded as
  // KeyCase says, trailing blanks ignored when TrailingBlanksIgnored, then byte by byte.
  TLetterCase KeyCase;
  bool TrailingBlanksIgnored;

  // The single check: a row (at most one is read) of the object AObjectGUID where one of
  // ATrustees holds one of the bits AAccessRights.
  std::string (*CheckSQL)(const std::string& AObjectGUID, const std::string& ATrustees,
                          const std::string& AAccessRights);
  // One chunk of a list check: the distinct ObjectGUIDs of AObjects where one of ATrustees holds
  // one of the bits AAccessRights.
  std::string (*CheckListChunkSQL)(const std::string& AObjects, const std::string& ATrustees,
                                   const std::string& AAccessRights);
  // The UPDATE of a revoke from one trustee: AAccessRights cleared (and LastModifiedAt stamped)
  // in the rows of ACondition.
  std::string (*RevokeFromSQL)(TACLStatement& AStatement, int32_t AAccessRights, const std::string& ACondition);

  // The conditions of a page: written before each column ("t." when the page SQL names ACLData
  // t, else empty) and the operator of "rights not 0" ("!=" or "<>").
  std::string_view PageColumnPrefix;
  std::string_view NotEqual;
  // One page: at most APageSize rows of ACondition after the first AOffset, ordered by
  // ObjectGUID, then TrusteeGUID. AIndexHint is empty or TypeIndexHint (see there).
  std::string (*PageSQL)(TACLStatement& AStatement, const std::string& ACondition, int32_t AOffset, int32_t APageSize,
                         std::string_view AIndexHint);
  // An index hint that makes a page whose rows are selected by one object type alone read them
  // through that type's index, or empty (no dialect question in the generic paging: the hint is
  // used where a dialect has one, and dropped for good when a database refuses it).
  std::string_view TypeIndexHint = {};

  // The writes of grants and sets. Either single-row upserts (Upsert not null): AExecute gets each
  // batch, run as one statement between BatchPrefix and BatchSuffix, its failure reported as
  // BatchKind, its context entry "BatchExecute(<BatchArgument>=<batch SQL>)"; a grant replaces
  // the held bits. Or (Upsert null) the generic multi-row INSERTs of ACLData, each followed by a
  // conflict clause: GrantOnConflict (its "%s" takes the rights' reference; the bits are ORed
  // into the held ones) and SetOnConflict (the rights replace the held ones).
  void (*Upsert)(const std::vector<TUpsert>& AValues,
                 const std::function<void(const TACLStatement&)>& AExecute) = nullptr;
  std::string_view BatchArgument = "SQL";
  TACLStatementKind BatchKind = TACLStatementKind::skUpdate;
  std::string_view BatchPrefix = {};
  std::string_view BatchSuffix = {};
  std::string_view GrantOnConflict = {};
  std::string_view SetOnConflict = {};
};
