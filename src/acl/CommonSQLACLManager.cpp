/*
 * Carries out the access-control operations as SQL against the ACLData table. Dialect details come
 * from fDialect: statement texts, on-conflict clauses, an optional upsert hook, and the limits on
 * parameters, bytes and IN-list items. Statements are built in a TACLStatement, whose SQL text
 * refers to parameters held in its Values list; ExecuteStatement or OpenStatement then runs it and
 * turns any failure into a coded error. Every value is first checked against its column's width
 * (Matchable), and values that do not fit are dropped because no stored row can hold them. Writers
 * of the same objects within one process are serialised by a process-wide claim registry
 * (OrderWriters). QueryAccessList pages use keyset locators; when a filter passes the dialect's
 * limits, several statements are run and their rows merged in key order.
 */
#include "acl/CommonSQLACLManager.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_set>

#include "acl/MySQLACLManager.h"
#include "acl/RecordLocator.h"
#include "database/DatabaseSchema.h"
#include "runtime/StringUtils.h"

namespace {

// The items of a record list, borrowed.
template <class T>
std::vector<const T*> Items(const TTypedList<T>& AList) {
  std::vector<const T*> items;
  items.reserve(size_t(AList.Count()));
  // The pointers stay valid only while AList is alive and unchanged, so callers use the vector
  // within the same step.
  for (int i = 0; i < AList.Count(); ++i) items.push_back(AList[i]);
  return items;
}

// The user message and error code that are raised when a statement of one kind fails.
struct TKindError {
  std::string_view UserMessage;
  int32_t Code;
};

// Maps a statement kind to its code: 301 for queries, 302 for updates, 303 for inserts. A value
// outside the switch falls back to the query message and 301.
TKindError ErrorOf(TACLStatementKind AKind) {
  switch (AKind) {
    case TACLStatementKind::skQuery: return {"Error retrieve data from database", 301};
    case TACLStatementKind::skUpdate: return {"Error update data in database", 302};
    case TACLStatementKind::skInsert: return {"Error add data to database", 303};
  }
  return {"Error retrieve data from database", 301};
}

// The column order of every multi-row insert: each tuple appended after VALUES must give six
// values in this order, the last being the :LastModifiedAt parameter.
constexpr std::string_view cInsertColumns =
    "INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights, LastModifiedAt) VALUES ";

// The rows of a page that starts after the row (ALocator.ObjectGUID, ALocator.TrusteeGUID) in
// the order of the pages; its first part bounds an index range on the primary key.
std::string AfterCondition(TACLStatement& AStatement, const TRecordLocator& ALocator) {
  const std::string object = AStatement.Named("AfterObjectGUID", ALocator.ObjectGUID);
  const std::string trustee = AStatement.Named("AfterTrusteeGUID", ALocator.TrusteeGUID);
  // For example, locator (A, T) selects the rows of object A whose trustee sorts after T, plus
  // every row of an object after A. The leading "ObjectGUID >=" lets the database start a
  // primary-key range at A. The :AfterObjectGUID parameter is bound once and referred to twice.
  return "ObjectGUID >= " + object + " AND (ObjectGUID > " + object + " OR TrusteeGUID > " + trustee + ")";
}

// Whether a page of one object type names the type's index (TDialectSQL::TypeIndexHint);
// cleared when a database refused it and the page was read without.
std::atomic<bool> gTypeIndexHint{true};

// The objects being written in this process. An object (a 64-bit key of its GUID, letter case
// ignored) is claimed by one writer at a time; a writer claims its objects in ascending key
// order, waiting for each one, so that no two writers ever wait for each other in a circle, and
// writers of different objects never wait at all (two objects whose keys collide only make
// their writers take turns).
class TObjectClaims {
 public:
  // Claims AKeys (ascending, distinct), waiting until each is free, for at most AWaitLimit in
  // all: then the keys claimed so far are released and EChangeWaitExpired is raised.
  void Claim(const std::vector<uint64_t>& AKeys, std::chrono::milliseconds AWaitLimit) {
    // The deadline is computed once, so AWaitLimit bounds the whole claim rather than the wait for
    // each key.
    const auto deadline = std::chrono::steady_clock::now() + AWaitLimit;
    // The mutex is held throughout, except while wait_until is blocked.
    std::unique_lock lock(fLock);
    size_t claimed = 0;
    try {
      for (const uint64_t key : AKeys) {
        // The predicate form re-checks the key after every wake-up, including spurious ones. It
        // returns false only when the deadline has passed and the key is still held by another
        // writer.
        if (!fReleased.wait_until(lock, deadline, [&] { return !fClaimed.contains(key); }))
          throw EChangeWaitExpired("Waited more than " + std::to_string(AWaitLimit.count()) +
                                   " ms for other changes of the same objects to end");
        fClaimed.insert(key);
        ++claimed;
      }
    } catch (...) {
      // Only the first `claimed` keys were inserted by this call, so exactly those are freed. For
      // example, with keys {3, 7, 9} where 3 and 7 were claimed and 9 timed out, claimed is 2 and
      // keys 3 and 7 are freed. The notify lets writers waiting on them move on.
      Free(std::span(AKeys).first(claimed));
      lock.unlock();
      fReleased.notify_all();
      throw;
    }
  }

  // Frees the keys under the lock and notifies after unlocking. Every waiter wakes and re-checks
  // its own key, so writers of other keys simply go back to waiting.
  void Release(std::span<const uint64_t> AKeys) noexcept {
    {
      std::lock_guard lock(fLock);
      Free(AKeys);
    }
    fReleased.notify_all();
  }

 private:
  // The caller must hold fLock. Erasing a key that is not held does nothing.
  void Free(std::span<const uint64_t> AKeys) noexcept {
    for (const uint64_t key : AKeys) fClaimed.erase(key);
  }

  // fLock guards fClaimed. fReleased is notified whenever keys are freed; fClaimed holds the keys
  // currently owned by some writer.
  std::mutex fLock;
  std::condition_variable fReleased;
  std::unordered_set<uint64_t> fClaimed;
};

// One registry for the whole process, created on first use; the function-local static is
// initialised thread-safely. Managers on different connections therefore coordinate through it.
TObjectClaims& ObjectClaims() {
  static TObjectClaims claims;
  return claims;
}

// A writer's claim on its objects, released when it goes.
class TObjectClaim : public TWriterClaim {
 public:
  // Blocks until every key is claimed, or throws EChangeWaitExpired. On a throw no destructor
  // runs, but Claim has already freed the keys it took.
  TObjectClaim(std::vector<uint64_t> AKeys, std::chrono::milliseconds AWaitLimit) : fKeys(std::move(AKeys)) {
    ObjectClaims().Claim(fKeys, AWaitLimit);
  }
  // Releasing in the destructor ties the claim to the lifetime of the pointer that OrderWriters
  // returns.
  ~TObjectClaim() override { ObjectClaims().Release(fKeys); }

 private:
  std::vector<uint64_t> fKeys;
};

}  // namespace

// Delegates with the generic store names and the MySQL dialect statements.
TCommonSQLACLManager::TCommonSQLACLManager(TDatabaseServiceConnection& AConnection)
    : TCommonSQLACLManager(AConnection, {cGenericUnit, cGenericClass}, MySQLDialectSQL()) {}

TCommonSQLACLManager::TCommonSQLACLManager(TDatabaseServiceConnection& AConnection, const TStoreNames& ANames,
                                           const TDialectSQL& ADialect)
    : TAbstractACLManager(AConnection), fNames(ANames), fDialect(ADialect) {}

TSQLDialect TCommonSQLACLManager::SchemaDialect() const { return fDialect.Schema; }

TStatementLimits TCommonSQLACLManager::StatementLimits() const { return fDialect.Limits; }

// Builds the keys in the form Claim requires: a hash of each lower-cased GUID, sorted and
// deduplicated. Lower-casing means "AB" and "ab" share a key, and a GUID listed twice is claimed
// only once, so a writer never waits on itself.
std::unique_ptr<TWriterClaim> TCommonSQLACLManager::OrderWriters(const std::vector<const std::string*>& AObjectGUIDs) {
  std::vector<uint64_t> keys;
  keys.reserve(AObjectGUIDs.size());
  for (const auto* guid : AObjectGUIDs) keys.push_back(std::hash<std::string>()(LowerCase(*guid)));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  // The wait limit is the manager's WriterWaitLimit, taken at the moment of the call.
  return std::make_unique<TObjectClaim>(std::move(keys), WriterWaitLimit);
}

// A value wider than its column cannot equal any stored value, so callers skip the lookup and
// treat it as matching no row.
bool TCommonSQLACLManager::Matchable(const std::string& AValue, std::string_view AColumn) const {
  return FitsColumnWidth(AValue, ACLDataColumnWidth(SchemaDialect(), AColumn));
}

// Always returns a copy: either all of AValues or only the fitting ones.
TStrings TCommonSQLACLManager::Matchable(const TStrings& AValues, std::string_view AColumn) const {
  TStrings fitting;
  return Matchable(AValues, AColumn, fitting);
}

// Returns AValues itself, with no copy, when every value fits, and an empty list falls into this
// case too. Otherwise it refills AFitting with the fitting values in their original order and
// returns that. The reference is only as valid as whichever of the two lists it names.
const TStrings& TCommonSQLACLManager::Matchable(const TStrings& AValues, std::string_view AColumn,
                                                TStrings& AFitting) const {
  const size_t width = ACLDataColumnWidth(SchemaDialect(), AColumn);
  const auto fits = [width](const std::string& AValue) { return FitsColumnWidth(AValue, width); };
  if (std::all_of(AValues.begin(), AValues.end(), fits)) return AValues;
  AFitting.clear();
  std::copy_if(AValues.begin(), AValues.end(), std::back_inserter(AFitting), fits);
  return AFitting;
}

// Compares two texts as a database that ignores trailing blanks does: blanks are trimmed, then
// bytes are compared after folding ASCII letters to ACase. For example, "ab  " against "AB" with
// lcUpper gives "AB" and "AB", so 0. "a" against "ab" shares a prefix and the shorter sorts first,
// giving -1.
int TCommonSQLACLManager::ComparePadded(std::string_view ALeft, std::string_view ARight, TLetterCase ACase) {
  const auto trimmed = [](std::string_view AText) {
    const size_t last = AText.find_last_not_of(' ');
    // An all-blank or empty text trims to an empty view.
    return last == std::string_view::npos ? std::string_view() : AText.substr(0, last + 1);
  };
  const auto fold = [ACase](char AChar) -> unsigned char {
    if (ACase == TLetterCase::lcUpper && AChar >= 'a' && AChar <= 'z')
      return static_cast<unsigned char>(AChar - 'a' + 'A');
    if (ACase == TLetterCase::lcLower && AChar >= 'A' && AChar <= 'Z')
      return static_cast<unsigned char>(AChar - 'A' + 'a');
    return static_cast<unsigned char>(AChar);
  };
  const std::string_view left = trimmed(ALeft), right = trimmed(ARight);
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    // Bytes are compared unsigned, so non-ASCII bytes sort after every ASCII character.
    const unsigned char l = fold(left[i]), r = fold(right[i]);
    if (l != r) return l < r ? -1 : 1;
  }
  return left.size() == right.size() ? 0 : (left.size() < right.size() ? -1 : 1);
}

// Folds only ASCII letters. lcKept leaves the text unchanged.
std::string TCommonSQLACLManager::FoldLetters(std::string AValue, TLetterCase ACase) {
  for (char& letter : AValue) {
    if (ACase == TLetterCase::lcUpper && letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
    if (ACase == TLetterCase::lcLower && letter >= 'A' && letter <= 'Z') letter = char(letter - 'A' + 'a');
  }
  return AValue;
}

std::string TCommonSQLACLManager::PaddedKey(std::string_view AValue, TLetterCase ACase) {
  // For an all-blank value, find_last_not_of returns npos; npos + 1 wraps to 0, so the key becomes
  // the empty string.
  return FoldLetters(std::string(AValue.substr(0, AValue.find_last_not_of(' ') + 1)), ACase);
}

// Three-way comparison under the dialect's key rules. Padded comparison applies when trailing
// blanks are ignored, plain byte order when letter case is kept, and otherwise the folded keys are
// compared. Two values give 0 exactly when their MatchKeys are equal.
int TCommonSQLACLManager::CompareKeys(std::string_view ALeft, std::string_view ARight) const {
  if (fDialect.TrailingBlanksIgnored) return ComparePadded(ALeft, ARight, fDialect.KeyCase);
  if (fDialect.KeyCase == TLetterCase::lcKept) return ALeft.compare(ARight) < 0 ? -1 : (ALeft == ARight ? 0 : 1);
  const std::string left = MatchKey(ALeft), right = MatchKey(ARight);
  return left.compare(right) < 0 ? -1 : (left == right ? 0 : 1);
}

// The canonical form of a key: GUIDs the database treats as equal get the same text. CheckList
// uses it as the key of its hash set.
std::string TCommonSQLACLManager::MatchKey(std::string_view AValue) const {
  if (fDialect.TrailingBlanksIgnored) return PaddedKey(AValue, fDialect.KeyCase);
  return FoldLetters(std::string(AValue), fDialect.KeyCase);  // blanks count
}

std::string TCommonSQLACLManager::InCondition(TACLStatement& AStatement, const std::string& AColumn,
                                              std::span<const std::string> AValues) {
  // A limit of 0 is treated as 1, so the loop always advances.
  const size_t limit = std::max<size_t>(1, StatementLimits().InListItems);
  if (AValues.size() <= limit) return AColumn + " IN (" + AStatement.ParamList(AValues) + ")";
  std::string condition;
  // When the values exceed the limit, they are split into IN lists ORed inside one pair of
  // parentheses so the result can be ANDed. For example, 5 values with a limit of 2 give "(C IN
  // (:P1, :P2) OR C IN (:P3, :P4) OR C IN (:P5))".
  for (size_t first = 0; first < AValues.size(); first += limit) {
    condition += condition.empty() ? "(" : " OR ";
    const auto part = AValues.subspan(first, std::min(limit, AValues.size() - first));
    condition += AColumn + " IN (" + AStatement.ParamList(part) + ")";
  }
  return condition + ")";
}

std::string TACLStatement::Param(TDBValue AValue) {
  // Positional names count every value already bound, named ones included. For example, after
  // Named("AccessRights") the next Param is :P2. Names stay unique as long as no Named call uses a
  // "P<n>" name.
  std::string name = "P" + std::to_string(Values.size() + 1);
  Values.emplace_back(name, std::move(AValue));
  return ":" + name;
}

std::string TACLStatement::ParamList(std::span<const std::string> AValues) {
  std::string list;
  for (const auto& value : AValues) {
    if (!list.empty()) list += ", ";
    list += Param(value);
  }
  return list;
}

std::string TACLStatement::Named(const std::string& AName, TDBValue AValue) {
  // The caller must keep names unique within one statement. The returned reference may appear
  // several times in the SQL while the value is bound once.
  Values.emplace_back(AName, std::move(AValue));
  return ":" + AName;
}

std::string TCommonSQLACLManager::GenericCheckListChunkSQL(const std::string& AObjects, const std::string& ATrustees,
                                                           const std::string& AAccessRights) {
  // The bitwise AND succeeds when any requested bit is held: rights 5 with a request of 4 gives 4
  // > 0, so the object is granted. DISTINCT returns each granted object once, however many
  // trustees grant it.
  return "SELECT DISTINCT ObjectGUID FROM ACLData WHERE ObjectGUID IN (" + AObjects + ") AND TrusteeGUID IN (" +
         ATrustees + ") AND (AccessRights & " + AAccessRights + ") > 0";
}

std::string TCommonSQLACLManager::GenericRevokeFromSQL(TACLStatement& AStatement, int32_t AAccessRights,
                                                       const std::string& ACondition) {
  // Bound by name before the text refers to it; "& ~" clears the revoked bits and keeps all the
  // others.
  AStatement.Named("LastModifiedAt", UtcNow());
  return "UPDATE ACLData SET AccessRights = AccessRights & ~" + AStatement.Named("AccessRights", AAccessRights) +
         ", LastModifiedAt = :LastModifiedAt WHERE " + ACondition;
}

TDBDateTime TCommonSQLACLManager::UtcNow() {
  // Wall-clock time truncated to microseconds.
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// Prepares the statement, binds every value by name and executes it. Any std::exception on the way
// is re-raised by RaiseError with the kind's message and code, wrapping the cause.
void TCommonSQLACLManager::ExecuteStatement(const TACLStatement& AStatement, TACLStatementKind AKind) {
  try {
    auto statement = FConnection.CreateDBRecordset(AStatement.SQL);
    statement->Prepare();
    for (const auto& [name, value] : AStatement.Values) statement->ParamByName(name).SetValue(value);
    statement->Execute();
  } catch (const std::exception& e) {
    const auto error = ErrorOf(AKind);
    RaiseError(error.UserMessage, e, error.Code, llError);
  }
}

// Calls AOnRow for each row, or only for the first when AFirstRowOnly is set. A failure inside
// AOnRow is caught as well and reported as a query error (301).
void TCommonSQLACLManager::OpenStatement(const TACLStatement& AStatement,
                                         const std::function<void(const TAnyDBRecordset&)>& AOnRow,
                                         bool AFirstRowOnly) {
  try {
    auto query = FConnection.CreateDBRecordset(AStatement.SQL);
    query->Prepare();
    for (const auto& [name, value] : AStatement.Values) query->ParamByName(name).SetValue(value);
    for (query->Open(); !query->Eof(); query->Next()) {
      AOnRow(*query);
      if (AFirstRowOnly) break;
    }
  } catch (const std::exception& e) {
    const auto error = ErrorOf(TACLStatementKind::skQuery);
    RaiseError(error.UserMessage, e, error.Code, llError);
  }
}

void TCommonSQLACLManager::DoGrantAccessTo(const TStrings& AObjectGUIDs, const std::string& AObjectType,
                                           TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID,
                                           int32_t AAccessRights) {
  RunStep(
      ssGrantAccessTo, "DoGrantAccessTo",
      {{"AObjectGUIDs", &AObjectGUIDs},
       {"AObjectType", AObjectType},
       {"ATrusteeType", int(ATrusteeType)},
       {"ATrusteeGUID", ATrusteeGUID},
       {"AAccessRights", AAccessRights}},
      [&] {
        // A dialect with an Upsert hook writes every row through it, and this path builds no
        // INSERT.
        if (fDialect.Upsert) {
          UpsertRows(GrantUpserts(AObjectGUIDs, AObjectType, ATrusteeType, ATrusteeGUID, AAccessRights));
          return;
        }
        // One statement for all objects, unless they pass the dialect's limits: then as many
        // statements as they need (each row's text carries the shared values once more).
        const TStatementCost rowCost{6, 64 + TextCost(AObjectType) + TextCost(ATrusteeGUID)};
        const TStatementLimits limits = StatementLimits();
        // The base cost {5, 1024} covers the five named shared parameters and the fixed text.
        // SIZE_MAX places no item cap on the run, because a VALUES list is not an IN list.
        ForEachFittingRun(AObjectGUIDs, SIZE_MAX, {5, 1024}, limits,
                          [&](const std::string& AGUID) {
                            return TStatementCost{rowCost.Parameters, rowCost.Bytes + TextCost(AGUID)};
                          },
                          [&](std::span<const std::string> ARun) {
                            GrantStatement(ARun, AObjectType, ATrusteeType, ATrusteeGUID, AAccessRights);
                          });
      });
}

// The shared values are bound once as named parameters and referred to in every tuple; only each
// object GUID is a per-row positional parameter. With two GUIDs the tuples read "(:P6,
// :ObjectType, :TrusteeType, :TrusteeGUID, :AccessRights, :LastModifiedAt),(:P7, ...)". They start
// at P6 because five named values come first.
void TCommonSQLACLManager::GrantStatement(std::span<const std::string> AObjectGUIDs, const std::string& AObjectType,
                                          TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID,
                                          int32_t AAccessRights) {
  TACLStatement statement;
  const std::string objectType = statement.Named("ObjectType", AObjectType);
  const std::string trusteeType = statement.Named("TrusteeType", int32_t(ATrusteeType));
  const std::string trusteeGUID = statement.Named("TrusteeGUID", ATrusteeGUID);
  const std::string rights = statement.Named("AccessRights", AAccessRights);
  statement.Named("LastModifiedAt", UtcNow());
  const std::string tail =
      ", " + objectType + ", " + trusteeType + ", " + trusteeGUID + ", " + rights + ", :LastModifiedAt)";
  std::string tuples;
  // Only a size estimate, to limit reallocations.
  tuples.reserve(AObjectGUIDs.size() * (tail.size() + 12));
  statement.Values.reserve(statement.Values.size() + AObjectGUIDs.size());
  for (const auto& guid : AObjectGUIDs) {
    if (!tuples.empty()) tuples += ',';
    tuples += '(';
    tuples += statement.Param(guid);
    tuples += tail;
  }
  // The dialect's GrantOnConflict template must hold exactly one placeholder, which FillTemplate
  // fills with the :AccessRights reference; a different count throws std::logic_error. Whether
  // held bits are ORed or replaced is decided by that template.
  statement.SQL = std::string(cInsertColumns) + tuples + FillTemplate(fDialect.GrantOnConflict, {rights});
  ExecuteStatement(statement, TACLStatementKind::skUpdate);
}

// For ttPublic the trustee GUID is not matched, so the condition covers every public row of the
// objects.
std::string TCommonSQLACLManager::RevokeFromCondition(TACLStatement& AStatement,
                                                      std::span<const std::string> AObjectGUIDs,
                                                      TACLTrusteeType ATrusteeType, const std::string& ATrusteeGUID) {
  std::string condition = "ObjectGUID IN (" + AStatement.ParamList(AObjectGUIDs) +
                          ") AND TrusteeType = " + AStatement.Named("TrusteeType", int32_t(ATrusteeType));
  if (ATrusteeType != ttPublic) condition += " AND TrusteeGUID = " + AStatement.Named("TrusteeGUID", ATrusteeGUID);
  return condition;
}

void TCommonSQLACLManager::DoRevokeAccessFrom(const TStrings& AObjectGUIDs, TACLTrusteeType ATrusteeType,
                                              const std::string& ATrusteeGUID, int32_t AAccessRights) {
  RunStep(
      ssRevokeAccessFrom, "DoRevokeAccessFrom",
      {{"AObjectGUIDs", &AObjectGUIDs},
       {"ATrusteeType", int(ATrusteeType)},
       {"ATrusteeGUID", ATrusteeGUID},
       {"AAccessRights", AAccessRights}},
      [&] {
        // A non-public trustee GUID too wide for its column holds no row, so nothing is revoked
        // and no statement runs.
        if (ATrusteeType != ttPublic && !Matchable(ATrusteeGUID, "TrusteeGUID")) return;  // holds no row
        const TStrings objects = Matchable(AObjectGUIDs, "ObjectGUID");
        // 75 objects per statement, as every other revoke: an IN list has a size limit in
        // some dialects (Firebird: 1500 items).
        ForEachBatch(objects, cBatchCount, [&](std::span<const std::string> ABatch) {
          TACLStatement statement;
          const std::string condition = RevokeFromCondition(statement, ABatch, ATrusteeType, ATrusteeGUID);
          // The statement text comes from the dialect (for example GenericRevokeFromSQL), built on
          // this batch's condition.
          statement.SQL = fDialect.RevokeFromSQL(statement, AAccessRights, condition);
          ExecuteStatement(statement, TACLStatementKind::skUpdate);
        });
      });
}

void TCommonSQLACLManager::DoRevokeAccess(const TStrings& AObjectGUIDs) {
  RunStep(ssRevokeAccess, "DoRevokeAccess", {{"AObjectGUIDs", &AObjectGUIDs}}, [&] {
    ForEachBatch(Matchable(AObjectGUIDs, "ObjectGUID"), cBatchCount,
                 [&](std::span<const std::string> ABatch) { DoRevokeAccessForBatch(ABatch); });
  });
}

// Sets rights to 0 rather than deleting rows. The rows remain, and GetAccessList and
// QueryAccessList leave out rows whose rights are 0.
void TCommonSQLACLManager::DoRevokeAccessForBatch(std::span<const std::string> AObjectGUIDs) {
  RunStep(ssOnlyGeneric, "DoRevokeAccessForBatch", {{"AObjectGUIDs", &AObjectGUIDs}}, [&] {
    TACLStatement statement;
    const std::string condition = "ObjectGUID IN (" + statement.ParamList(AObjectGUIDs) + ")";
    statement.Named("LastModifiedAt", UtcNow());
    statement.SQL = "UPDATE ACLData SET AccessRights = 0, LastModifiedAt = :LastModifiedAt WHERE " + condition;
    ExecuteStatement(statement, TACLStatementKind::skUpdate);
  });
}

// Collects the GUIDs in list order, duplicates included, and revokes them through DoRevokeAccess.
void TCommonSQLACLManager::DoRevokeAccess2(const _TS_ACLObjectList& AObjects) {
  RunStep(ssOnlyGeneric, "DoRevokeAccess2", {{"AObjects", &AObjects}}, [&] {
    TStrings guids;
    for (int i = 0; i < AObjects.Count(); ++i) guids.push_back(AObjects[i]->ObjectGUID);
    DoRevokeAccess(guids);
  });
}

// Removes exact duplicates while keeping first-seen order, since an object listed with several
// trustees would otherwise be revoked once per entry.
void TCommonSQLACLManager::DoRevokeAccess3(const _TS_ACLObjectRightList& AObjectRights) {
  RunStep(ssOnlyGeneric, "DoRevokeAccess3", {{"AObjectRights", &AObjectRights}}, [&] {
    TStrings guids;
    std::unordered_set<std::string> seen;
    for (int i = 0; i < AObjectRights.Count(); ++i) {
      const std::string& guid = AObjectRights[i]->ACLObject.ObjectGUID;
      if (seen.insert(guid).second) guids.push_back(guid);
    }
    DoRevokeAccess(guids);
  });
}

bool TCommonSQLACLManager::CheckOne(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                                    int32_t AAccessRights) {
  TStrings fitting;
  const TStrings& trusteeGUIDs = Matchable(ATrusteeGUIDs, "TrusteeGUID", fitting);
  // With no fitting trustee, or an object too wide for its column, the result is false without any
  // statement.
  if (trusteeGUIDs.empty() || !Matchable(AObjectGUID, "ObjectGUID")) return false;  // no row can match
  // The trustees in as many statements as the dialect's limits need, until one grants.
  const TStatementLimits limits = StatementLimits();
  bool granted = false;
  // Trustees are split by the IN-list limit and the statement limits. The base cost counts the
  // object and rights parameters and the object's text.
  ForEachFittingRun(trusteeGUIDs, limits.InListItems, {2, 1024 + TextCost(AObjectGUID)}, limits,
                    [](const std::string& AGUID) { return TStatementCost{1, TextCost(AGUID)}; },
                    [&](std::span<const std::string> ARun) {
                      // Once a run has granted, the later runs skip their statements.
                      if (granted) return;
                      TACLStatement statement;
                      const std::string object = statement.Named("ObjectGUID", AObjectGUID);
                      const std::string trustees = statement.ParamList(ARun);
                      const std::string rights = statement.Named("AccessRights", AAccessRights);
                      statement.SQL = fDialect.CheckSQL(object, trustees, rights);
                      // The existence of one row is enough, so only the first row is read.
                      OpenStatement(statement, [&](const TAnyDBRecordset&) { granted = true; }, true);
                    });
  return granted;
}

bool TCommonSQLACLManager::DoCheckAccessRights(const std::string& AObjectGUID, const TStrings& ATrusteeGUIDs,
                                               int32_t AAccessRights) {
  return RunStep(ssCheckAccessRights, "DoCheckAccessRights",
                 {{"AObjectGUID", AObjectGUID}, {"ATrusteeGUIDs", &ATrusteeGUIDs}, {"AAccessRights", AAccessRights}},
                 [&] { return CheckOne(AObjectGUID, ATrusteeGUIDs, AAccessRights); });
}

bool TCommonSQLACLManager::CheckList(const TStrings& AObjectGUIDs, const TStrings& ATrusteeGUIDs, int32_t AAccessRights,
                                     _TS_ACLCheckRightsResultList& CheckResult) {
  // Only the objects and trustees that fit their columns are looked up; the others are not
  // granted. Granted GUIDs are matched as the database compares them (MatchKey): ignoring letter
  // case only where its comparison does.
  const TStrings trusteeGUIDs = Matchable(ATrusteeGUIDs, "TrusteeGUID");
  // With no fitting trustee no object is looked up, so no statement runs and every object is
  // reported as not granted.
  const TStrings objectGUIDs = trusteeGUIDs.empty() ? TStrings() : Matchable(AObjectGUIDs, "ObjectGUID");
  std::unordered_set<std::string> granted;
  // A statement holds a chunk of 500 objects and as many trustees as the dialect's limits leave
  // (all of them when they fit: one statement per chunk). Trustees past that go in further
  // statements of the chunk, which ask only for the objects not granted yet.
  const TStatementLimits limits = StatementLimits();
  // The chunk holds at most cSize objects and no more than the IN-list limit, and at least 1.
  const size_t chunkSize = std::min<size_t>(cSize, std::max<size_t>(1, limits.InListItems));
  size_t chunkBytes = 0;
  // Every GUID is charged at the longest GUID's cost, so any trustee run fits beside any chunk.
  // For example, 500 objects with a longest cost of 40 give a base of 1024 + 20000 bytes;
  // chunkSize + 1 parameters count the objects plus :AccessRights.
  for (const auto& guid : objectGUIDs) chunkBytes = std::max(chunkBytes, TextCost(guid));
  std::vector<std::span<const std::string>> trusteeRuns;
  ForEachFittingRun(trusteeGUIDs, limits.InListItems, {chunkSize + 1, 1024 + chunkSize * chunkBytes}, limits,
                    [](const std::string& AGUID) { return TStatementCost{1, TextCost(AGUID)}; },
                    [&](std::span<const std::string> ARun) { trusteeRuns.push_back(ARun); });
  ForEachBatch(objectGUIDs, chunkSize, [&](std::span<const std::string> AChunk) {
    TStrings pending;
    for (size_t run = 0; run < trusteeRuns.size(); ++run) {
      std::span<const std::string> objects = AChunk;
      // The first run asks for the whole chunk; each later run asks only for objects not yet
      // granted. When every object is granted, the chunk ends early.
      if (run > 0) {
        pending.clear();
        for (const auto& guid : AChunk)
          if (!granted.contains(MatchKey(guid))) pending.push_back(guid);
        if (pending.empty()) return;
        objects = pending;
      }
      TACLStatement statement;
      const std::string objectList = statement.ParamList(objects);
      const std::string trustees = statement.ParamList(trusteeRuns[run]);
      const std::string rights = statement.Named("AccessRights", AAccessRights);
      statement.SQL = fDialect.CheckListChunkSQL(objectList, trustees, rights);
      OpenStatement(statement, [&](const TAnyDBRecordset& ARow) {
        // The key is stored in MatchKey form, because the database may return a GUID with
        // different letter case or padding than the request used.
        granted.insert(MatchKey(ARow.FieldByName("ObjectGUID").AsString()));
      });
    }
  });
  // The result starts false when nothing is granted, so an empty object list yields false.
  bool result = !granted.empty();
  // Every requested GUID gets a result row in request order, including duplicates and GUIDs that
  // were never looked up because they did not fit.
  for (const auto& guid : AObjectGUIDs) {
    auto& item = CheckResult.AddNew();
    item.ObjectGUID = guid;
    item.AccessGranted = granted.count(MatchKey(guid)) ? 1 : 0;
    if (!item.AccessGranted) result = false;
  }
  return result;
}

bool TCommonSQLACLManager::DoCheckAccessRightsList(const TStrings& AObjectGUIDs, const TStrings& ATrusteeGUIDs,
                                                   int32_t AAccessRights, _TS_ACLCheckRightsResultList& CheckResult) {
  return RunStep(ssCheckAccessRightsList, "DoCheckAccessRightsList",
                 {{"AObjectGUIDs", &AObjectGUIDs},
                  {"ATrusteeGUIDs", &ATrusteeGUIDs},
                  {"AAccessRights", AAccessRights},
                  {"CheckResult", &CheckResult}},
                 [&] { return CheckList(AObjectGUIDs, ATrusteeGUIDs, AAccessRights, CheckResult); });
}

void TCommonSQLACLManager::DoGetAccessList(const std::string& AObjectGUID, TS_ACLEntries& aQueryResult) {
  RunStep(ssOnlyGeneric, "DoGetAccessList", {{"AObjectGUID", AObjectGUID}, {"aQueryResult", &aQueryResult}}, [&] {
    // An object too wide for its column holds no row, so nothing is appended.
    if (!Matchable(AObjectGUID, "ObjectGUID")) return;  // no row can hold it
    TACLStatement statement;
    const std::string condition = "AccessRights <> 0 AND ObjectGUID = " + statement.Named("ObjectGUID", AObjectGUID);
    statement.SQL = "SELECT * FROM ACLData WHERE " + condition;
    // Rows are appended to whatever aQueryResult already holds. CopyFromRecordSet picks its five
    // columns out of SELECT * by name.
    OpenStatement(statement,
                  [&](const TAnyDBRecordset& ARow) { aQueryResult.Records.AddNew().CopyFromRecordSet(ARow); });
  });
}

std::string TCommonSQLACLManager::QueryCondition(TACLStatement& AStatement, const TStrings& AObjectGUIDs,
                                                 const TStrings& AObjectTypes) {
  // Every column is qualified with the dialect's PageColumnPrefix, and the dialect supplies the
  // not-equal operator. An empty list adds no restriction; QueryPage handles a filter list none of
  // whose values fits before calling this.
  const std::string table(fDialect.PageColumnPrefix);
  std::string condition = table + "AccessRights " + std::string(fDialect.NotEqual) + " 0";
  if (!AObjectGUIDs.empty()) condition += " AND " + InCondition(AStatement, table + "ObjectGUID", AObjectGUIDs);
  if (!AObjectTypes.empty()) condition += " AND " + InCondition(AStatement, table + "ObjectType", AObjectTypes);
  return condition;
}

void TCommonSQLACLManager::QueryPage(const TS_ACLFilter& AFilter, int32_t ABatchSize, const std::string& ARecordLocator,
                                     TS_QueryACLs& aQueryResult) {
  // Both 0 and NilInteger select the default page size.
  const bool unlimited = ABatchSize == 0 || ABatchSize == NilInteger;
  const int32_t pageSize = unlimited ? cDefaultPageSize : ABatchSize;
  TRecordLocator position = ReadRecordLocator(ARecordLocator);
  // A position no row can hold is as unreadable as any other text.
  if (position.Kind == TRecordLocator::lkAfter &&
      !(Matchable(position.ObjectGUID, "ObjectGUID") && Matchable(position.TrusteeGUID, "TrusteeGUID")))
    position = TRecordLocator();
  const TStrings objectGUIDs = Matchable(AFilter.ObjectGUIDs, "ObjectGUID");
  const TStrings objectTypes = Matchable(AFilter.ObjectTypes, "ObjectType");
  // A filter list none of whose values fits its column selects no row.
  const bool selectsNothing =
      (objectGUIDs.empty() && !AFilter.ObjectGUIDs.empty()) || (objectTypes.empty() && !AFilter.ObjectTypes.empty());
  int32_t rows = 0;
  // Records may already hold rows from the caller, so rows counts only this page's rows.
  const int recordsAtStart = aQueryResult.Records.Count();
  // Builds and reads the page in one statement, optionally naming the type index, and counts what
  // it appends.
  auto readPage = [&](bool AByOneType) {
    TACLStatement statement;
    std::string condition = QueryCondition(statement, objectGUIDs, objectTypes);
    if (position.Kind == TRecordLocator::lkAfter) condition += " AND " + AfterCondition(statement, position);
    statement.SQL = fDialect.PageSQL(statement, condition, position.Offset, pageSize,
                                     AByOneType ? fDialect.TypeIndexHint : std::string_view());
    OpenStatement(statement, [&](const TAnyDBRecordset& ARow) {
      aQueryResult.Records.AddNew().CopyFromRecordSet(ARow);
      ++rows;
    });
  };
  // The index hint is used only for a filter of exactly one type and no objects, when the dialect
  // has a hint and no earlier failure in this process has disabled it.
  const bool byOneType =
      objectGUIDs.empty() && objectTypes.size() == 1 && !fDialect.TypeIndexHint.empty() && gTypeIndexHint.load();
  // The filter's lists in one statement when they fit the dialect's limits (IN lists past their
  // own limit joined by OR); else in several statements, each giving its first rows of the page
  // (from the listing's start up to the page's end for an offset), merged here in key order.
  const TStatementLimits limits = StatementLimits();
  // The fixed parameters and text of a page statement, before the filter's values are added.
  constexpr TStatementCost cPageBase{8, 1024};
  TStatementCost filterCost = cPageBase;
  for (const TStrings* list : {&objectGUIDs, &objectTypes})
    for (const auto& value : *list) {
      filterCost.Parameters += 1;
      filterCost.Bytes += TextCost(value);
    }
  // Each filter value costs one parameter plus its text. When the total passes either limit, the
  // page is read in parts.
  const bool oneStatement = filterCost.Parameters <= limits.Parameters && filterCost.Bytes <= limits.Bytes;
  if (selectsNothing) {
    // no statement
  } else if (!oneStatement) {
    ReadSplitPage(objectGUIDs, objectTypes, position, pageSize, aQueryResult);
    // ReadSplitPage appends only this page's rows, so their count is the difference from the
    // start.
    rows = aQueryResult.Records.Count() - recordsAtStart;
  } else if (!byOneType) {
    readPage(false);
  } else {
    // Remembers the count so rows appended before a failure can be dropped.
    const int recordsBefore = aQueryResult.Records.Count();
    try {
      readPage(true);
    } catch (const std::exception&) {
      // An ACLData table made by an earlier version may have no index of that name: when the
      // page reads without naming it, it is not named again.
      aQueryResult.Records.SetProperty_Count(recordsBefore);
      // The retry starts from an empty page, so the count restarts at 0.
      rows = 0;
      readPage(false);
      // The flag is shared by every manager in the process and is never set back to true here. If
      // the retry without the hint also fails, this line is not reached and the failure
      // propagates.
      gTypeIndexHint = false;
    }
  }
  // The next page starts after this page's last row; an empty page leaves the position as it was.
  if (rows > 0) {
    // The locator points after the page's last row, by key, so the next page continues from there
    // whatever offset this one used.
    const TS_ACL& last = *aQueryResult.Records[aQueryResult.Records.Count() - 1];
    aQueryResult.RecordLocator = KeysetLocator(last.ObjectGUID, last.TrusteeGUID);
  } else {
    // An empty page returns the caller's position unchanged, so asking again resumes at the same
    // place.
    aQueryResult.RecordLocator = RecordLocatorText(position);
  }
  // Done only when the page was not filled: a full page may have more rows after it.
  aQueryResult.Done = rows < pageSize ? 1 : 0;
}

void TCommonSQLACLManager::ReadSplitPage(const TStrings& AObjectGUIDs, const TStrings& AObjectTypes,
                                         const TRecordLocator& APosition, int32_t APageSize, TS_QueryACLs& aQueryResult) {
  const TStatementLimits limits = StatementLimits();
  const auto costOf = [](const std::string& AValue) { return TStatementCost{1, TextCost(AValue)}; };
  // The types take at most half of a statement when there are objects too (types are few).
  TStatementLimits typeLimits = limits;
  // Halving applies only when there are object GUIDs too, leaving the other half for them. A
  // SIZE_MAX limit means unlimited and is left unchanged.
  if (!AObjectGUIDs.empty()) {
    if (typeLimits.Parameters != SIZE_MAX) typeLimits.Parameters /= 2;
    if (typeLimits.Bytes != SIZE_MAX) typeLimits.Bytes /= 2;
  }
  constexpr TStatementCost cPageBase{8, 1024};
  std::vector<TStrings> typeRuns, objectRuns;
  ForEachFittingRun(AObjectTypes, SIZE_MAX, cPageBase, typeLimits, costOf,
                    [&](std::span<const std::string> ARun) { typeRuns.emplace_back(ARun.begin(), ARun.end()); });
  // A single empty run adds no type restriction, because QueryCondition skips empty lists.
  if (typeRuns.empty()) typeRuns.emplace_back();  // no restriction by type
  TStatementCost objectBase = cPageBase;
  // The object runs' base is the page base plus the costliest type run, so every object run fits
  // beside every type run.
  for (const auto& run : typeRuns) {
    TStatementCost cost{run.size(), 0};
    for (const auto& type : run) cost.Bytes += TextCost(type);
    objectBase.Parameters = std::max(objectBase.Parameters, cPageBase.Parameters + cost.Parameters);
    objectBase.Bytes = std::max(objectBase.Bytes, cPageBase.Bytes + cost.Bytes);
  }
  ForEachFittingRun(AObjectGUIDs, SIZE_MAX, objectBase, limits, costOf,
                    [&](std::span<const std::string> ARun) { objectRuns.emplace_back(ARun.begin(), ARun.end()); });
  // A single empty object run likewise adds no object restriction, so every type run still gets
  // one statement.
  if (objectRuns.empty()) objectRuns.emplace_back();  // no restriction by object

  // Every statement reads the first rows of its part up to the page's end; the page is then the
  // rows of the merged parts from the offset on, as one statement over the whole filter gives it.
  // The parts may share rows (values equal in the database's comparison in two parts): those
  // are taken once.
  const int64_t wantedRows = int64_t(APosition.Offset) + APageSize;
  // Clamped so that a large offset plus the page size cannot overflow the int32 row limit.
  const int32_t readRows = int32_t(std::min<int64_t>(wantedRows, INT32_MAX));
  // Orders rows as the pages do, by object GUID and then trustee GUID, using the dialect's key
  // comparison.
  const auto before = [this](const TS_ACL& ALeft, const TS_ACL& ARight) {
    const int order = CompareKeys(ALeft.ObjectGUID, ARight.ObjectGUID);
    return order != 0 ? order < 0 : CompareKeys(ALeft.TrusteeGUID, ARight.TrusteeGUID) < 0;
  };
  const auto same = [this](const TS_ACL& ALeft, const TS_ACL& ARight) {
    return CompareKeys(ALeft.ObjectGUID, ARight.ObjectGUID) == 0 && CompareKeys(ALeft.TrusteeGUID, ARight.TrusteeGUID) == 0;
  };
  std::vector<TS_ACL> merged;
  for (const auto& types : typeRuns)
    for (const auto& objects : objectRuns) {
      TACLStatement statement;
      std::string condition = QueryCondition(statement, objects, types);
      if (APosition.Kind == TRecordLocator::lkAfter) condition += " AND " + AfterCondition(statement, APosition);
      // Each part starts at offset 0; the offset is applied once, after merging.
      statement.SQL = fDialect.PageSQL(statement, condition, 0, readRows, {});
      std::vector<TS_ACL> part;
      OpenStatement(statement, [&](const TAnyDBRecordset& ARow) { part.emplace_back().CopyFromRecordSet(ARow); });
      std::vector<TS_ACL> next;
      // The capacity is capped at wantedRows, since the merge is cut to that length.
      next.reserve(std::min<size_t>(merged.size() + part.size(), size_t(wantedRows)));
      std::merge(std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()),
                 std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()), std::back_inserter(next),
                 before);
      // The merged rows are sorted, so rows with equal keys from different parts are adjacent and
      // only the first is kept.
      next.erase(std::unique(next.begin(), next.end(), same), next.end());
      // Cutting after each merge keeps memory bounded by offset + page size.
      if (int64_t(next.size()) > wantedRows) next.resize(size_t(wantedRows));
      merged = std::move(next);
    }
  // When fewer rows than the offset were found, nothing is appended.
  for (size_t i = size_t(APosition.Offset); i < merged.size(); ++i) aQueryResult.Records.AddNew() = merged[i];
}

void TCommonSQLACLManager::DoQueryAccessList(const TS_ACLFilter& AFilter, int32_t ABatchSize,
                                             const std::string& ARecordLocator, TS_QueryACLs& aQueryResult) {
  RunStep(ssQueryAccessList, "DoQueryAccessList",
          {{"AFilter", &AFilter},
           {"ABatchSize", ABatchSize},
           {"ARecordLocator", ARecordLocator},
           {"aQueryResult", &aQueryResult}},
          [&] { QueryPage(AFilter, ABatchSize, ARecordLocator, aQueryResult); });
}

// The TUpsert values point into the arguments, so they must not outlive AObjectGUIDs, AObjectType
// or ATrusteeGUID; UpsertRows uses them straight away.
std::vector<TCommonSQLACLManager::TUpsert> TCommonSQLACLManager::GrantUpserts(
    const TStrings& AObjectGUIDs, const std::string& AObjectType, TACLTrusteeType ATrusteeType,
    const std::string& ATrusteeGUID, int32_t AAccessRights) {
  std::vector<TUpsert> values;
  values.reserve(AObjectGUIDs.size());
  for (const auto& guid : AObjectGUIDs)
    values.push_back({&guid, &AObjectType, int32_t(ATrusteeType), &ATrusteeGUID, AAccessRights});
  return values;
}

// The product of objects and rights, object by object: 2 objects and 3 rights give 6 rows.
std::vector<TCommonSQLACLManager::TUpsert> TCommonSQLACLManager::SetUpserts(const _TS_ACLRightList& ARights,
                                                                            const _TS_ACLObjectList& AObjects) {
  std::vector<TUpsert> values;
  values.reserve(size_t(AObjects.Count()) * size_t(ARights.Count()));
  for (int i = 0; i < AObjects.Count(); ++i)
    for (int j = 0; j < ARights.Count(); ++j) {
      const TS_ACLObject& object = *AObjects[i];
      const TS_ACLRight& right = *ARights[j];
      values.push_back(
          {&object.ObjectGUID, &object.ObjectType, int32_t(right.TrusteeType), &right.TrusteeGUID, right.AccessRights});
    }
  return values;
}

// One row per list item, pointing into AObjectRights.
std::vector<TCommonSQLACLManager::TUpsert> TCommonSQLACLManager::SetListUpserts(
    const _TS_ACLObjectRightList& AObjectRights) {
  std::vector<TUpsert> values;
  values.reserve(size_t(AObjectRights.Count()));
  for (int i = 0; i < AObjectRights.Count(); ++i) {
    const TS_ACLObjectRight& item = *AObjectRights[i];
    values.push_back({&item.ACLObject.ObjectGUID, &item.ACLObject.ObjectType, int32_t(item.ACLRight.TrusteeType),
                      &item.ACLRight.TrusteeGUID, item.ACLRight.AccessRights});
  }
  return values;
}

// A printf-like fill: "%%" becomes "%", and "%s" or "%d" takes the next value as text with no
// formatting. A lone "%" at the end is copied as is. The number of placeholders must equal the
// number of values; any mismatch or unknown placeholder throws std::logic_error.
std::string TCommonSQLACLManager::FillTemplate(std::string_view ATemplate,
                                               std::initializer_list<std::string_view> AValues) {
  std::string result;
  auto next = AValues.begin();
  for (size_t i = 0; i < ATemplate.size(); ++i) {
    if (ATemplate[i] != '%' || i + 1 == ATemplate.size()) {
      result += ATemplate[i];
      continue;
    }
    const char type = ATemplate[++i];
    if (type == '%') {
      result += '%';
    } else if (type == 's' || type == 'd') {
      if (next == AValues.end()) throw std::logic_error("Statement template with more placeholders than values");
      result += *next++;
    } else {
      throw std::logic_error("Statement template with an unknown placeholder");
    }
  }
  if (next != AValues.end()) throw std::logic_error("Statement template with fewer placeholders than values");
  return result;
}

void TCommonSQLACLManager::RequireParameter(const std::string& AReference, std::string_view AName) {
  // Passes only when AReference is exactly ":" followed by AName: ":AccessRights" passes for
  // AccessRights, while ":P3" or ":AccessRights2" throws std::logic_error.
  if (AReference.size() != AName.size() + 1 || AReference[0] != ':' || AReference.compare(1, AName.size(), AName) != 0)
    throw std::logic_error("A statement template names the parameter :" + std::string(AName));
}

void TCommonSQLACLManager::UpsertInBatches(const std::vector<TUpsert>& AValues, std::string_view ATemplate,
                                           size_t ABatchSize,
                                           const std::function<void(const TACLStatement&)>& AExecute) {
  // Binds five positional parameters per row and hands the template ten references in a fixed
  // order, so it must hold exactly ten placeholders in that order. The rows' texts are joined into
  // one batch, and AExecute runs once per batch of ABatchSize rows.
  ForEachBatch(AValues, ABatchSize, [&](std::span<const TUpsert> ABatch) {
    TACLStatement batch;
    for (const auto& value : ABatch) {
      const std::string objectType = batch.Param(*value.ObjectType);
      const std::string trusteeType = batch.Param(value.TrusteeType);
      const std::string rights = batch.Param(value.AccessRights);
      const std::string objectGUID = batch.Param(*value.ObjectGUID);
      const std::string trusteeGUID = batch.Param(*value.TrusteeGUID);
      batch.SQL += FillTemplate(ATemplate, {objectType, trusteeType, rights, objectGUID, trusteeGUID, objectGUID,
                                            objectType, trusteeType, trusteeGUID, rights});
      batch.SQL += "\n\r";
    }
    AExecute(batch);
  });
}

// Object-major product of objects and rights; the pairs point into the arguments.
std::vector<TCommonSQLACLManager::TObjectRight> TCommonSQLACLManager::Pairs(
    const _TS_ACLRightList& ARights, std::span<const TS_ACLObject* const> AObjects) {
  std::vector<TObjectRight> pairs;
  pairs.reserve(AObjects.size() * size_t(ARights.Count()));
  for (const auto* object : AObjects)
    for (int i = 0; i < ARights.Count(); ++i) pairs.push_back({object, ARights[i]});
  return pairs;
}

void TCommonSQLACLManager::DoSetAccessRights(const _TS_ACLRightList& ARights, const _TS_ACLObjectList& AObjects) {
  RunStep(ssSetAccessRights, "DoSetAccessRights", {{"ARights", &ARights}, {"AObjects", &AObjects}}, [&] {
    // With no rights or no objects nothing happens, not even the revoke, so the objects' current
    // rights stay.
    if (ARights.Count() == 0 || AObjects.Count() == 0) return;
    // Sets every existing row of the objects to 0 first. Those rows still exist, so the inserts
    // that follow rely on the dialect's on-conflict clause or upsert to overwrite them.
    DoRevokeAccess2(AObjects);
    if (fDialect.Upsert) return UpsertRows(SetUpserts(ARights, AObjects));
    ForEachBatch(Items(AObjects), cBatchCount,
                 [&](std::span<const TS_ACLObject* const> ABatch) { DoSetAccessRightsForBatch(ARights, ABatch); });
  });
}

namespace {

// One "(object GUID, object type, trustee type, trustee GUID, rights, :LastModifiedAt)" tuple.
std::string SetTuple(TACLStatement& AStatement, const TS_ACLObject& AObject, const TS_ACLRight& ARight) {
  // Every value is a positional parameter except the shared :LastModifiedAt. The outer parentheses
  // come from SetStatementSQL and the separators from InsertSetPairs.
  return AStatement.Param(AObject.ObjectGUID) + ", " + AStatement.Param(AObject.ObjectType) + ", " +
         AStatement.Param(int32_t(ARight.TrusteeType)) + ", " + AStatement.Param(ARight.TrusteeGUID) + ", " +
         AStatement.Param(ARight.AccessRights) + ", :LastModifiedAt";
}

std::string SetStatementSQL(const std::string& ATuples, std::string_view AOnConflict) {
  return std::string(cInsertColumns) + "(" + ATuples + ")" + std::string(AOnConflict);
}

// What one set tuple adds to its statement.
TStatementCost PairCost(const TCommonSQLACLManager::TObjectRight& APair) {
  // Six parameters per tuple, 64 bytes of fixed text, plus the texts of its three strings.
  return {6, 64 + TextCost(APair.Object->ObjectGUID) + TextCost(APair.Object->ObjectType) +
                 TextCost(APair.Right->TrusteeGUID)};
}

}  // namespace

// The pairs' rows in one multi-row INSERT, or several where they pass the dialect's limits.
void TCommonSQLACLManager::InsertSetPairs(const std::vector<TObjectRight>& APairs) {
  // The base cost {1, 1024} counts the one named :LastModifiedAt and the fixed text. Each run's
  // statement binds its own timestamp.
  ForEachFittingRun(APairs, SIZE_MAX, {1, 1024}, StatementLimits(), PairCost, [&](std::span<const TObjectRight> ARun) {
    TACLStatement statement;
    statement.Named("LastModifiedAt", UtcNow());
    std::string tuples;
    for (const auto& pair : ARun) {
      if (!tuples.empty()) tuples += "),(";
      tuples += SetTuple(statement, *pair.Object, *pair.Right);
    }
    statement.SQL = SetStatementSQL(tuples, fDialect.SetOnConflict);
    ExecuteStatement(statement, TACLStatementKind::skInsert);
  });
}

void TCommonSQLACLManager::DoSetAccessRightsForBatch(const _TS_ACLRightList& ARights,
                                                     std::span<const TS_ACLObject* const> AObjects) {
  RunStep(
      ssOnlyGeneric, "DoSetAccessRightsForBatch", {{"ARights", &ARights}, {"AObjects", &AObjects}}, [&] {
        // The batch's pairs in one statement, unless they pass the dialect's limits.
        const std::vector<TObjectRight> pairs = Pairs(ARights, AObjects);
        InsertSetPairs(pairs);
      });
}

void TCommonSQLACLManager::DoSetAccessRightsList(const _TS_ACLObjectRightList& AObjectRights) {
  RunStep(ssSetAccessRightsList, "DoSetAccessRightsList", {{"AObjectRights", &AObjectRights}}, [&] {
    if (AObjectRights.Count() == 0) return;
    // Each listed object is revoked once, so an object listed with several trustees ends up with
    // all of its listed rights.
    DoRevokeAccess3(AObjectRights);
    if (fDialect.Upsert) return UpsertRows(SetListUpserts(AObjectRights));
    ForEachBatch(Items(AObjectRights), cBatchCount,
                 [&](std::span<const TS_ACLObjectRight* const> ABatch) { DoSetAccessRightsListForBatch(ABatch); });
  });
}

void TCommonSQLACLManager::DoSetAccessRightsListForBatch(std::span<const TS_ACLObjectRight* const> AObjectRights) {
  RunStep(
      ssOnlyGeneric, "DoSetAccessRightsListForBatch", {{"AObjectRights", &AObjectRights}}, [&] {
        std::vector<TObjectRight> pairs;
        pairs.reserve(AObjectRights.size());
        for (const auto* item : AObjectRights) pairs.push_back({&item->ACLObject, &item->ACLRight});
        InsertSetPairs(pairs);
      });
}

void TCommonSQLACLManager::DoAssignAccessRights(const std::string& AParentGUID, const _TS_ACLObjectList& AObjects,
                                                TACLAssignMode AAssignMode) {
  RunStep(ssOnlyGeneric, "DoAssignAccessRights",
          {{"AParentGUID", AParentGUID}, {"AObjects", &AObjects}, {"AAssignMode", int(AAssignMode)}}, [&] {
            // amInherit is refused with an error of code 0.
            if (AAssignMode == amInherit)
              RaiseError("Service does not support amInherit mode of rights assignment", 0, llError);
            TS_ACLEntries entries;
            // Reads the parent's non-zero rows. A parent with none, or one too wide for its
            // column, leaves rights empty, so DoSetAccessRights returns without touching the
            // objects.
            DoGetAccessList(AParentGUID, entries);
            _TS_ACLRightList rights;
            for (int i = 0; i < entries.Records.Count(); ++i) {
              const TS_ACL& entry = *entries.Records[i];
              auto& right = rights.AddNew();
              right.TrusteeGUID = entry.TrusteeGUID;
              right.TrusteeType = entry.TrusteeType;
              right.AccessRights = entry.AccessRights;
            }
            // The objects keep their own ObjectType from AObjects; only trustee, trustee type and
            // rights come from the parent.
            DoSetAccessRights(rights, AObjects);
          });
}

void TCommonSQLACLManager::UpsertRows(const std::vector<TUpsert>& AValues) {
  // The dialect's Upsert builds the statements and calls the lambda once for each batch it forms.
  fDialect.Upsert(AValues, [&](const TACLStatement& ABatch) { BatchExecute(ABatch); });
}

void TCommonSQLACLManager::BatchExecute(const TACLStatement& ABatch) {
  // The batch text is recorded in the context entry under the dialect's BatchArgument name.
  RunOwn("BatchExecute", {{fDialect.BatchArgument, ABatch.SQL}}, [&] {
    if (fDialect.BatchPrefix.empty() && fDialect.BatchSuffix.empty())
      return ExecuteStatement(ABatch, fDialect.BatchKind);
    // Wraps the batch in the dialect's prefix and suffix. The dialect's BatchKind decides which
    // error code a failure gets.
    TACLStatement block = ABatch;
    block.SQL = std::string(fDialect.BatchPrefix) + ABatch.SQL + std::string(fDialect.BatchSuffix);
    ExecuteStatement(block, fDialect.BatchKind);
  });
}
