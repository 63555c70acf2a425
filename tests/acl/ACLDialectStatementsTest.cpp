// What the SQL Server and Oracle stores send, statement by statement, on the model database of
// their dialect (ACLModelConnection.h): the texts of their templates, the batching (75 upserts per
// executed batch, 500 objects per list-check query), the dialect's row limiting of a page, the
// transaction calls, and that a caller's text only ever travels as a bound value, never inside
// the statement text. The last test hands every statement text to a real parser of the dialect's
// grammar (tests/acl/sql-syntax).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "acl/ACLModelConnection.h"
#include "acl/MSSQLACLManager.h"
#include "acl/OracleACLManager.h"
#include "acl/RecordLocator.h"
#include "database/SQLParameters.h"
#include "support/TempDirectory.h"

namespace {

TStrings Numbered(const std::string& APrefix, int ACount) {
  TStrings guids;
  for (int i = 0; i < ACount; ++i) guids.push_back(APrefix + std::to_string(i));
  return guids;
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

_TS_ACLRightList Rights(const TStrings& ATrustees) {
  _TS_ACLRightList list;
  for (size_t i = 0; i < ATrustees.size(); ++i) {
    auto& right = list.AddNew();
    right.TrusteeType = ttGroup;
    right.TrusteeGUID = ATrustees[i];
    right.AccessRights = int32_t(i + 1);
  }
  return list;
}

_TS_ACLObjectRightList ObjectRights(const TStrings& AObjects, const std::string& AType, const std::string& ATrustee) {
  _TS_ACLObjectRightList list;
  for (const auto& guid : AObjects) {
    auto& item = list.AddNew();
    item.ACLObject.ObjectGUID = guid;
    item.ACLObject.ObjectType = AType;
    item.ACLRight.TrusteeType = ttOwner;
    item.ACLRight.TrusteeGUID = ATrustee;
    item.ACLRight.AccessRights = cReadWrite;
  }
  return list;
}

size_t Count(const std::string& AText, const std::string& APart) {
  size_t count = 0;
  for (size_t at = AText.find(APart); at != std::string::npos; at = AText.find(APart, at + 1)) ++count;
  return count;
}

// A store of one dialect on a model database of its own.
class ACLDialect : public ::testing::TestWithParam<TSQLDialect> {
 protected:
  ACLDialect() : fDatabase(GetParam()), fConnector(fDatabase), fConnection(fConnector), fStore(NewStore()) {}

  std::unique_ptr<TAbstractACLManager> NewStore() {
    if (SQLServer()) return std::make_unique<TMSSQLACLManager>(fConnection);
    return std::make_unique<TOracleACLManager>(fConnection);
  }
  bool SQLServer() const { return GetParam() == TSQLDialect::sdSQLServer; }

  // The journal from here on.
  void Clear() { fConnection.Journal.clear(); }
  const std::vector<TModelStep>& Steps() const { return fConnection.Journal; }
  std::vector<std::string> Kinds() const {
    std::vector<std::string> kinds;
    for (const auto& step : Steps()) kinds.push_back(step.Kind);
    return kinds;
  }
  // The parameters of a step whose name is "P" and a number.
  static size_t Positional(const TModelStep& AStep) {
    size_t count = 0;
    for (const auto& [name, value] : AStep.Parameters)
      count += name.size() > 1 && name[0] == 'P' && name.find_first_not_of("0123456789", 1) == std::string::npos;
    return count;
  }
  static std::string Value(const TModelStep& AStep, const std::string& AName) {
    for (const auto& [name, value] : AStep.Parameters)
      if (name == AName) return value.AsString();
    return "<unbound>";
  }

  TModelDatabase fDatabase;
  TModelConnector fConnector;
  TModelConnection fConnection;
  std::unique_ptr<TAbstractACLManager> fStore;
};

// The upsert of one row with the parameters P<n> to P<n + 4>, as each dialect's template has it.
std::string Upsert(TSQLDialect ADialect, int AFirst) {
  auto p = [&](int AOffset) { return ":P" + std::to_string(AFirst + AOffset); };
  if (ADialect == TSQLDialect::sdSQLServer)
    return "UPDATE ACLData SET     ObjectType = " + p(0) + ",     TrusteeType = " + p(1) + ",     AccessRights = " +
           p(2) + ",     LastModifiedAt = GetDate() WHERE (ObjectGUID = " + p(3) + ") AND (TrusteeGUID = " + p(4) +
           "); IF @@ROWCOUNT = 0     INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, "
           "AccessRights, LastModifiedAt)         VALUES (" +
           p(3) + ", " + p(0) + ", " + p(1) + ", " + p(4) + ", " + p(2) + ", GetDate());\n\r";
  return "BEGIN     UPDATE ACLData SET         ObjectType = " + p(0) + ",         TrusteeType = " + p(1) +
         ",         AccessRights = " + p(2) + ",         LastModifiedAt = SYSDATE     WHERE (ObjectGUID = " + p(3) +
         ") AND (TrusteeGUID = " + p(4) +
         ");     IF SQL%ROWCOUNT = 0 THEN         INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, "
         "TrusteeGUID, AccessRights, LastModifiedAt)             VALUES (" +
         p(3) + ", " + p(0) + ", " + p(1) + ", " + p(4) + ", " + p(2) + ", SYSDATE);     END IF;END;\n\r";
}

TEST_P(ACLDialect, AGrantOf200ObjectsIsThreeBatchesOfTheUpsertTemplateInOneTransaction) {
  fStore->GrantAccessTo(Numbered("o", 200), "doc", ttUser, "u1", cRead | cCreate);
  ASSERT_EQ(Kinds(), (std::vector<std::string>{"start", "execute", "execute", "execute", "commit"}));
  const size_t sizes[] = {75, 75, 50};
  for (size_t batch = 0; batch < 3; ++batch) {
    const TModelStep& step = Steps()[batch + 1];
    std::string expected;
    for (size_t i = 0; i < sizes[batch]; ++i) expected += Upsert(GetParam(), int(i * 5 + 1));
    if (!SQLServer()) expected = "BEGIN " + expected + " END;";
    EXPECT_EQ(step.SQL, expected) << batch;
    ASSERT_EQ(step.Parameters.size(), sizes[batch] * 5) << batch;
    // Object type, trustee type, rights, object GUID, trustee GUID per row.
    EXPECT_EQ(Value(step, "P1"), "doc");
    EXPECT_EQ(Value(step, "P2"), "1");
    EXPECT_EQ(Value(step, "P3"), "5");
    EXPECT_EQ(Value(step, "P4"), "o" + std::to_string(batch * 75));
    EXPECT_EQ(Value(step, "P5"), "u1");
  }
  // A grant replaces the held bits.
  fStore->GrantAccessTo({"o7"}, "doc", ttUser, "u1", cUpdate);
  TS_ACLEntries entries;
  fStore->GetAccessList("o7", entries);
  ASSERT_EQ(entries.Records.Count(), 1);
  EXPECT_EQ(entries.Records[0]->AccessRights, cUpdate);
}

TEST_P(ACLDialect, SetsZeroTheObjectsInStatementsOf75AndUpsertInBatchesOf75Pairs) {
  fStore->SetAccessRights(Rights({"g1", "g2"}), Objects(Numbered("o", 100), "doc"));
  // Zeroing 75 + 25 objects, then 200 pairs in batches of 75, 75 and 50.
  ASSERT_EQ(Kinds(), (std::vector<std::string>{"start", "execute", "execute", "execute", "execute", "execute",
                                                "commit"}));
  EXPECT_EQ(Positional(Steps()[1]), 75u);
  EXPECT_EQ(Positional(Steps()[2]), 25u);
  EXPECT_TRUE(Steps()[1].SQL.starts_with("UPDATE ACLData SET AccessRights = 0, LastModifiedAt = :LastModifiedAt "
                                         "WHERE ObjectGUID IN (:P1, :P2, "));
  const std::string update = SQLServer() ? "UPDATE ACLData SET     ObjectType" : "UPDATE ACLData SET         ObjectType";
  EXPECT_EQ(Count(Steps()[3].SQL, update), 75u);
  EXPECT_EQ(Count(Steps()[4].SQL, update), 75u);
  EXPECT_EQ(Count(Steps()[5].SQL, update), 50u);
  // Objects outer, rights inner.
  EXPECT_EQ(Value(Steps()[3], "P4"), "o0");
  EXPECT_EQ(Value(Steps()[3], "P5"), "g1");
  EXPECT_EQ(Value(Steps()[3], "P10"), "g2");

  Clear();
  fStore->SetAccessRightsList(ObjectRights(Numbered("o", 76), "doc", "w1"));
  EXPECT_EQ(Kinds(), (std::vector<std::string>{"start", "execute", "execute", "execute", "execute", "commit"}));
  EXPECT_EQ(Count(Steps()[3].SQL, update), 75u);
  EXPECT_EQ(Count(Steps()[4].SQL, update), 1u);
}

TEST_P(ACLDialect, AListCheckOf1200ObjectsIsThreeQueriesOf500ObjectsAtMost) {
  fStore->GrantAccessTo({"o3", "o700"}, "doc", ttUser, "u1", cRead);
  Clear();
  _TS_ACLCheckRightsResultList results;
  EXPECT_FALSE(fStore->CheckAccessRightsList(Numbered("o", 1200), {"u1", "u2"}, cRead, &results));
  ASSERT_EQ(Kinds(), (std::vector<std::string>{"open", "open", "open"}));
  const size_t chunks[] = {500, 500, 200};
  const std::string bitTest = SQLServer() ? ") AND (AccessRights & :AccessRights) > 0"
                                          : ") AND BITAND(AccessRights, :AccessRights) > 0";
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Positional(Steps()[i]), chunks[i] + 2) << i;  // the objects, then the two trustees
    EXPECT_TRUE(Steps()[i].SQL.starts_with("SELECT DISTINCT ObjectGUID FROM ACLData WHERE ObjectGUID IN (:P1, ")) << i;
    EXPECT_TRUE(Steps()[i].SQL.ends_with(bitTest)) << Steps()[i].SQL.substr(Steps()[i].SQL.size() - 80);
    EXPECT_EQ(Value(Steps()[i], "AccessRights"), "1");
  }
  ASSERT_EQ(results.Count(), 1200);
  EXPECT_EQ(results[3]->AccessGranted + results[700]->AccessGranted + results[4]->AccessGranted, 2);
}

// Past the dialect's limits (SQL Server: 2,100 parameters a request; Oracle: 1,000 values an IN
// list) a list is cut at them: a list check sends its trustees in further statements of a chunk,
// which ask only for the objects not granted yet; a single check stops at the statement that
// grants; an Oracle page joins IN lists of 1,000 by OR in its one statement, a SQL Server page
// reads the filter's parts in statements of at most 2,100 parameters.
TEST_P(ACLDialect, ListsPastTheDialectsLimitsAreCutAtThem) {
  fStore->GrantAccessTo({"o3"}, "doc", ttUser, "t0", cRead);
  fStore->GrantAccessTo({"o3", "o4"}, "doc", ttUser, "t2199", cRead);
  const TStrings objects = Numbered("o", 600), trustees = Numbered("t", 2200);
  Clear();
  _TS_ACLCheckRightsResultList results;
  EXPECT_FALSE(fStore->CheckAccessRightsList(objects, trustees, cRead, &results));
  // Per chunk of objects: SQL Server 1,599 trustees, then 601; Oracle 1,000, 1,000, 200.
  const std::vector<size_t> runs = SQLServer() ? std::vector<size_t>{1599, 601} : std::vector<size_t>{1000, 1000, 200};
  ASSERT_EQ(Steps().size(), 2 * runs.size());
  for (size_t i = 0; i < Steps().size(); ++i) {
    const size_t run = i % runs.size();
    // The first chunk's later statements leave out o3, granted by t0 in its first run.
    const size_t chunkObjects = i < runs.size() ? (run == 0 ? 500 : 499) : 100;
    EXPECT_EQ(Positional(Steps()[i]), chunkObjects + runs[run]) << i;
  }
  ASSERT_EQ(results.Count(), 600);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(results[i]->AccessGranted, i == 3 || i == 4 ? 1 : 0) << i;

  Clear();
  EXPECT_TRUE(fStore->CheckAccessRights("o4", trustees, cRead));  // only the last trustee grants
  EXPECT_EQ(Steps().size(), runs.size());
  Clear();
  EXPECT_TRUE(fStore->CheckAccessRights("o3", trustees, cRead));  // the first statement grants
  EXPECT_EQ(Steps().size(), 1u);

  TS_ACLFilter filter;
  filter.ObjectGUIDs = Numbered("o", 2500);
  Clear();
  TS_QueryACLs page;
  fStore->QueryAccessList(filter, 10, "", page);
  EXPECT_EQ(page.Records.Count(), 3);
  if (SQLServer()) {
    ASSERT_EQ(Steps().size(), 2u);
    EXPECT_EQ(Positional(Steps()[0]) + Positional(Steps()[1]), 2500u);
    for (const auto& step : Steps()) EXPECT_LE(Positional(step) + 2, 2100u);
  } else {
    ASSERT_EQ(Steps().size(), 1u);
    EXPECT_EQ(Count(Steps()[0].SQL, "t.ObjectGUID IN ("), 3u);
    EXPECT_EQ(Count(Steps()[0].SQL, ") OR t.ObjectGUID IN ("), 2u);
  }
}

TEST_P(ACLDialect, APageIsLimitedByRowNumbersInKeyOrder) {
  TS_ACLFilter filter;
  filter.ObjectGUIDs = {"o1", "o2"};
  filter.ObjectTypes = {"doc"};
  TS_QueryACLs page;
  fStore->QueryAccessList(filter, 10, "20", page);
  ASSERT_EQ(Kinds(), std::vector<std::string>{"open"});
  const std::string condition = SQLServer() ? "t.AccessRights <> 0" : "t.AccessRights != 0";
  EXPECT_EQ(Steps()[0].SQL,
            "SELECT * FROM (SELECT t.*, ROW_NUMBER() OVER (ORDER BY t.ObjectGUID, t.TrusteeGUID) AS RowNumber FROM "
            "ACLData t WHERE " +
                condition + " AND t.ObjectGUID IN (:P1, :P2) AND t.ObjectType IN (:P3))" +
                (SQLServer() ? " AS Paged" : "") + " WHERE RowNumber BETWEEN :FirstRow AND :LastRow");
  EXPECT_EQ(Value(Steps()[0], "FirstRow"), "21");
  EXPECT_EQ(Value(Steps()[0], "LastRow"), "30");
  EXPECT_EQ(page.RecordLocator, "20");
  EXPECT_EQ(page.Done, 1);

  // The last rows a locator can reach are numbered beyond the 32-bit range without overflow.
  Clear();
  fStore->QueryAccessList(filter, 2147483647, "2147483647", page);
  EXPECT_EQ(Value(Steps()[0], "FirstRow"), "2147483648");
  EXPECT_EQ(Value(Steps()[0], "LastRow"), "4294967294");
}

TEST_P(ACLDialect, ChecksAndRevokesUseTheDialectsBitOperations) {
  fStore->CheckAccessRights("o1", TStrings{"u1", "u2"}, cRead | cUpdate);
  fStore->RevokeAccessFrom({"o1", "o2"}, ttGroup, "g1", 5);
  fStore->RevokeAccessFrom({"o1"}, ttPublic, "ignored", 1);
  ASSERT_EQ(Kinds(), (std::vector<std::string>{"open", "start", "execute", "commit", "start", "execute", "commit"}));
  if (SQLServer()) {
    EXPECT_EQ(Steps()[0].SQL,
              "SELECT TOP(1) AccessRights FROM ACLData WHERE ObjectGUID = :ObjectGUID AND TrusteeGUID IN (:P2, :P3) AND "
              "(AccessRights & :AccessRights) > 0");
    EXPECT_EQ(Steps()[2].SQL,
              "UPDATE ACLData SET AccessRights = AccessRights & ~:AccessRights, LastModifiedAt = :LastModifiedAt WHERE "
              "ObjectGUID IN (:P2, :P3) AND TrusteeType = :TrusteeType AND TrusteeGUID = :TrusteeGUID");
    EXPECT_EQ(Value(Steps()[2], "AccessRights"), "5");
  } else {
    EXPECT_EQ(Steps()[0].SQL,
              "SELECT AccessRights FROM (SELECT           AccessRights,           ROW_NUMBER() OVER (ORDER BY "
              "ObjectGUID, TrusteeGUID) AS RowNumber       FROM ACLData       WHERE ObjectGUID = :ObjectGUID AND "
              "TrusteeGUID IN (:P2, :P3) AND BITAND(AccessRights, :AccessRights) > 0     ) WHERE RowNumber = 1");
    EXPECT_EQ(Steps()[2].SQL,
              "UPDATE ACLData SET AccessRights = BITAND(AccessRights, :AccessRights), LastModifiedAt = SYSDATE WHERE "
              "ObjectGUID IN (:P2, :P3) AND TrusteeType = :TrusteeType AND TrusteeGUID = :TrusteeGUID");
    EXPECT_EQ(Value(Steps()[2], "AccessRights"), "-6");  // the complement of 5
  }
  EXPECT_EQ(Value(Steps()[0], "ObjectGUID"), "o1");
  EXPECT_EQ(Value(Steps()[0], "AccessRights"), "3");
  EXPECT_EQ(Steps()[5].SQL.find("TrusteeGUID ="), std::string::npos);  // the public: every public row
}

// Texts that would change a statement if they were pasted into it (quotes, comments, statement
// ends, parameter markers, T-SQL and PL/SQL variables, ODBC escapes), each one that no statement
// text of the stores holds.
const std::vector<std::string>& HostileTexts() {
  static const std::vector<std::string> texts = {
      "o'1",         "it''s",       "x'); DROP TABLE ACLData; --", "'; DELETE FROM ACLData WHERE '1'='1",
      "a]b[c",       "\"q\"",       ":Hostile1 ?",                 "@@HostileCount",
      "SQL%HostileCount", "END Hostile; END;", "/* c */ -- c", "\\'",   "{fn NOW()}", "N'x'",
  };
  return texts;
}

// Every public operation with the texts in every text argument.
void RunEveryOperation(TAbstractACLManager& AStore, const TStrings& ATexts) {
  const std::string& text = ATexts[0];
  AStore.GrantAccessTo(ATexts, text, ttUser, text, cRead);
  AStore.GrantAccessTo({text}, ATexts.back(), ttGroup, ATexts[1], cReadWrite);
  AStore.CheckAccessRights(text, ATexts, cRead);
  _TS_ACLCheckRightsResultList results;
  AStore.CheckAccessRightsList(ATexts, ATexts, cRead, &results);
  TS_ACLEntries entries;
  AStore.GetAccessList(text, entries);
  TS_ACLFilter filter;
  filter.ObjectGUIDs = ATexts;
  filter.ObjectTypes = ATexts;
  TS_QueryACLs page;
  AStore.QueryAccessList(filter, 0, text, page);
  AStore.SetAccessRights(Rights(ATexts), Objects(ATexts, text));
  AStore.SetAccessRightsList(ObjectRights(ATexts, text, ATexts.back()));
  AStore.AssignAccessRights(ATexts[1], Objects({text}, ATexts.back()), amCopy);
  AStore.RevokeAccessFrom(ATexts, ttGroup, text, cUpdate);
  AStore.RevokeAccess(ATexts);
}

TEST_P(ACLDialect, NoCallerTextEverReachesAStatementText) {
  for (const auto& hostile : HostileTexts()) {
    // Each text leads its list, so that it is the one of every single-text argument.
    TStrings texts = {hostile};
    for (const auto& other : HostileTexts())
      if (other != hostile) texts.push_back(other);
    Clear();
    RunEveryOperation(*fStore, texts);
    ASSERT_GT(Steps().size(), 10u);
    std::set<std::string> bound;
    for (const auto& step : Steps()) {
      if (step.SQL.empty()) continue;
      for (const auto& text : HostileTexts())
        EXPECT_EQ(step.SQL.find(text), std::string::npos) << "'" << text << "' in " << step.SQL.substr(0, 200);
      for (const auto& [name, value] : step.Parameters) bound.insert(value.AsString());
    }
    EXPECT_TRUE(bound.count(hostile)) << hostile;
  }
  // The row holds the texts exactly as given.
  const auto& texts = HostileTexts();
  fStore->GrantAccessTo({texts[2]}, texts[3], ttUser, texts[4], cRead);
  TS_ACLEntries entries;
  fStore->GetAccessList(texts[2], entries);
  ASSERT_EQ(entries.Records.Count(), 1);
  EXPECT_EQ(entries.Records[0]->ObjectType, texts[3]);
  EXPECT_EQ(entries.Records[0]->TrusteeGUID, texts[4]);
}

INSTANTIATE_TEST_SUITE_P(Dialects, ACLDialect, ::testing::Values(TSQLDialect::sdSQLServer, TSQLDialect::sdOracle),
                         [](const auto& AInfo) {
                           return AInfo.param == TSQLDialect::sdSQLServer ? "SQLServer" : "Oracle";
                         });

// ---- syntax, by a real parser

// ASQL as the server receives it: ODBC sends "?" markers, which SQL Server's driver passes on as
// @P1, @P2, ... in order and Oracle takes as bind variables (":name" kept).
std::string ServerText(const std::string& ASQL, TSQLDialect ADialect) {
  if (ADialect == TSQLDialect::sdOracle) return ASQL;
  const TSQLParameterScan scan = ScanSQLParameters(ASQL, ADialect);
  std::string text;
  size_t from = 0;
  for (size_t i = 0; i < scan.Offsets.size(); ++i) {
    text += scan.PositionalSQL.substr(from, scan.Offsets[i] - from) + "@P" + std::to_string(i + 1);
    from = scan.Offsets[i] + 1;
  }
  return text + scan.PositionalSQL.substr(from);
}

TEST(ACLDialectSyntax, EveryStatementParsesWithTheDialectsGrammar) {
  const std::string checker = TESSARIN_SQL_SYNTAX_CHECKER;  // needs its npm packages (install-deps)
  nlohmann::json statements = nlohmann::json::array();
  for (const TSQLDialect dialect : {TSQLDialect::sdSQLServer, TSQLDialect::sdOracle}) {
    TModelDatabase database(dialect);
    TModelConnector connector(database);
    TModelConnection connection(connector);
    std::unique_ptr<TAbstractACLManager> store;
    if (dialect == TSQLDialect::sdSQLServer)
      store = std::make_unique<TMSSQLACLManager>(connection);
    else
      store = std::make_unique<TOracleACLManager>(connection);
    // Every statement shape: the values are bound, so three texts make the same texts as many,
    // and a grant of 76 objects a full batch and one of one upsert.
    RunEveryOperation(*store, {HostileTexts()[0], HostileTexts()[1], HostileTexts()[2]});
    store->GrantAccessTo(Numbered("o", 76), "doc", ttUser, "u1", cRead);
    TS_QueryACLs page;
    TS_ACLFilter filter;
    filter.ObjectTypes = {"doc"};
    store->QueryAccessList(filter, 5, "", page);  // one filter list only
    // Past the dialect's limits: Oracle's IN lists joined by OR, SQL Server's filter in parts.
    TS_ACLFilter large;
    large.ObjectGUIDs = Numbered("o", 2200);
    large.ObjectTypes = {"doc"};
    TS_QueryACLs largePage;
    store->QueryAccessList(large, 5, KeysetLocator("o1", "u1"), largePage);
    std::set<std::string> seen;
    for (const auto& step : connection.Journal)
      if (!step.SQL.empty() && seen.insert(step.SQL).second)
        statements.push_back({{"dialect", dialect == TSQLDialect::sdSQLServer ? "tsql" : "plsql"},
                              {"sql", ServerText(step.SQL, dialect)}});
  }
  ASSERT_GT(statements.size(), 20u);
  TTempDirectory directory;
  const std::string file = directory.File("statements.json");
  std::ofstream(file) << statements.dump();
  const std::string output = directory.File("output.txt");
  const int status = std::system(("node '" + checker + "' '" + file + "' > '" + output + "' 2>&1").c_str());
  std::ifstream in(output);
  const std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << "(the checker's npm packages come from scripts/install-deps.sh)\n" << report;
  EXPECT_NE(report.find(std::to_string(statements.size()) + " statements parsed"), std::string::npos) << report;
}

}  // namespace
