// One suite for the ACL manager over every store: on the databases that run here (embedded
// Firebird, a Firebird server and MariaDB) and, for the dialects without a server here (SQL
// Server, Oracle), on the in-memory model of ACLModelConnection.h, which runs the statement texts
// the store sends. Each test works on a database of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "acl/ACLManagerFactory.h"
#include "acl/ACLModelConnection.h"
#include "acl/ACLTestDatabase.h"
#include "acl/FirebirdACLManager.h"
#include "acl/MSSQLACLManager.h"
#include "acl/MySQLACLManager.h"
#include "acl/OracleACLManager.h"
#include "acl/RecordLocator.h"
#include "acl/TransactionGuard.h"

namespace {

// One row of ACLData.
struct TRow {
  std::string ObjectGUID;
  std::string ObjectType;
  int32_t TrusteeType = 0;
  std::string TrusteeGUID;
  int32_t AccessRights = 0;
  auto operator<=>(const TRow&) const = default;
};

void PrintTo(const TRow& ARow, std::ostream* AOut) {
  *AOut << "{" << ARow.ObjectGUID << ", " << ARow.ObjectType << ", " << ARow.TrusteeType << ", " << ARow.TrusteeGUID
        << ", " << ARow.AccessRights << "}";
}

TRow RowOf(const TS_ACL& AEntry) {
  return {AEntry.ObjectGUID, AEntry.ObjectType, int32_t(AEntry.TrusteeType), AEntry.TrusteeGUID, AEntry.AccessRights};
}

std::vector<TRow> RowsOf(const _TS_ACLList& AList) {
  std::vector<TRow> rows;
  for (int i = 0; i < AList.Count(); ++i) rows.push_back(RowOf(*AList[i]));
  return rows;
}

std::vector<TRow> Sorted(std::vector<TRow> ARows) {
  std::sort(ARows.begin(), ARows.end());
  return ARows;
}

_TS_ACLObjectList Objects(const TStrings& AGUIDs, const std::string& AType) {
  _TS_ACLObjectList list;
  for (const auto& guid : AGUIDs) {
    auto& object = list.AddNew();
    object.ObjectGUID = guid;
    object.ObjectType = AType;
  }
  return list;
}

_TS_ACLRightList Rights(const std::vector<std::tuple<TACLTrusteeType, std::string, int32_t>>& ARights) {
  _TS_ACLRightList list;
  for (const auto& [type, guid, rights] : ARights) {
    auto& right = list.AddNew();
    right.TrusteeType = type;
    right.TrusteeGUID = guid;
    right.AccessRights = rights;
  }
  return list;
}

_TS_ACLObjectRightList ObjectRights(const std::vector<TRow>& ARows) {
  _TS_ACLObjectRightList list;
  for (const auto& row : ARows) {
    auto& item = list.AddNew();
    item.ACLObject.ObjectGUID = row.ObjectGUID;
    item.ACLObject.ObjectType = row.ObjectType;
    item.ACLRight.TrusteeType = TACLTrusteeType(row.TrusteeType);
    item.ACLRight.TrusteeGUID = row.TrusteeGUID;
    item.ACLRight.AccessRights = row.AccessRights;
  }
  return list;
}

// "o0000" ... : GUIDs whose byte order is their number order in every collation.
TStrings Numbered(const std::string& APrefix, int ACount) {
  TStrings guids;
  for (int i = 0; i < ACount; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "%05d", i);
    guids.push_back(APrefix + number);
  }
  return guids;
}

// Where a test's ACLData lives: a database of a backend that runs here, or the model of a dialect.
struct TStoreDatabase {
  std::optional<TTestBackend> Backend;
  TSQLDialect ModelDialect = TSQLDialect::sdSQLServer;
};

std::string StoreDatabaseName(const TStoreDatabase& ADatabase) {
  if (ADatabase.Backend) return BackendName(*ADatabase.Backend);
  return ADatabase.ModelDialect == TSQLDialect::sdSQLServer ? "SQLServer" : "Oracle";
}

void PrintTo(const TStoreDatabase& ADatabase, std::ostream* AOut) { *AOut << StoreDatabaseName(ADatabase); }

class ACLStore : public ::testing::TestWithParam<TStoreDatabase> {
 protected:
  void SetUp() override {
    if (GetParam().Backend) {
      fDatabase = std::make_unique<TACLTestDatabase>(*GetParam().Backend);
      fPool = std::make_unique<TZConnectionPool>();
      fConnector = fDatabase->MakeConnector(*fPool);
    } else {
      fModel = std::make_unique<TModelDatabase>(GetParam().ModelDialect);
      fConnector = std::make_unique<TModelConnector>(*fModel);
    }
    fConnection = fConnector->CreateConnection();
    fManager = CreateACLManager(*fConnection);
  }

  void TearDown() override {
    fManager.reset();
    fConnection.reset();
    fConnector.reset();
    fPool.reset();
    fDatabase.reset();
    fModel.reset();
  }

  TSQLDialect Dialect() const { return fConnector->Dialect(); }
  bool IsMySQL() const { return Dialect() == TSQLDialect::sdMySQL; }
  // MariaDB's and SQL Server's default collations ignore letter case; Firebird's and Oracle's not.
  bool IgnoresLetterCase() const { return IsMySQL() || Dialect() == TSQLDialect::sdSQLServer; }
  // The error of a failing upsert statement: SQL Server's and Oracle's batches report an update
  // (302), Firebird's blocks and the generic inserts of the set operations an insert (303), and
  // the generic grant an update.
  std::string UpsertFailure(bool AGrant) const {
    const bool update = Dialect() == TSQLDialect::sdSQLServer || Dialect() == TSQLDialect::sdOracle ||
                        (AGrant && IsMySQL());
    return update ? "Error update data in database" : "Error add data to database";
  }

  // Every row, rights 0 included, sorted.
  std::vector<TRow> Table() {
    auto connection = fConnector->CreateConnection();
    auto query = connection->CreateDBRecordset(
        "SELECT ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights FROM ACLData");
    std::vector<TRow> rows;
    for (query->Open(); !query->Eof(); query->Next()) {
      TS_ACL entry;
      entry.CopyFromRecordSet(*query);
      rows.push_back(RowOf(entry));
    }
    return Sorted(rows);
  }

  std::vector<TRow> AccessList(const std::string& AObjectGUID) {
    TS_ACLEntries entries;
    fManager->GetAccessList(AObjectGUID, entries);
    return Sorted(RowsOf(entries.Records));
  }

  uint64_t Statements() const { return fConnector->StatementCount(); }

  std::unique_ptr<TACLTestDatabase> fDatabase;
  std::unique_ptr<TModelDatabase> fModel;
  std::unique_ptr<TZConnectionPool> fPool;
  std::unique_ptr<TDatabaseServiceConnector> fConnector;
  std::unique_ptr<TDatabaseServiceConnection> fConnection;
  std::unique_ptr<TAbstractACLManager> fManager;
};

TEST_P(ACLStore, GrantOrsOnMySQLAndReplacesOnFirebirdRevokeClearsBits) {
  fManager->GrantAccessTo({"o1"}, "doc", ttUser, "u1", cRead);
  fManager->GrantAccessTo({"o1"}, "doc", ttUser, "u1", cUpdate);
  const int32_t granted = IsMySQL() ? cRead | cUpdate : cUpdate;
  EXPECT_EQ(AccessList("o1"), (std::vector<TRow>{{"o1", "doc", ttUser, "u1", granted}}));

  fManager->GrantAccessTo({"o1"}, "file", ttGroup, "u1", cRead | cUpdate);  // type and trustee type follow
  EXPECT_EQ(AccessList("o1"), (std::vector<TRow>{{"o1", "file", ttGroup, "u1", 3}}));
  fManager->RevokeAccessFrom({"o1"}, ttGroup, "u1", cRead);
  EXPECT_EQ(AccessList("o1"), (std::vector<TRow>{{"o1", "file", ttGroup, "u1", 2}}));
  fManager->RevokeAccessFrom({"o1"}, ttGroup, "u1", cUpdate);
  EXPECT_EQ(AccessList("o1"), std::vector<TRow>{});
  EXPECT_EQ(Table(), (std::vector<TRow>{{"o1", "file", ttGroup, "u1", 0}}));  // the row stays

  // A grant to several objects, one listed twice.
  fManager->GrantAccessTo({"o2", "o3", "o2"}, "doc", ttUser, "u1", cDelete);
  EXPECT_EQ(AccessList("o2"), (std::vector<TRow>{{"o2", "doc", ttUser, "u1", cDelete}}));
  EXPECT_EQ(AccessList("o3"), (std::vector<TRow>{{"o3", "doc", ttUser, "u1", cDelete}}));
}

TEST_P(ACLStore, RevokeFromThePublicClearsEveryPublicRowAndFromAUserOnlyThatUser) {
  const std::string pub(cPublicTrusteeGUID);
  fManager->SetAccessRightsList(ObjectRights({{"o1", "doc", ttPublic, pub, 7},
                                              {"o1", "doc", ttPublic, "other-public", 7},
                                              {"o1", "doc", ttUser, "u1", 7},
                                              {"o1", "doc", ttUser, "u2", 7},
                                              {"o2", "doc", ttPublic, pub, 7}}));
  fManager->RevokeAccessFrom({"o1"}, ttPublic, "ignored", cRead);
  fManager->RevokeAccessFrom({"o1"}, ttUser, "u1", cUpdate | cCreate);
  EXPECT_EQ(Table(), Sorted({{"o1", "doc", ttPublic, pub, 6},
                             {"o1", "doc", ttPublic, "other-public", 6},
                             {"o1", "doc", ttUser, "u1", 1},
                             {"o1", "doc", ttUser, "u2", 7},
                             {"o2", "doc", ttPublic, pub, 7}}));
  fManager->RevokeAccess({"o1"});
  EXPECT_EQ(AccessList("o1"), std::vector<TRow>{});
  EXPECT_EQ(AccessList("o2").size(), 1u);
}

TEST_P(ACLStore, ACheckNeedsOneSharedBitOfOneListedTrustee) {
  fManager->GrantAccessTo({"o1"}, "doc", ttUser, "u1", cCreate);
  fManager->GrantAccessTo({"o2"}, "doc", ttUser, "u2", cRead | cUpdate | cCreate);
  EXPECT_TRUE(fManager->CheckAccessRights("o1", std::string("u1"), cUpdate | cCreate));
  EXPECT_FALSE(fManager->CheckAccessRights("o2", std::string("u2"), cDelete));
  EXPECT_TRUE(fManager->CheckAccessRights("o1", TStrings{"u9", "u1"}, cCreate));
  EXPECT_FALSE(fManager->CheckAccessRights("o1", TStrings{"u2"}, cReadWrite));  // u2's rights are on o2
  EXPECT_FALSE(fManager->CheckAccessRights("o3", std::string("u1"), cReadWrite));
  fManager->RevokeAccess({"o1"});
  EXPECT_FALSE(fManager->CheckAccessRights("o1", std::string("u1"), cCreate));

  const uint64_t before = Statements();
  fManager->CheckAccessRights("o2", std::string("u2"), cRead);
  EXPECT_EQ(Statements() - before, 1u);  // one point query
}

TEST_P(ACLStore, ListChecksQueryChunksOf500AndAnswerInRequestOrder) {
  const TStrings objects = Numbered("o", 1200);
  TStrings granted;
  for (size_t i = 0; i < objects.size(); i += 3) granted.push_back(objects[i]);
  fManager->GrantAccessTo(granted, "doc", ttUser, "u1", cRead);
  fManager->GrantAccessTo({objects[1]}, "doc", ttUser, "u2", cRead);  // another trustee's right

  _TS_ACLCheckRightsResultList results;
  uint64_t before = Statements();
  EXPECT_FALSE(fManager->CheckAccessRightsList(objects, {"u1", "u3"}, cRead | cUpdate, &results));
  EXPECT_EQ(Statements() - before, 3u);  // 500, 500, 200
  ASSERT_EQ(results.Count(), 1200);
  for (int i = 0; i < 1200; ++i) {
    EXPECT_EQ(results[i]->ObjectGUID, objects[i]);
    EXPECT_EQ(results[i]->AccessGranted, i % 3 == 0 ? 1 : 0) << i;
  }

  // 501 objects: a second query for the last one (objects 1 to 501; 501 is granted).
  _TS_ACLCheckRightsResultList over;
  before = Statements();
  const TStrings first501(objects.begin() + 1, objects.begin() + 502);
  EXPECT_FALSE(fManager->CheckAccessRightsList(first501, {"u1"}, cRead, &over));
  EXPECT_EQ(Statements() - before, 2u);
  ASSERT_EQ(over.Count(), 501);
  EXPECT_EQ(over[500]->ObjectGUID, objects[501]);
  EXPECT_EQ(over[500]->AccessGranted, 1);

  // Exactly 500 objects: one query; a GUID asked twice gives two results.
  const TStrings five(granted.begin(), granted.begin() + 400);
  TStrings exact = five;
  exact.insert(exact.end(), granted.begin(), granted.begin() + 100);
  _TS_ACLCheckRightsResultList all;
  before = Statements();
  EXPECT_TRUE(fManager->CheckAccessRightsList(exact, {"u1"}, cRead, &all));
  EXPECT_EQ(Statements() - before, 1u);
  EXPECT_EQ(all.Count(), 500);

  // Letter case counts as the database compares: MariaDB's collation ignores it, Firebird's not.
  _TS_ACLCheckRightsResultList cased;
  fManager->CheckAccessRightsList({"O00000"}, {"u1"}, cRead, &cased);
  EXPECT_EQ(cased[0]->AccessGranted, IgnoresLetterCase() ? 1 : 0);
}

// A list check matches the objects the database granted to the requested ones as the database
// compares them: the GUIDs of one list that differ only in letter case are granted alike only
// where its comparison ignores case, as the single check (one object per statement) answers.
TEST_P(ACLStore, AListCheckMatchesGrantedObjectsAsTheDatabaseCompares) {
  fManager->GrantAccessTo({"Case1"}, "doc", ttUser, "u1", cRead);
  const TStrings variants = {"Case1", "case1", "CASE1", "Case1 ", "Case2"};
  _TS_ACLCheckRightsResultList results;
  fManager->CheckAccessRightsList(variants, {"u1"}, cRead, &results);
  ASSERT_EQ(results.Count(), int(variants.size()));
  for (size_t i = 0; i < variants.size(); ++i)
    EXPECT_EQ(results[int(i)]->AccessGranted != 0, fManager->CheckAccessRights(variants[i], std::string("u1"), cRead))
        << "'" << variants[i] << "'";
  EXPECT_EQ(results[1]->AccessGranted, IgnoresLetterCase() ? 1 : 0);
  EXPECT_EQ(results[4]->AccessGranted, 0);
}

// A GUID or type wider than its column (64 characters for GUIDs, 255 for types) can be in no
// row: lookups answer as for an absent row on every database, and writes refuse it.
TEST_P(ACLStore, ValuesWiderThanTheirColumnMatchNoRow) {
  const std::string longObject(65, 'o');
  const std::string longTrustee = std::string(64, 'u') + "\xC3\xA9";  // 65 characters
  std::string wideObject;  // 64 two-byte characters: 128 bytes, but it fits
  for (int i = 0; i < 64; ++i) wideObject += "\xC3\xA9";
  fManager->GrantAccessTo({"o1", wideObject}, "doc", ttUser, "u1", cRead);
  const auto before = Table();

  const uint64_t statements = Statements();
  EXPECT_FALSE(fManager->CheckAccessRights(longObject, std::string("u1"), cRead));
  EXPECT_FALSE(fManager->CheckAccessRights("o1", std::string(longTrustee), cRead));
  _TS_ACLCheckRightsResultList none;
  EXPECT_FALSE(fManager->CheckAccessRightsList({"o1", wideObject}, {longTrustee}, cRead, &none));
  EXPECT_EQ(Statements() - statements, 0u);  // nothing to look up: no query
  ASSERT_EQ(none.Count(), 2);
  EXPECT_EQ(none[0]->AccessGranted + none[1]->AccessGranted, 0);

  EXPECT_TRUE(fManager->CheckAccessRights("o1", TStrings{longTrustee, "u1"}, cRead));
  EXPECT_TRUE(fManager->CheckAccessRights(wideObject, std::string("u1"), cRead));
  _TS_ACLCheckRightsResultList mixed;
  EXPECT_FALSE(
      fManager->CheckAccessRightsList({"o1", longObject, "o2", wideObject}, {"u1", longTrustee}, cRead, &mixed));
  ASSERT_EQ(mixed.Count(), 4);
  const std::vector<std::pair<std::string, int>> expected = {{"o1", 1}, {longObject, 0}, {"o2", 0}, {wideObject, 1}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(mixed[i]->ObjectGUID, expected[i].first);
    EXPECT_EQ(mixed[i]->AccessGranted, expected[i].second) << i;
  }

  EXPECT_EQ(AccessList(longObject), std::vector<TRow>{});
  TS_ACLFilter byObject, byType, partly;
  byObject.ObjectGUIDs = {longObject};
  byType.ObjectTypes = {std::string(256, 't')};
  partly.ObjectGUIDs = {longObject, "o1"};
  partly.ObjectTypes = {"doc", std::string(256, 't')};
  for (const auto* filter : {&byObject, &byType}) {
    TS_QueryACLs page;
    fManager->QueryAccessList(*filter, 0, "", page);
    EXPECT_EQ(page.Records.Count(), 0);
    EXPECT_EQ(page.RecordLocator, "0");
    EXPECT_EQ(page.Done, 1);
  }
  TS_QueryACLs page;
  fManager->QueryAccessList(partly, 0, "", page);
  EXPECT_EQ(RowsOf(page.Records), (std::vector<TRow>{{"o1", "doc", ttUser, "u1", cRead}}));

  // Revoking from a value that no row holds changes nothing and is no error.
  fManager->RevokeAccess({longObject});
  fManager->RevokeAccessFrom({"o1", longObject}, ttUser, longTrustee, cRead);
  fManager->AssignAccessRights(longObject, Objects({"o1"}, "doc"), amCopy);
  EXPECT_EQ(Table(), before);
  fManager->RevokeAccessFrom({longObject, wideObject}, ttUser, "u1", cRead);
  EXPECT_EQ(AccessList(wideObject), std::vector<TRow>{});

  // Writes of such a value are refused with their error, and nothing is stored.
  const auto written = Table();
  auto& m = *fManager;
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"Grant access failed.", [&] { m.GrantAccessTo({"o3", longObject}, "doc", ttUser, "u1", cRead); }},
      {"Grant access failed.", [&] { m.GrantAccessTo({"o3"}, "doc", ttUser, longTrustee, cRead); }},
      {"Set access rights failed.",
       [&] { m.SetAccessRights(Rights({{ttUser, longTrustee, 1}}), Objects({"o1"}, "doc")); }},
      {"Set access rights failed.",
       [&] { m.SetAccessRightsList(ObjectRights({{longObject, "doc", ttUser, "u1", 1}})); }},
  };
  for (const auto& [failure, write] : writes) {
    try {
      write();
      ADD_FAILURE() << failure << ": no error";
    } catch (const EVLDException& e) {
      EXPECT_TRUE(e.UserMessage.starts_with(failure)) << e.UserMessage;
      EXPECT_EQ(e.ErrorCode, 0);
    }
    EXPECT_EQ(Table(), written) << failure;
  }
}

TEST_P(ACLStore, QueryPagesInKeyOrderWithoutOverlapOrGap) {
  const TStrings objects = Numbered("o", 400);
  fManager->SetAccessRights(Rights({{ttUser, "u1", 1}, {ttUser, "u2", 2}, {ttGroup, "g1", 4}}), Objects(objects, "page"));
  fManager->GrantAccessTo({"x1", "x2"}, "other", ttUser, "u1", 1);
  fManager->RevokeAccessFrom({objects[5]}, ttUser, "u1", 1);  // rights 0: not listed
  std::vector<TRow> expected;
  for (const auto& row : Table())
    if (row.ObjectType == "page" && row.AccessRights != 0) expected.push_back(row);
  std::sort(expected.begin(), expected.end(), [](const TRow& ALeft, const TRow& ARight) {
    return std::tie(ALeft.ObjectGUID, ALeft.TrusteeGUID) < std::tie(ARight.ObjectGUID, ARight.TrusteeGUID);
  });
  ASSERT_EQ(expected.size(), 1199u);

  TS_ACLFilter filter;
  filter.ObjectTypes = {"page"};
  // No batch size: pages of 500 until one is not full.
  std::vector<TRow> walked;
  std::vector<std::string> locators;
  std::vector<int> done;
  std::string locator;
  for (int page = 0; page < 5 && (done.empty() || !done.back()); ++page) {
    TS_QueryACLs result;
    fManager->QueryAccessList(filter, NilInteger, locator, result);
    const auto rows = RowsOf(result.Records);
    walked.insert(walked.end(), rows.begin(), rows.end());
    locator = result.RecordLocator;
    locators.push_back(locator);
    done.push_back(result.Done);
  }
  const auto after = [&](size_t ARow) { return KeysetLocator(expected[ARow].ObjectGUID, expected[ARow].TrusteeGUID); };
  EXPECT_EQ(locators, (std::vector<std::string>{after(499), after(999), after(1198)}));
  EXPECT_EQ(done, (std::vector<int>{0, 0, 1}));
  EXPECT_EQ(walked, expected);  // in (object GUID, trustee GUID) order, each row once

  // Pages of 7: the same rows; a full page is not the end.
  walked.clear();
  locator.clear();
  for (int page = 0; page < 200; ++page) {
    TS_QueryACLs result;
    fManager->QueryAccessList(filter, 7, locator, result);
    const auto rows = RowsOf(result.Records);
    walked.insert(walked.end(), rows.begin(), rows.end());
    locator = result.RecordLocator;
    EXPECT_EQ(result.Done, rows.size() < 7 ? 1 : 0);
    if (result.Done) break;
  }
  EXPECT_EQ(walked, expected);

  TS_QueryACLs middle;
  fManager->QueryAccessList(filter, 10, "20", middle);
  EXPECT_EQ(RowsOf(middle.Records), std::vector<TRow>(expected.begin() + 20, expected.begin() + 30));
  EXPECT_EQ(middle.RecordLocator, after(29));

  TS_QueryACLs garbage;  // a locator that is no number starts at the beginning
  fManager->QueryAccessList(filter, 3, "abc", garbage);
  EXPECT_EQ(RowsOf(garbage.Records), std::vector<TRow>(expected.begin(), expected.begin() + 3));

  // Both filters must match.
  TS_ACLFilter both;
  both.ObjectGUIDs = {objects[0], objects[1], "x1"};
  both.ObjectTypes = {"page", "missing"};
  TS_QueryACLs selected;
  fManager->QueryAccessList(both, 0, "", selected);
  EXPECT_EQ(RowsOf(selected.Records), std::vector<TRow>(expected.begin(), expected.begin() + 6));
  EXPECT_EQ(selected.Done, 1);
}

// A page's locator is the position after its last row: the next page starts right after that
// row whatever was added or removed in between, before or after it, so no row that stays is
// skipped or repeated; the same locator asked again gives the same page.
TEST_P(ACLStore, QueryLocatorsResumeAfterTheirRowWhateverChangedBetweenPages) {
  using TKey = std::pair<std::string, std::string>;
  const TStrings objects = Numbered("o", 30);
  fManager->SetAccessRights(Rights({{ttUser, "u1", 1}, {ttUser, "u3", 1}}), Objects(objects, "page"));
  std::map<TKey, TRow> listed;  // the rows the walk must return, by key
  for (const auto& guid : objects)
    for (const std::string trustee : {"u1", "u3"}) listed[{guid, trustee}] = {guid, "page", ttUser, trustee, 1};
  TS_ACLFilter filter;
  filter.ObjectTypes = {"page"};
  auto page = [&](const std::string& ALocator) {
    TS_QueryACLs result;
    fManager->QueryAccessList(filter, 7, ALocator, result);
    return result;
  };

  const TS_QueryACLs first = page("");
  const TS_QueryACLs second = page(first.RecordLocator);
  const TS_QueryACLs secondAgain = page(first.RecordLocator);
  EXPECT_EQ(RowsOf(secondAgain.Records), RowsOf(second.Records));
  EXPECT_EQ(secondAgain.RecordLocator, second.RecordLocator);

  std::vector<TRow> walked;
  std::string locator;
  std::map<TKey, TRow> live = listed;  // the rows listed now
  for (int pages = 0; pages < 40; ++pages) {
    const TS_QueryACLs result = page(locator);
    const auto rows = RowsOf(result.Records);
    walked.insert(walked.end(), rows.begin(), rows.end());
    locator = result.RecordLocator;
    if (result.Done) break;
    // Around the position (the last row read): the third row ahead is removed and never listed,
    // a row is added ahead (listed); behind it, a row is added (not listed) after even pages,
    // and the last row read is removed after odd ones.
    const TKey position{rows.back().ObjectGUID, rows.back().TrusteeGUID};
    auto ahead = live.upper_bound(position);
    for (int i = 0; i < 2 && ahead != live.end(); ++i) ++ahead;
    if (ahead != live.end()) {
      fManager->RevokeAccessFrom({ahead->first.first}, ttUser, ahead->first.second, 1);
      listed.erase(ahead->first);
      live.erase(ahead);
    }
    if (const auto later = live.upper_bound({position.first, "\x7f"}); later != live.end()) {
      const std::string object = later->first.first;
      fManager->GrantAccessTo({object}, "page", ttUser, "u2", 1);
      listed[{object, "u2"}] = live[{object, "u2"}] = {object, "page", ttUser, "u2", 1};
    }
    if (pages % 2 == 0) {
      fManager->GrantAccessTo({position.first}, "page", ttUser, "u0", 1);
      live[{position.first, "u0"}] = {position.first, "page", ttUser, "u0", 1};
    } else {
      fManager->RevokeAccessFrom({position.first}, ttUser, position.second, 1);
      live.erase(position);
    }
  }
  std::vector<TRow> expected;
  for (const auto& [key, row] : listed) expected.push_back(row);
  EXPECT_EQ(walked, expected);  // in key order, each row once
}

// A decimal locator (as older versions handed out) is an offset, and the page's own locator goes
// on from its last row; any other text starts the listing, as does a position no row can hold.
// A position is only ever a pair of bound values, whatever its text.
TEST_P(ACLStore, OldNumericLocatorsAreOffsetsAndUnreadableOnesStartTheListing) {
  const TStrings objects = Numbered("o", 20);
  fManager->GrantAccessTo(objects, "page", ttUser, "u1", cRead);
  std::vector<TRow> all;
  for (const auto& guid : objects) all.push_back({guid, "page", ttUser, "u1", cRead});
  auto rows = [&](size_t AFrom, size_t ATo) { return std::vector<TRow>(all.begin() + AFrom, all.begin() + ATo); };
  TS_ACLFilter filter;
  filter.ObjectTypes = {"page"};
  auto page = [&](const std::string& ALocator) {
    TS_QueryACLs result;
    fManager->QueryAccessList(filter, 7, ALocator, result);
    return result;
  };

  const TS_QueryACLs fromOffset = page("5");
  EXPECT_EQ(RowsOf(fromOffset.Records), rows(5, 12));
  EXPECT_EQ(fromOffset.RecordLocator, KeysetLocator(objects[11], "u1"));
  EXPECT_EQ(RowsOf(page(fromOffset.RecordLocator).Records), rows(12, 19));

  const std::vector<std::string> unreadable = {
      "abc",
      "-3",
      "k1.6f31",
      "k1.zz.7531",
      "k1.ff.7531",                                               // not UTF-8
      KeysetLocator(std::string(65, 'o'), "u1"),                  // wider than the object column
      KeysetLocator("o1", std::string(64, 'u') + "\xC3\xA9"),     // wider than the trustee column
  };
  for (const auto& text : unreadable) {
    const TS_QueryACLs result = page(text);
    EXPECT_EQ(RowsOf(result.Records), rows(0, 7)) << text;
    EXPECT_EQ(result.RecordLocator, KeysetLocator(objects[6], "u1")) << text;
  }

  EXPECT_EQ(RowsOf(page(KeysetLocator(objects[3], "u1")).Records), rows(4, 11));
  EXPECT_EQ(RowsOf(page(KeysetLocator(objects[10] + "' OR '1'='1", "u1")).Records), rows(11, 18));
  EXPECT_EQ(RowsOf(page(KeysetLocator(objects[10], "u1' OR '1'='1")).Records), rows(11, 18));
  const std::string pastTheEnd = KeysetLocator("z", "");
  const TS_QueryACLs end = page(pastTheEnd);
  EXPECT_EQ(end.Records.Count(), 0);
  EXPECT_EQ(end.Done, 1);
  EXPECT_EQ(end.RecordLocator, pastTheEnd);
}

// A page of one object type reads through that type's index on MySQL; an ACLData table without
// it (as an earlier version may have made the table) is paged all the same.
TEST_P(ACLStore, PagesOfOneTypeNeedNoTypeIndex) {
  if (!GetParam().Backend) GTEST_SKIP() << "the model database has no indexes to drop";
  const TStrings objects = Numbered("o", 12);
  fManager->GrantAccessTo(objects, "page", ttUser, "u1", cRead);
  fConnection
      ->CreateDBRecordset(IsMySQL() ? "DROP INDEX IX_ACLData_ObjectType ON ACLData" : "DROP INDEX IX_ACLData_ObjectType")
      ->Execute();
  TS_ACLFilter filter;
  filter.ObjectTypes = {"page"};
  TStrings walked;
  std::string locator;
  for (int page = 0; page < 5; ++page) {
    TS_QueryACLs result;
    fManager->QueryAccessList(filter, 5, locator, result);
    for (int i = 0; i < result.Records.Count(); ++i) walked.push_back(result.Records[i]->ObjectGUID);
    locator = result.RecordLocator;
    if (result.Done) break;
  }
  EXPECT_EQ(walked, objects);
}

TEST_P(ACLStore, SetOperationsReplaceRightsInStatementsOf75Objects) {
  const TStrings objects = Numbered("o", 100);
  fManager->GrantAccessTo(objects, "old", ttUser, "u9", cReadWrite);
  uint64_t before = Statements();
  fManager->SetAccessRights(Rights({{ttUser, "u1", 1}, {ttGroup, "g1", 6}}), Objects(objects, "new"));
  // Two zeroing statements (75 + 25 objects), then the upserts: MySQL two statements of 150 and
  // 50 tuples, Firebird three blocks of 75, 75 and 50 statements.
  EXPECT_EQ(Statements() - before, IsMySQL() ? 4u : 5u);
  std::vector<TRow> expected;
  for (const auto& guid : objects) {
    expected.push_back({guid, "new", ttUser, "u1", 1});
    expected.push_back({guid, "new", ttGroup, "g1", 6});
    expected.push_back({guid, "old", ttUser, "u9", 0});
  }
  EXPECT_EQ(Table(), Sorted(expected));

  std::vector<TRow> items;
  for (const auto& guid : objects) items.push_back({guid, "list", ttOwner, "w1", 8});
  before = Statements();
  fManager->SetAccessRightsList(ObjectRights(items));
  EXPECT_EQ(Statements() - before, 4u);  // 75 + 25 objects zeroed, 75 + 25 items written
  EXPECT_EQ(AccessList(objects[99]), (std::vector<TRow>{{objects[99], "list", ttOwner, "w1", 8}}));

  // A set with the same pair twice: the later one wins.
  fManager->SetAccessRightsList(ObjectRights({{"d", "t", ttUser, "u1", 1}, {"d", "t", ttUser, "u1", 2}}));
  EXPECT_EQ(AccessList("d"), (std::vector<TRow>{{"d", "t", ttUser, "u1", 2}}));
  // Masks of 0 are accepted and amount to revoking.
  fManager->SetAccessRights(Rights({{ttUser, "u1", 0}}), Objects({"d"}, "t"));
  EXPECT_EQ(AccessList("d"), std::vector<TRow>{});
}

TEST_P(ACLStore, GrantIsOneStatementOnMySQLAndBlocksOf75OnFirebird) {
  for (int count : {150, 151}) {
    const uint64_t before = Statements();
    fManager->GrantAccessTo(Numbered("g" + std::to_string(count) + "-", count), "doc", ttUser, "u1", 1);
    EXPECT_EQ(Statements() - before, IsMySQL() ? 1u : (count == 150 ? 2u : 3u)) << count;
  }
  EXPECT_EQ(Table().size(), 301u);
}

// Lists larger than a prepared statement's parameters (MySQL: a grant of 12,000 objects binds
// 72,000 values in its one statement) reach every object, and a set of 75 objects times 200
// rights writes all of them, each statement run again for the next batch on the same connection.
TEST_P(ACLStore, LargeListsReachEveryObject) {
  if (!GetParam().Backend) GTEST_SKIP() << "the model database scans its rows: 12,000 objects take minutes there";
  const TStrings objects = Numbered("big", 12000);
  uint64_t before = Statements();
  fManager->GrantAccessTo(objects, "doc", ttUser, "u1", cRead);
  EXPECT_EQ(Statements() - before, IsMySQL() ? 1u : 160u);  // Firebird: blocks of 75
  _TS_ACLCheckRightsResultList results;
  EXPECT_TRUE(fManager->CheckAccessRightsList(objects, {"u1"}, cRead, &results));
  EXPECT_EQ(results.Count(), 12000);

  std::vector<std::tuple<TACLTrusteeType, std::string, int32_t>> rights;
  for (int i = 0; i < 200; ++i) rights.emplace_back(ttGroup, "g" + std::to_string(i), 1 + i % 15);
  const TStrings setObjects = Numbered("set", 75);
  before = Statements();
  fManager->SetAccessRights(Rights(rights), Objects(setObjects, "doc"));
  // One zeroing statement, then MySQL one statement of 15,000 tuples, Firebird 200 blocks of 75.
  EXPECT_EQ(Statements() - before, IsMySQL() ? 2u : 201u);
  for (const auto& guid : {setObjects.front(), setObjects.back()}) {
    const auto rows = AccessList(guid);
    ASSERT_EQ(rows.size(), 200u) << guid;
    EXPECT_EQ(rows.front(), (TRow{guid, "doc", ttGroup, "g0", 1}));
  }
}

// A MySQL store whose statements end at 16 KiB instead of 4 MiB, so that lists of thousands of
// values take the split paths on the live MariaDB (its own limit needs lists of 100,000 values).
class TSmallStatementsMySQLManager : public TMySQLACLManager {
 public:
  using TMySQLACLManager::TMySQLACLManager;

 protected:
  TStatementLimits StatementLimits() const override { return {SIZE_MAX, SIZE_MAX, 16u << 10}; }
};

// Lists past every limit of a statement (Firebird: 1,500 values in an IN list and 10,000
// parameters; Oracle: 1,000 values in an IN list; SQL Server: 2,100 parameters; MySQL: the bytes
// of a statement, here 16 KiB) answer every operation as the same work in small lists does, in
// request order, and pages of a split filter are the rows and order of one statement. The objects'
// letter case alternates, so that a merge of split pages in another order than the database's
// (case-insensitive on MariaDB and SQL Server) would show.
TEST_P(ACLStore, ListsPastTheStatementLimitsAnswerAsSmallLists) {
  if (IsMySQL()) fManager = std::make_unique<TSmallStatementsMySQLManager>(*fConnection);
  const bool live = GetParam().Backend.has_value();
  // The models scan every row for every value: smaller lists, still past their limits.
  const bool oracle = Dialect() == TSQLDialect::sdOracle;
  const int objectCount = live ? 5000 : (oracle ? 1100 : 2200), trusteeCount = live ? 2500 : (oracle ? 1100 : 2150);
  TStrings objects;
  for (int i = 0; i < objectCount; ++i) {
    char guid[16];
    std::snprintf(guid, sizeof guid, "%c%05d", i % 3 == 0 ? 'O' : 'o', i);
    objects.push_back(guid);
  }
  const TStrings trustees = Numbered("t", trusteeCount);
  const std::string& lastTrustee = trustees.back();
  TStrings granted;  // every other object, to the last trustee
  for (int i = 0; i < objectCount; i += 2) granted.push_back(objects[size_t(i)]);
  fManager->GrantAccessTo(granted, "doc", ttUser, lastTrustee, cRead);
  fManager->GrantAccessTo({"x1", "x2"}, "doc", ttUser, trustees.front(), cRead);  // outside the lists

  // The answers of small lists: 100 objects and one trustee per call.
  auto smallChecks = [&](const std::string& ATrustee) {
    std::vector<int> answers;
    for (size_t first = 0; first < objects.size(); first += 100) {
      const TStrings chunk(objects.begin() + long(first), objects.begin() + long(std::min(first + 100, objects.size())));
      _TS_ACLCheckRightsResultList results;
      fManager->CheckAccessRightsList(chunk, {ATrustee}, cRead, &results);
      for (int i = 0; i < results.Count(); ++i) answers.push_back(results[i]->AccessGranted);
    }
    return answers;
  };
  auto bigCheck = [&] {
    _TS_ACLCheckRightsResultList results;
    fManager->CheckAccessRightsList(objects, trustees, cRead, &results);
    std::vector<int> answers;
    for (int i = 0; i < results.Count(); ++i) {
      EXPECT_EQ(results[i]->ObjectGUID, objects[size_t(i)]) << "request order";
      answers.push_back(results[i]->AccessGranted);
    }
    return answers;
  };
  const std::vector<int> expectedChecks = smallChecks(lastTrustee);
  ASSERT_EQ(std::count(expectedChecks.begin(), expectedChecks.end(), 1), long(granted.size()));
  EXPECT_EQ(bigCheck(), expectedChecks);
  EXPECT_TRUE(fManager->CheckAccessRights(objects[0], trustees, cRead));
  EXPECT_FALSE(fManager->CheckAccessRights(objects[1], trustees, cRead));
  EXPECT_FALSE(fManager->CheckAccessRights(objects[0], TStrings(trustees.begin(), trustees.end() - 1), cRead));

  // Pages of the big filter (the objects, 50 of them again in the other letter case, and, on the
  // live databases, 7,000 absent GUIDs: past Firebird's parameters) against one small filter.
  std::vector<TRow> expectedRows;
  {
    TS_ACLFilter byType;
    byType.ObjectTypes = {"doc"};
    const std::set<std::string> listed(objects.begin(), objects.end());
    std::string locator;
    for (bool done = false; !done;) {
      TS_QueryACLs page;
      fManager->QueryAccessList(byType, 1000, locator, page);
      for (const auto& row : RowsOf(page.Records))
        if (listed.contains(row.ObjectGUID)) expectedRows.push_back(row);
      locator = page.RecordLocator;
      done = page.Done != 0;
    }
  }
  ASSERT_EQ(expectedRows.size(), granted.size());
  TS_ACLFilter filter;
  filter.ObjectGUIDs = objects;
  for (int i = 0; i < 50; ++i) {
    std::string other = objects[size_t(i)];
    other[0] = other[0] == 'O' ? 'o' : 'O';
    filter.ObjectGUIDs.push_back(other);
  }
  if (live)
    for (const auto& absent : Numbered("z", 7000)) filter.ObjectGUIDs.push_back(absent);
  filter.ObjectTypes = {"doc", "folder"};
  std::vector<TRow> pagedRows;
  std::string locator;
  for (bool done = false; !done;) {
    TS_QueryACLs page;
    fManager->QueryAccessList(filter, 700, locator, page);
    const auto rows = RowsOf(page.Records);
    pagedRows.insert(pagedRows.end(), rows.begin(), rows.end());
    locator = page.RecordLocator;
    done = page.Done != 0;
    ASSERT_LE(pagedRows.size(), expectedRows.size() + 700);
  }
  EXPECT_EQ(pagedRows, expectedRows);
  TS_QueryACLs fromOffset;
  fManager->QueryAccessList(filter, 300, "100", fromOffset);
  EXPECT_EQ(RowsOf(fromOffset.Records), std::vector<TRow>(expectedRows.begin() + 100, expectedRows.begin() + 400));

  // Revokes: from the trustee, then every right of the objects (the rows stay, with rights 0).
  auto rightsHeld = [&] {
    size_t held = 0;
    for (const auto& row : Table()) held += row.AccessRights != 0;
    return held;
  };
  fManager->GrantAccessTo({objects[1]}, "doc", ttUser, trustees.front(), cUpdate);  // not revoked below
  fManager->RevokeAccessFrom(objects, ttUser, lastTrustee, cRead);
  EXPECT_EQ(rightsHeld(), 3u);  // x1, x2 and objects[1]
  fManager->GrantAccessTo(granted, "doc", ttUser, lastTrustee, cRead);
  EXPECT_EQ(rightsHeld(), granted.size() + 3);
  fManager->RevokeAccess(objects);
  EXPECT_EQ(rightsHeld(), 2u);
  EXPECT_EQ(AccessList("x1"), (std::vector<TRow>{{"x1", "doc", ttUser, trustees.front(), cRead}}));

  // Sets of every trustee on a few objects (objects times trustees in one operation), the same
  // as a list of single rights, and a copy of them. The models' upserts go in batches of 75 rows
  // whatever the lists' lengths, and are slow there: 150 trustees.
  const int setCount = live ? trusteeCount : 150;
  std::vector<std::tuple<TACLTrusteeType, std::string, int32_t>> rights;
  std::vector<TRow> setRows;
  for (int i = 0; i < setCount; ++i) {
    rights.emplace_back(ttGroup, trustees[size_t(i)], 1 + i % 15);
    setRows.push_back({"s1", "doc", ttGroup, trustees[size_t(i)], 1 + i % 15});
  }
  fManager->SetAccessRights(Rights(rights), Objects({"s1", "s2", "s3"}, "doc"));
  for (const auto& guid : {"s1", "s3"}) {
    const auto rows = AccessList(guid);
    ASSERT_EQ(rows.size(), size_t(setCount)) << guid;
    EXPECT_EQ(rows.back(), (TRow{guid, "doc", ttGroup, trustees[size_t(setCount - 1)], 1 + (setCount - 1) % 15}));
  }
  fManager->SetAccessRightsList(ObjectRights(setRows));
  EXPECT_EQ(AccessList("s1"), Sorted(setRows));
  fManager->AssignAccessRights("s1", Objects({"c1", "c2"}, "doc"), amCopy);
  const auto copied = AccessList("c2");
  ASSERT_EQ(copied.size(), setRows.size());
  for (size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(copied[i].AccessRights, Sorted(setRows)[i].AccessRights) << i;
}

TEST_P(ACLStore, AssignCopiesTheParentsRightsAndRefusesInheritance) {
  fManager->SetAccessRightsList(ObjectRights({{"parent", "folder", ttUser, "u1", 3},
                                              {"parent", "folder", ttGroup, "g1", 1},
                                              {"parent", "folder", ttUser, "gone", 0},
                                              {"child", "doc", ttUser, "u5", 7}}));
  const auto before = Table();
  try {
    fManager->AssignAccessRights("parent", Objects({"child"}, "doc"), amInherit);
    FAIL() << "no error";
  } catch (const EVLDException& e) {
    EXPECT_EQ(e.Message, "Service does not support amInherit mode of rights assignment");
    EXPECT_EQ(e.UserMessage, "Set access rights failed.");
    EXPECT_EQ(e.ErrorCode, 0);
  }
  EXPECT_EQ(Table(), before);

  fManager->AssignAccessRights("parent", Objects({"child", "new"}, "doc"), amCopy);
  EXPECT_EQ(AccessList("child"), Sorted({{"child", "doc", ttUser, "u1", 3}, {"child", "doc", ttGroup, "g1", 1}}));
  EXPECT_EQ(AccessList("new"), Sorted({{"new", "doc", ttUser, "u1", 3}, {"new", "doc", ttGroup, "g1", 1}}));

  const auto unchanged = Table();
  fManager->AssignAccessRights("orphan", Objects({"child"}, "doc"), amCopy);  // no rows: nothing changes
  EXPECT_EQ(Table(), unchanged);
}

TEST_P(ACLStore, InvalidArgumentsAreRefusedBeforeAnyChange) {
  fManager->GrantAccessTo({"o1"}, "doc", ttUser, "u1", 1);
  const auto before = Table();
  _TS_ACLCheckRightsResultList results;
  const _TS_ACLObjectList objects = Objects({"o1"}, "doc");
  const _TS_ACLRightList rights = Rights({{ttUser, "u1", 2}});
  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::string Message;
    int32_t Code;
  };
  TS_ACLFilter emptyFilter, emptyItem;
  emptyItem.ObjectGUIDs = {"o1"};
  emptyItem.ObjectTypes = {""};
  TS_QueryACLs page;
  TS_ACLEntries entries;
  auto& m = *fManager;
  const std::vector<TCase> cases = {
      {"grant, no objects", [&] { m.GrantAccessTo({}, "doc", ttUser, "u1", 1); }, "Empty input parameters", 101},
      {"grant, empty object", [&] { m.GrantAccessTo({"o1", ""}, "doc", ttUser, "u1", 1); },
       "Set access rights failed: Objects in the list can not be empty", 101},
      {"grant, trustee before type", [&] { m.GrantAccessTo({"o1"}, "", ttUser, "", 1); },
       "TrusteeGUID can not be empty", 101},
      {"grant, no type", [&] { m.GrantAccessTo({"o1"}, "", ttUser, "u1", 1); }, "ObjectType can not be empty", 101},
      {"grant, no rights", [&] { m.GrantAccessTo({"o1"}, "doc", ttUser, "u1", 0); },
       "Grant access failed: Access rights can not be empty", 101},
      {"revoke from, public without GUID", [&] { m.RevokeAccessFrom({"o1"}, ttPublic, "", 1); },
       "TrusteeGUID can not be empty", 101},
      {"revoke from, no rights", [&] { m.RevokeAccessFrom({"o1"}, ttUser, "u1", 0); },
       "Grant access failed: Access rights can not be empty", 101},
      {"revoke, no objects", [&] { m.RevokeAccess({}); }, "Empty input parameters", 101},
      {"check, no object", [&] { m.CheckAccessRights("", std::string("u1"), 1); }, "ObjectGUID can not be empty", 101},
      {"check, empty trustee", [&] { m.CheckAccessRights("o1", std::string(""), 1); },
       "Set access rights failed: Objects in the list can not be empty", 101},
      {"check, no trustees", [&] { m.CheckAccessRights("o1", TStrings{}, 1); }, "Empty input parameters", 101},
      {"list check, no rights", [&] { m.CheckAccessRightsList({"o1"}, {"u1"}, 0, &results); },
       "Grant access failed: Access rights can not be empty", 101},
      {"list check, no result list", [&] { m.CheckAccessRightsList({"o1"}, {"u1"}, 1, nullptr); },
       "CheckResult cannot be null", 0},
      {"access list, no object", [&] { m.GetAccessList("", entries); }, "ObjectGUID can not be empty", 101},
      {"query, empty filter", [&] { m.QueryAccessList(emptyFilter, 0, "", page); },
       "Query access list failed: Wrong filter parameters", 103},
      {"query, empty item", [&] { m.QueryAccessList(emptyItem, 0, "", page); },
       "Set access rights failed: Objects in the list can not be empty", 101},
      {"set, object before rights", [&] { m.SetAccessRights(_TS_ACLRightList(), Objects({""}, "doc")); },
       "Set access rights failed: Objects in the list can not be empty", 101},
      {"set, no rights", [&] { m.SetAccessRights(_TS_ACLRightList(), objects); },
       "Set access rights failed: Empty input parameters", 101},
      {"set, empty trustee", [&] { m.SetAccessRights(Rights({{ttUser, "", 1}}), objects); },
       "Set access rights failed: Trustee GUID in the list can not be empty", 101},
      {"set list, empty", [&] { m.SetAccessRightsList(_TS_ACLObjectRightList()); },
       "Set access rights failed: Empty input parameters", 101},
      {"set list, empty trustee", [&] { m.SetAccessRightsList(ObjectRights({{"o1", "doc", ttUser, "", 1}})); },
       "Set access rights failed: Trustee GUID in the list can not be empty", 101},
      {"assign, no objects", [&] { m.AssignAccessRights("p", _TS_ACLObjectList(), amCopy); },
       "Set access rights failed: Empty input parameters", 101},
      {"assign, no parent", [&] { m.AssignAccessRights("", objects, amCopy); }, "ParentGUID can not be empty", 101},
      {"assign, objects before parent", [&] { m.AssignAccessRights("", _TS_ACLObjectList(), amCopy); },
       "Set access rights failed: Empty input parameters", 101},
      // Values not given are refused as empty ones: an absent mask (both endpoints read it as
      // NilInteger), and the text sentinel, which only a caller inside the program can pass.
      {"grant, absent rights", [&] { m.GrantAccessTo({"o1"}, "doc", ttUser, "u1", NilInteger); },
       "Grant access failed: Access rights can not be empty", 101},
      {"grant, absent trustee", [&] { m.GrantAccessTo({"o1"}, "doc", ttUser, NilString, 1); },
       "TrusteeGUID can not be empty", 101},
      {"check, absent rights", [&] { m.CheckAccessRights("o1", std::string("u1"), NilInteger); },
       "Grant access failed: Access rights can not be empty", 101},
      {"set, absent rights of a trustee", [&] { m.SetAccessRights(Rights({{ttUser, "u1", NilInteger}}), objects); },
       "Grant access failed: Access rights can not be empty", 101},
      {"set, absent object type", [&] { m.SetAccessRights(rights, Objects({"o1"}, NilString)); },
       "Invalid value for \"ObjectType\"", 101},
      {"set list, absent object", [&] { m.SetAccessRightsList(ObjectRights({{NilString, "doc", ttUser, "u1", 1}})); },
       "Set access rights failed: Objects in the list can not be empty", 101},
  };
  for (const auto& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EVLDClientException& e) {
      EXPECT_EQ(e.Message, c.Message) << c.Name;
      EXPECT_EQ(e.ErrorCode, c.Code) << c.Name;
      EXPECT_EQ(e.LogLevel, llDebug) << c.Name;
    } catch (const EVLDException& e) {
      EXPECT_EQ(e.Message, c.Message) << c.Name;
      EXPECT_EQ(e.ErrorCode, c.Code) << c.Name;
      EXPECT_EQ(e.LogLevel, llError) << c.Name;
    }
  }
  EXPECT_EQ(results.Count(), 0);
  EXPECT_EQ(Table(), before);
}

TEST_P(ACLStore, AFailureInsideABatchLeavesTheTableAsBefore) {
  const TStrings seeded = Numbered("o", 100);
  fManager->SetAccessRights(Rights({{ttUser, "u1", 5}}), Objects(seeded, "doc"));
  const auto before = Table();
  // The 151st object does not fit the table (a GUID wider than its column, a type wider than
  // its column), so the statement of the third batch fails after two batches have run.
  TStrings objects = Numbered("o", 160);
  objects[150] = std::string(65, 'x');
  _TS_ACLObjectList typed = Objects(Numbered("o", 160), "doc");
  typed[150]->ObjectType = std::string(256, 't');
  std::vector<TRow> items;
  for (int i = 0; i < typed.Count(); ++i) items.push_back({typed[i]->ObjectGUID, typed[i]->ObjectType, ttUser, "u3", 1});

  struct TCase {
    const char* Name;
    std::function<void()> Call;
    std::string UserMessage;
  };
  auto& m = *fManager;
  const std::vector<TCase> cases = {
      {"grant", [&] { m.GrantAccessTo(objects, "doc", ttUser, "u2", 1); }, "Grant access failed." + UpsertFailure(true)},
      {"set", [&] { m.SetAccessRights(Rights({{ttUser, "u1", 2}}), typed); },
       "Set access rights failed." + UpsertFailure(false)},
      {"set list", [&] { m.SetAccessRightsList(ObjectRights(items)); },
       "Set access rights failed." + UpsertFailure(false)},
  };
  for (const auto& c : cases) {
    try {
      c.Call();
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EVLDException& e) {
      EXPECT_EQ(e.UserMessage, c.UserMessage) << c.Name;
      EXPECT_EQ(e.ErrorCode, 0) << c.Name;
      EXPECT_EQ(e.LogLevel, llError) << c.Name;
    }
    EXPECT_EQ(Table(), before) << c.Name;
  }
  // The manager is usable afterwards: no transaction was left open.
  fManager->GrantAccessTo({"after"}, "doc", ttUser, "u1", 1);
  EXPECT_EQ(AccessList("after").size(), 1u);
}

TEST_P(ACLStore, TextsReachTheDatabaseExactlyAsGiven) {
  std::string longType;
  for (int i = 0; i < 255; ++i) longType += i % 2 ? "\xC3\xA9" : "z";  // 255 characters, some two-byte
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"g01-it's", "type 'quoted'"},
      {"g02-back\\slash\\", "C:\\path\\"},
      {"g03-100%_like", "%"},
      {"g04-a;b;", "; DELETE FROM ACLData;"},
      {"g05-x -- comment", "-- c\n"},
      {"g06-/* c */", "*/ /*"},
      {"g07-'; DROP TABLE ACLData; --", "\"double\""},
      {"g08-:P1 ?", ":ObjectType ? :LastModifiedAt"},
      {"g09-\xE4\xB8\xAD\xE6\x96\x87-\xF0\x9F\x99\x82", "\xC3\xBC\xC3\xB1\xC3\xAF"},
      {std::string("g10-") + std::string(60, 'q'), longType},
  };
  const std::string trustee = "u-it's\\%;--";
  TStrings guids;
  for (const auto& [guid, type] : texts) {
    fManager->GrantAccessTo({guid}, type, ttUser, trustee, cRead);
    guids.push_back(guid);
  }
  std::vector<TRow> expected;
  for (const auto& [guid, type] : texts) {
    expected.push_back({guid, type, ttUser, trustee, cRead});
    EXPECT_EQ(AccessList(guid), (std::vector<TRow>{{guid, type, ttUser, trustee, cRead}})) << guid;
    EXPECT_TRUE(fManager->CheckAccessRights(guid, trustee, cRead)) << guid;
    TS_ACLFilter byType;
    byType.ObjectTypes = {type};
    TS_QueryACLs page;
    fManager->QueryAccessList(byType, 0, "", page);
    EXPECT_EQ(RowsOf(page.Records), (std::vector<TRow>{{guid, type, ttUser, trustee, cRead}})) << guid;
  }
  EXPECT_EQ(Table(), Sorted(expected));
  _TS_ACLCheckRightsResultList results;
  EXPECT_TRUE(fManager->CheckAccessRightsList(guids, {trustee}, cRead, &results));

  fManager->SetAccessRights(Rights({{ttGroup, trustee + "-g", 2}}), Objects({guids[0], guids[8]}, texts[9].second));
  EXPECT_EQ(AccessList(guids[8]), (std::vector<TRow>{{guids[8], texts[9].second, ttGroup, trustee + "-g", 2}}));
  fManager->RevokeAccessFrom(guids, ttUser, trustee, cRead);
  for (const auto& guid : guids) EXPECT_FALSE(fManager->CheckAccessRights(guid, trustee, cRead)) << guid;
}

TEST_P(ACLStore, StoreErrorsCarryTheirCodeAndTheContextChain) {
  fManager->GrantAccessTo({"o1"}, "doc", ttUser, "u1", 1);
  ContextStack().Initialize("test request");
  try {
    fManager->AssignAccessRights("p", Objects({"o1"}, "doc"), amInherit);
    ADD_FAILURE() << "no error";
  } catch (const EVLDException& e) {
    EXPECT_NE(e.Context.find("AbstractACLManager.TAbstractACLManager.AssignAccessRights(AParentGUID=p, AObjects="),
              std::string::npos)
        << e.Context;
    EXPECT_NE(e.Context.find("TAbstractACLManager.AssignAccessRights(ParentGUID=p)"), std::string::npos) << e.Context;
  }
  ContextStack().Finalize();

  // Failures of checks and listings keep the store's code (no transaction wraps them).
  fConnection->CreateDBRecordset("DROP TABLE ACLData")->Execute();
  try {
    fManager->CheckAccessRights("o1", std::string("u1"), 1);
    ADD_FAILURE() << "no error";
  } catch (const EVLDException& e) {
    EXPECT_EQ(e.UserMessage, "Error retrieve data from database");
    EXPECT_EQ(e.ErrorCode, 301);
  }
  try {
    fManager->RevokeAccess({"o1"});
    ADD_FAILURE() << "no error";
  } catch (const EVLDException& e) {
    EXPECT_EQ(e.UserMessage, "Revoke access failed.Error update data in database");
    EXPECT_EQ(e.ErrorCode, 0);
  }
}

TEST_P(ACLStore, TransactionsAreRefusedWhenMisused) {
  TTransactionGuard transaction(*fConnection);
  try {
    TTransactionGuard again(*fConnection);
    ADD_FAILURE() << "no error";
  } catch (const EVLDException& e) {
    EXPECT_EQ(e.Message, "Transaction already started");
  }
  transaction.Rollback();
  try {
    transaction.Commit();
    ADD_FAILURE() << "no error";
  } catch (const EVLDException& e) {
    EXPECT_EQ(e.Message, "Transaction are not started");
    EXPECT_EQ(e.ErrorCode, 0);
  }
}

// The concurrency test's record of commits: every operation that committed, in commit order.
struct TCommitLog {
  std::mutex Lock;
  std::vector<std::function<void(std::map<std::pair<std::string, std::string>, TRow>&)>> Applied;
};

thread_local std::function<void(std::map<std::pair<std::string, std::string>, TRow>&)> tvPendingChange;

// A store whose commits are recorded in the order the database made them (the commit log's lock
// is held across the commit). Unordered, its writers behave as if each ran in a process of its
// own: they meet in the database, which resolves their deadlocks (MariaDB at once), and the
// manager runs the victims again.
template <class TStore>
class TRecordingStore : public TStore {
 public:
  TRecordingStore(TDatabaseServiceConnection& AConnection, TCommitLog& ALog, bool AOrdered)
      : TStore(AConnection), fLog(ALog), fOrdered(AOrdered) {
    if (!fOrdered) this->MaxConflictRetries = 1000;  // 16 writers on 8 objects collide a lot
  }

 protected:
  void CommitTransaction(TTransactionGuard& ATransaction) override {
    std::lock_guard lock(fLog.Lock);
    TStore::CommitTransaction(ATransaction);
    fLog.Applied.push_back(tvPendingChange);
  }

  std::unique_ptr<TWriterClaim> OrderWriters(const std::vector<const std::string*>& AObjectGUIDs) override {
    return fOrdered ? TStore::OrderWriters(AObjectGUIDs) : nullptr;
  }

 private:
  TCommitLog& fLog;
  bool fOrdered;
};

TEST_P(ACLStore, ConcurrentChangesEqualASerialModelOfTheCommits) {
  using TModel = std::map<std::pair<std::string, std::string>, TRow>;
  const TStrings objects = Numbered("c", 8);
  const TStrings trustees = {"t0", "t1", "t2", "t3"};
  // Every row exists from the start, so that conflicting writers always meet on a row.
  std::vector<TRow> initial;
  for (const auto& o : objects)
    for (const auto& t : trustees) initial.push_back({o, "t", ttUser, t, 0});
  fManager->SetAccessRightsList(ObjectRights(initial));
  TModel model;
  for (const auto& row : initial) model[{row.ObjectGUID, row.TrusteeGUID}] = row;

  const bool orGrant = IsMySQL();
  // The dialect's store, its commits recorded; unordered only on MariaDB (see TRecordingStore).
  auto recordingStore = [&](TDatabaseServiceConnection& AConnection, TCommitLog& ALog) -> std::unique_ptr<TAbstractACLManager> {
    switch (Dialect()) {
      case TSQLDialect::sdMySQL: return std::make_unique<TRecordingStore<TMySQLACLManager>>(AConnection, ALog, false);
      case TSQLDialect::sdFirebird:
        return std::make_unique<TRecordingStore<TFirebirdACLManager>>(AConnection, ALog, true);
      case TSQLDialect::sdSQLServer:
        return std::make_unique<TRecordingStore<TMSSQLACLManager>>(AConnection, ALog, true);
      case TSQLDialect::sdOracle: return std::make_unique<TRecordingStore<TOracleACLManager>>(AConnection, ALog, true);
    }
    return nullptr;
  };
  TCommitLog log;
  std::atomic<int> failures{0};
  std::atomic<int> operations{0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  auto worker = [&](int AThread) {
    std::mt19937 random(AThread);
    auto pick = [&](const TStrings& AFrom, size_t ACount) {
      TStrings chosen = AFrom;
      std::shuffle(chosen.begin(), chosen.end(), random);
      chosen.resize(ACount);
      return chosen;
    };
    while (std::chrono::steady_clock::now() < deadline) {
      auto connection = fConnector->CreateConnection();
      std::unique_ptr<TAbstractACLManager> manager = recordingStore(*connection, log);
      const TStrings chosen = pick(objects, 2 + random() % 4);
      const std::string trustee = trustees[random() % trustees.size()];
      const int32_t bits = int32_t(1 + random() % 15);
      const std::string type = "t" + std::to_string(random() % 3);
      try {
        switch (random() % 5) {
          case 0:
            tvPendingChange = [=](TModel& AModel) {
              for (const auto& o : chosen) {
                TRow& row = AModel[{o, trustee}];
                row = {o, type, ttUser, trustee, orGrant ? (row.AccessRights | bits) : bits};
              }
            };
            manager->GrantAccessTo(chosen, type, ttUser, trustee, bits);
            break;
          case 1:
            tvPendingChange = [=](TModel& AModel) {
              for (const auto& o : chosen) AModel[{o, trustee}].AccessRights &= ~bits;
            };
            manager->RevokeAccessFrom(chosen, ttUser, trustee, bits);
            break;
          case 2:
            tvPendingChange = [=](TModel& AModel) {
              for (auto& [key, row] : AModel)
                if (std::find(chosen.begin(), chosen.end(), key.first) != chosen.end()) row.AccessRights = 0;
            };
            manager->RevokeAccess(chosen);
            break;
          case 3: {
            const TStrings who = pick(trustees, 1 + random() % 2);
            tvPendingChange = [=](TModel& AModel) {
              for (auto& [key, row] : AModel)
                if (std::find(chosen.begin(), chosen.end(), key.first) != chosen.end()) row.AccessRights = 0;
              for (const auto& o : chosen)
                for (const auto& t : who) AModel[{o, t}] = {o, type, ttUser, t, bits};
            };
            _TS_ACLRightList rights;
            for (const auto& t : who) {
              auto& right = rights.AddNew();
              right.TrusteeType = ttUser;
              right.TrusteeGUID = t;
              right.AccessRights = bits;
            }
            manager->SetAccessRights(rights, Objects(chosen, type));
            break;
          }
          default: {
            std::vector<TRow> items;
            for (const auto& o : chosen) items.push_back({o, type, ttUser, trustees[random() % 4], int32_t(random() % 16)});
            tvPendingChange = [=](TModel& AModel) {
              for (auto& [key, row] : AModel)
                if (std::find(chosen.begin(), chosen.end(), key.first) != chosen.end()) row.AccessRights = 0;
              for (const auto& item : items) AModel[{item.ObjectGUID, item.TrusteeGUID}] = item;
            };
            manager->SetAccessRightsList(ObjectRights(items));
            break;
          }
        }
        ++operations;
      } catch (const std::exception& e) {
        ++failures;
        ADD_FAILURE() << "thread " << AThread << ": " << e.what();
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) threads.emplace_back(worker, i);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(operations.load(), 16);
  ASSERT_EQ(log.Applied.size(), size_t(operations.load()));
  for (const auto& apply : log.Applied) apply(model);
  std::vector<TRow> expected;
  for (const auto& [key, row] : model) expected.push_back(row);
  EXPECT_EQ(Table(), Sorted(expected));
}

// A store whose grant, once its rows are written (its objects claimed and their rows locked),
// keeps its transaction open until AResume is ready (a minute at most).
template <class TStore>
class THeldGrantStore : public TStore {
 public:
  THeldGrantStore(TDatabaseServiceConnection& AConnection, std::promise<void>& AWritten,
                  std::shared_future<void> AResume)
      : TStore(AConnection), fWritten(AWritten), fResume(std::move(AResume)) {}

 protected:
  void DoGrantAccessTo(const TStrings& AObjectGUIDs, const std::string& AObjectType, TACLTrusteeType ATrusteeType,
                       const std::string& ATrusteeGUID, int32_t AAccessRights) override {
    TStore::DoGrantAccessTo(AObjectGUIDs, AObjectType, ATrusteeType, ATrusteeGUID, AAccessRights);
    if (!fSignalled.exchange(true)) fWritten.set_value();
    fResume.wait_for(std::chrono::minutes(1));
  }

 private:
  std::promise<void>& fWritten;
  std::shared_future<void> fResume;
  std::atomic<bool> fSignalled{false};
};

// One caller's large list does not stop the writers of other objects: while a grant of 50,000
// objects holds its transaction open, a grant to another object of the same process completes.
TEST_P(ACLStore, AnUnrelatedWriteFinishesWhileALargeGrantIsInProgress) {
  if (!GetParam().Backend) GTEST_SKIP() << "holds a grant open on a live database's store";
  const TStrings large = Numbered("big", 50000);
  std::promise<void> written;
  std::promise<void> resume;
  auto connection = fConnector->CreateConnection();
  std::unique_ptr<TAbstractACLManager> held;
  if (IsMySQL())
    held = std::make_unique<THeldGrantStore<TMySQLACLManager>>(*connection, written, resume.get_future().share());
  else
    held = std::make_unique<THeldGrantStore<TFirebirdACLManager>>(*connection, written, resume.get_future().share());
  std::atomic<bool> largeDone{false};
  std::thread largeGrant([&] {
    try {
      held->GrantAccessTo(large, "big", ttUser, "u1", cRead);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "large grant: " << e.what();
    }
    largeDone = true;
  });
  const bool inProgress = written.get_future().wait_for(std::chrono::minutes(5)) == std::future_status::ready;

  std::atomic<bool> smallDone{false};
  auto small = std::async(std::launch::async, [&] {
    auto other = fConnector->CreateConnection();
    CreateACLManager(*other)->GrantAccessTo({"unrelated"}, "doc", ttUser, "u2", cRead);
    smallDone = true;
  });
  const bool smallFinished = inProgress && small.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  const bool largeFinished = largeDone.load();
  resume.set_value();
  largeGrant.join();
  small.get();

  ASSERT_TRUE(inProgress) << "the large grant did not write its rows";
  EXPECT_TRUE(smallFinished) << "the unrelated grant waited for the large one";
  EXPECT_FALSE(largeFinished);
  EXPECT_EQ(AccessList("unrelated"), (std::vector<TRow>{{"unrelated", "doc", ttUser, "u2", cRead}}));
  auto count = fConnection->CreateDBRecordset("SELECT COUNT(*) AS N FROM ACLData WHERE ObjectType = 'big'");
  count->Open();
  EXPECT_EQ(count->FieldByName("N").AsInteger(), 50000);
}

INSTANTIATE_TEST_SUITE_P(Backends, ACLStore,
                         ::testing::Values(TStoreDatabase{TTestBackend::tbEmbeddedFirebird},
                                           TStoreDatabase{TTestBackend::tbFirebirdServer},
                                           TStoreDatabase{TTestBackend::tbMariaDB}),
                         [](const auto& AInfo) { return StoreDatabaseName(AInfo.param); });

// The dialects without a server here, on the model of their database.
INSTANTIATE_TEST_SUITE_P(Models, ACLStore,
                         ::testing::Values(TStoreDatabase{std::nullopt, TSQLDialect::sdSQLServer},
                                           TStoreDatabase{std::nullopt, TSQLDialect::sdOracle}),
                         [](const auto& AInfo) { return StoreDatabaseName(AInfo.param); });

}  // namespace
