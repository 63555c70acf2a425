// The ACL store benchmark: for each database that runs here (embedded Firebird, the Firebird
// server, MariaDB) it measures the store's operations through the ACL manager next to the same
// work done without the manager, and prints each figure with its ratio. The database floors are
// measured in the same run through each database's own client API (bench/floors: Firebird's ISC
// API, MariaDB's C API; one attachment, statements prepared once), never through our layers.
//
//   single check          the manager's check on an open connection (inside a request's context,
//                         as the service runs it) vs the same lookup through the client API, with
//                         a transaction per lookup (the goal: at most 1.5 times) and all in one
//                         transaction
//   check latency         a check at 10,000 rows vs at 1,000,000 rows (the cost must not grow),
//                         on the same 10,000 objects and on objects spread over the whole table
//   grant 10,000, 70,000  GrantAccessTo of new objects vs the same upserts through the client API
//                         in one transaction, per object and in the dialect's batched form; the
//                         ratio is to the faster of the two (goals: 1.5 and 2 times)
//   list check 10,000     CheckAccessRightsList of 10,000 objects vs the same chunk queries bare
//   walk 1,000,000        QueryAccessList pages of 500 over 1,000,000 rows vs the same page
//                         queries bare; the time of the last pages vs the first ones (flat when
//                         the locator is a keyset position), and what a page at the end costs
//                         an older caller's numeric locator (an offset)
//   unrelated write       one-object grants on another connection while a grant of 50,000
//                         objects runs, vs the same grants with nothing else running
//
// Needs the test databases (scripts/test-databases.sh); settings from $TESSARIN_TEST_DATABASES.
// --backend NAME (repeatable: EmbeddedFirebird, FirebirdServer, MariaDB) runs only those; --quick
// runs only the single check and the grants.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "acl/ACLManagerFactory.h"
#include "acl/ACLTestDatabase.h"
#include "acl/CommonSQLACLManager.h"
#include "acl/RecordLocator.h"
#include "diagnostics/SystemExceptions.h"
#include "floors/DatabaseFloors.h"
#include "support/InterleavedMedians.h"

namespace {

using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point AStart) {
  return std::chrono::duration<double>(TClock::now() - AStart).count();
}

double Mean(const std::vector<double>& AValues) {
  return AValues.empty() ? 0 : std::accumulate(AValues.begin(), AValues.end(), 0.0) / double(AValues.size());
}

double TimeIt(const std::function<void()>& ABody) {
  const auto start = TClock::now();
  ABody();
  return SecondsSince(start);
}

// Calls per second of ABody, run for about ASeconds.
double Rate(double ASeconds, const std::function<void(int)>& ABody) {
  const auto start = TClock::now();
  int calls = 0;
  while (SecondsSince(start) < ASeconds)
    for (int i = 0; i < 50; ++i) ABody(calls++);
  return calls / SecondsSince(start);
}

std::string Numbered(const std::string& APrefix, int64_t AIndex) {
  char text[32];
  std::snprintf(text, sizeof text, "%s%07lld", APrefix.c_str(), static_cast<long long>(AIndex));
  return text;
}

void Row(const char* AName, const char* ALeftLabel, double ALeft, const char* ARightLabel, double ARight,
         const char* AUnit, const char* AGoal = "") {
  std::printf("  %-26s %-8s %12.3f %-3s  %-14s %12.3f %-3s  ratio %6.2f%s\n", AName, ALeftLabel, ALeft, AUnit,
              ARightLabel, ARight, AUnit, ALeft / ARight, AGoal);
}

// The client-API floor of a test database.
std::unique_ptr<TDatabaseFloor> FloorOf(const TACLTestDatabase& ADatabase) {
  switch (ADatabase.Backend) {
    case TTestBackend::tbEmbeddedFirebird: return FirebirdFloor(ADatabase.Name(), "SYSDBA", "");
    case TTestBackend::tbFirebirdServer:
      return FirebirdFloor(ADatabase.Name(), "SYSDBA", TestDatabaseSetting("TESSARIN_FIREBIRD_PASSWORD"));
    case TTestBackend::tbMariaDB:
      return MariaDBFloor(TestDatabaseSetting("TESSARIN_MYSQL_HOST"),
                          unsigned(std::stoul(TestDatabaseSetting("TESSARIN_MYSQL_PORT"))),
                          TestDatabaseSetting("TESSARIN_MYSQL_USER"), TestDatabaseSetting("TESSARIN_MYSQL_PASSWORD"),
                          ADatabase.Name());
  }
  return nullptr;
}

class TStoreBench {
 public:
  TStoreBench(TTestBackend ABackend, double ASeconds, bool AQuick)
      : fSeconds(ASeconds), fQuick(AQuick), fDatabase(ABackend), fConnector(fDatabase.MakeConnector(fPool)),
        fConnection(fConnector->CreateConnection()),
        fManager(CreateACLManager(*fConnection)), fFloor(FloorOf(fDatabase)) {}

  void Run() {
    std::printf("== %s\n", BackendName(fDatabase.Backend).c_str());
    Fill("bo", "doc", 0, 10000);
    SingleCheck();
    const double small = CheckLatency("bo", 10000);
    Grant(10000, "grant 10,000 objects (s)", 3, " (goal <= 1.5)");
    Grant(70000, "grant 70,000 objects (s)", 1, " (goal <= 2)");
    if (fQuick) return;
    ListCheck();
    Fill("wo", "walk", 0, cWalkRows);  // the table now holds over 1,000,000 rows
    const double large = CheckLatency("bo", 10000);
    const double spread = CheckLatency("wo", cWalkRows);
    Row("check latency (same objs)", "10k rows", small, "1M rows", large, "us");
    Row("check latency (any obj)", "10k rows", small, "1M rows", spread, "us");
    std::fflush(stdout);
    Walk();
    UnrelatedWrite();
    std::fflush(stdout);
  }

 private:
  static constexpr int64_t cWalkRows = 1000000;
  static constexpr int32_t cPageSize = 500;
  static constexpr int cEdgePages = 20;  // pages averaged at each end of the walk

  bool IsMySQL() const { return fDatabase.Dialect() == TSQLDialect::sdMySQL; }

  // Rows APrefix<i> for i in [AFrom, ATo), each granted bit 1 to user bu<i mod 1000>; sent as
  // one server-side loop per 100,000 rows.
  void Fill(const std::string& APrefix, const std::string& AType, int64_t AFrom, int64_t ATo) {
    const double seconds = TimeIt([&] {
      for (int64_t from = AFrom; from < ATo; from += 100000) {
        const int64_t to = std::min(ATo, from + 100000);
        std::string sql;
        if (IsMySQL())
          sql = "INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights, LastModifiedAt) "
                "SELECT CONCAT('" + APrefix + "', LPAD(seq, 7, '0')), '" + AType +
                "', 1, CONCAT('bu', seq MOD 1000), 1, NOW() FROM seq_" + std::to_string(from) + "_to_" +
                std::to_string(to - 1);
        else
          sql = "EXECUTE BLOCK AS DECLARE i INTEGER = " + std::to_string(from) + "; BEGIN WHILE (i < " +
                std::to_string(to) + ") DO BEGIN INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, "
                "TrusteeGUID, AccessRights, LastModifiedAt) VALUES ('" + APrefix + "' || LPAD(:i, 7, '0'), '" + AType +
                "', 1, 'bu' || MOD(:i, 1000), 1, CURRENT_TIMESTAMP); i = i + 1; END END";
        fConnection->CreateDBRecordset(sql)->Execute();
      }
    });
    std::printf("  (filled %lld rows in %.1f s)\n", static_cast<long long>(ATo - AFrom), seconds);
  }

  std::string CheckSQL() const {
    return IsMySQL() ? "SELECT AccessRights FROM ACLData WHERE ObjectGUID = :ObjectGUID AND TrusteeGUID IN (:T1, :T2) "
                       "AND (AccessRights & :AccessRights) > 0 LIMIT 1"
                     : "SELECT FIRST 1 AccessRights FROM ACLData WHERE ObjectGUID = :ObjectGUID AND TrusteeGUID IN "
                       "(:T1, :T2) AND BIN_AND(AccessRights, :AccessRights) > 0";
  }

  bool ManagerCheck(int64_t AIndex, const std::string& APrefix = "bo") {
    return fManager->CheckAccessRights(Numbered(APrefix, AIndex),
                                       TStrings{"bu" + std::to_string(AIndex % 1000), std::string(cPublicTrusteeGUID)},
                                       cRead);
  }

  // The manager's check on the open connection next to the same lookups through the client API.
  void SingleCheck() {
    constexpr int cLookups = 2000;
    std::mt19937 random(1);
    std::vector<TFloorLookup> lookups;
    for (int n = 0; n < cLookups; ++n) {
      const int64_t i = random() % 10000;
      lookups.push_back({Numbered("bo", i), {"bu" + std::to_string(i % 1000), std::string(cPublicTrusteeGUID)}});
    }
    const auto medians = InterleavedMedians(5, {
        [&] { return MeanLookupMicroseconds(*fFloor, lookups, false); },
        [&] { return MeanLookupMicroseconds(*fFloor, lookups, true); },
        [&] {
          ContextStack().Initialize("bench request");  // as a request's thread has it
          const auto start = TClock::now();
          for (const auto& lookup : lookups)
            if (!fManager->CheckAccessRights(lookup.ObjectGUID, lookup.TrusteeGUIDs, cRead)) std::abort();
          const double seconds = SecondsSince(start);
          ContextStack().Finalize();
          return seconds * 1e6 / double(lookups.size());
        }});
    Row("single check (us)", "manager", medians[2], "raw, tx each", medians[0], "us", " (goal <= 1.5)");
    Row("", "manager", medians[2], "raw, one tx", medians[1], "us");
    std::printf("  %-26s (raw: %s's client API; a transaction of its own per lookup: %s)\n", "",
                IsMySQL() ? "MariaDB" : "Firebird", fFloor->LookupTransaction().c_str());
  }

  // Mean microseconds of a manager check of a random existing object among the first AObjects
  // of APrefix (the same objects at both table sizes show the table's own cost; objects spread
  // over the whole table add the cost of pages that are not cached).
  double CheckLatency(const std::string& APrefix, int64_t AObjects) {
    std::mt19937 random(2);
    return 1e6 / Rate(fSeconds, [&](int) {
             if (!ManagerCheck(random() % AObjects, APrefix)) std::abort();
           });
  }

  // GrantAccessTo of ACount new objects next to the same upserts through the client API in one
  // transaction (per object, and batched); ARounds rounds, medians.
  void Grant(int ACount, const char* AName, int ARounds, const char* AGoal) {
    int run = 0;
    auto objects = [&](const char* APrefix) {
      TStrings guids;
      for (int i = 0; i < ACount; ++i) guids.push_back(Numbered(APrefix + std::to_string(ACount / 1000) + "r" +
                                                                    std::to_string(run) + "-", i));
      ++run;
      return guids;
    };
    const TFloorGrant grant{"doc", ttUser, "grantee", cReadWrite};
    const auto medians = InterleavedMedians(ARounds, {
        [&] { return fFloor->UpsertPerObjectSeconds(objects("gp"), grant); },
        [&] { return fFloor->UpsertBatchedSeconds(objects("gb"), grant); },
        [&] {
          const TStrings guids = objects("gm");
          return TimeIt([&] { fManager->GrantAccessTo(guids, "doc", ttUser, "grantee", cReadWrite); });
        }});
    const bool batchedFaster = medians[1] < medians[0];
    Row(AName, "manager", medians[2], batchedFaster ? "raw, batched" : "raw, per obj", std::min(medians[0], medians[1]),
        "s", AGoal);
    Row("", "manager", medians[2], batchedFaster ? "raw, per obj" : "raw, batched", std::max(medians[0], medians[1]),
        "s");
  }

  void ListCheck() {
    TStrings objects;
    for (int i = 0; i < 10000; ++i) objects.push_back(Numbered("bo", i));
    const TStrings trustees{"bu1", std::string(cPublicTrusteeGUID)};
    const double manager = TimeIt([&] {
      _TS_ACLCheckRightsResultList results;
      fManager->CheckAccessRightsList(objects, trustees, cRead, &results);
    });
    const double bare = TimeIt([&] {
      size_t granted = 0;
      for (size_t first = 0; first < objects.size(); first += 500) {
        std::string list;
        for (size_t i = first; i < first + 500; ++i) list += (i > first ? ", :O" : ":O") + std::to_string(i - first);
        const std::string test = IsMySQL() ? "(AccessRights & :R) > 0" : "BIN_AND(AccessRights, :R) > 0";
        auto query = fConnection->CreateDBRecordset("SELECT DISTINCT ObjectGUID FROM ACLData WHERE ObjectGUID IN (" +
                                                    list + ") AND TrusteeGUID IN (:T1, :T2) AND " + test);
        query->Prepare();
        for (size_t i = first; i < first + 500; ++i)
          query->ParamByName("O" + std::to_string(i - first)).SetAsString(objects[i]);
        query->ParamByName("T1").SetAsString(trustees[0]);
        query->ParamByName("T2").SetAsString(trustees[1]);
        query->ParamByName("R").SetAsInteger(cRead);
        for (query->Open(); !query->Eof(); query->Next()) ++granted;
      }
      if (granted != 10) std::abort();
    });
    Row("list check 10,000 (s)", "manager", manager, "bare", bare, "s");
  }

  // One QueryAccessList page of the walk's rows after ALocator; the seconds it took.
  double WalkPage(std::string& ALocator, bool& ADone, size_t& AWalked) {
    TS_ACLFilter filter;
    filter.ObjectTypes = {"walk"};
    TS_QueryACLs page;
    const double seconds = TimeIt([&] { fManager->QueryAccessList(filter, cPageSize, ALocator, page); });
    AWalked += size_t(page.Records.Count());
    ALocator = page.RecordLocator;
    ADone = page.Done;
    return seconds;
  }

  void Walk() {
    std::vector<double> pages;  // seconds per page, in walk order
    size_t walked = 0;
    const double manager = TimeIt([&] {
      std::string locator;
      for (bool done = false; !done;) pages.push_back(WalkPage(locator, done, walked));
    });
    if (walked != size_t(cWalkRows)) std::abort();
    walked = 0;
    // The same pages bare: the store's keyset page query, prepared once.
    const double bare = TimeIt([&] {
      auto query = fConnection->CreateDBRecordset(
          IsMySQL() ? "SELECT * FROM ACLData FORCE INDEX (IX_ACLData_ObjectType) WHERE AccessRights != 0 AND "
                      "ObjectType IN (:T) AND ObjectGUID >= :O AND "
                      "(ObjectGUID > :O OR TrusteeGUID > :G) ORDER BY ObjectGUID, TrusteeGUID LIMIT :PageSize"
                    : "SELECT FIRST (:PageSize) * FROM ACLData WHERE AccessRights != 0 AND ObjectType IN (:T) AND "
                      "ObjectGUID >= :O AND (ObjectGUID > :O OR TrusteeGUID > :G) ORDER BY ObjectGUID, TrusteeGUID");
      query->Prepare();
      std::string object, trustee;
      for (;;) {
        query->ParamByName("T").SetAsString("walk");
        query->ParamByName("O").SetAsString(object);
        query->ParamByName("G").SetAsString(trustee);
        query->ParamByName("PageSize").SetAsInteger(cPageSize);
        int rows = 0;
        for (query->Open(); !query->Eof(); query->Next()) {
          TS_ACL entry;
          entry.CopyFromRecordSet(*query);
          object = entry.ObjectGUID;
          trustee = entry.TrusteeGUID;
          ++rows;
        }
        walked += size_t(rows);
        if (rows < cPageSize) break;
      }
    });
    if (walked != size_t(cWalkRows)) std::abort();
    Row("walk 1,000,000 by 500 (s)", "manager", manager, "bare", bare, "s");
    const std::vector<double> first(pages.begin(), pages.begin() + cEdgePages);
    const std::vector<double> last(pages.end() - 1 - cEdgePages, pages.end() - 1);  // the full pages before the end
    Row("page time, walk's ends", "last 20", 1e3 * Mean(last), "first 20", 1e3 * Mean(first), "ms");
    std::vector<double> sorted = pages;
    std::sort(sorted.begin(), sorted.end());
    Row("page time, whole walk", "99th pct", 1e3 * sorted[sorted.size() * 99 / 100], "median",
        1e3 * sorted[sorted.size() / 2], "ms");
    // An older caller's numeric locator: an offset, so its pages cost more the further they are.
    std::vector<double> early, late;
    for (int i = 0; i < 5; ++i) {
      bool done = false;
      size_t rows = 0;
      std::string start = "0", end = std::to_string(cWalkRows - 2 * cPageSize);
      early.push_back(WalkPage(start, done, rows));
      late.push_back(WalkPage(end, done, rows));
    }
    Row("page by offset locator", "at 999,000", 1e3 * Mean(late), "at 0", 1e3 * Mean(early), "ms");
  }

  // One-object grants on a connection of their own, each timed, while AWhile() is true.
  std::vector<double> SoloGrants(TAbstractACLManager& AManager, int& ANext, const std::function<bool()>& AWhile) {
    std::vector<double> times;
    while (AWhile())
      times.push_back(TimeIt([&] { AManager.GrantAccessTo({Numbered("solo", ANext++)}, "doc", ttUser, "bu1", cRead); }));
    return times;
  }

  // The latency of a one-object grant while a grant of 50,000 other objects runs in the same
  // process (on another connection), next to the same grants with nothing else running.
  void UnrelatedWrite() {
    TStrings objects;
    for (int i = 0; i < 50000; ++i) objects.push_back(Numbered("ug", i));
    auto connection = fConnector->CreateConnection();
    auto solo = CreateACLManager(*connection);
    int next = 0;
    const std::vector<double> idle = SoloGrants(*solo, next, [&] { return next < 50; });
    std::atomic<bool> running{true};
    double largeSeconds = 0;
    std::thread large([&] {
      largeSeconds = TimeIt([&] { fManager->GrantAccessTo(objects, "doc", ttUser, "grantee", cRead); });
      running = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<double> during = SoloGrants(*solo, next, [&] { return running.load(); });
    large.join();
    if (!during.empty()) during.pop_back();  // the last one may have started after the large grant ended
    const double worst = during.empty() ? 0 : *std::max_element(during.begin(), during.end());
    std::printf("  unrelated write during a grant of 50,000 (%.2f s): %zu one-object grants done meanwhile\n",
                largeSeconds, during.size());
    Row("unrelated grant (mean)", "during", 1e3 * Mean(during), "idle", 1e3 * Mean(idle), "ms");
    Row("unrelated grant (worst)", "during", 1e3 * worst, "idle", 1e3 * *std::max_element(idle.begin(), idle.end()),
        "ms");
  }

  double fSeconds;
  bool fQuick;
  TACLTestDatabase fDatabase;
  TZConnectionPool fPool;
  std::unique_ptr<TDatabaseServiceConnector> fConnector;
  std::unique_ptr<TDatabaseServiceConnection> fConnection;
  std::unique_ptr<TAbstractACLManager> fManager;
  std::unique_ptr<TDatabaseFloor> fFloor;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2;
  std::vector<std::string> only;
  bool quick = false;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quick") quick = true;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::stod(argv[i + 1]);
    if (std::string(argv[i]) == "--backend") only.push_back(argv[i + 1]);
  }
  std::printf("ACL store benchmark (each figure next to the same work without the manager: through each database's\n"
              "own client API (raw) or as bare SQL on the same connection (bare))\n");
  for (auto backend : {TTestBackend::tbEmbeddedFirebird, TTestBackend::tbFirebirdServer, TTestBackend::tbMariaDB}) {
    const std::string name = BackendName(backend);
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    TStoreBench bench(backend, seconds, quick);
    bench.Run();
  }
  return 0;
}
