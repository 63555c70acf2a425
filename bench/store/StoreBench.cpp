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
//   walk 100,000          QueryAccessList pages of 500 over 100,000 rows vs the same page queries
//
// Needs the test databases (scripts/test-databases.sh); settings from $TESSARIN_TEST_DATABASES.
// --backend NAME (repeatable: EmbeddedFirebird, FirebirdServer, MariaDB) runs only those; --quick
// runs only the single check and the grants.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "acl/ACLManagerFactory.h"
#include "acl/ACLTestDatabase.h"
#include "acl/CommonSQLACLManager.h"
#include "diagnostics/SystemExceptions.h"
#include "floors/DatabaseFloors.h"

namespace {

using TClock = std::chrono::steady_clock;

double SecondsSince(TClock::time_point AStart) {
  return std::chrono::duration<double>(TClock::now() - AStart).count();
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

// The median of each body's result over ARounds rounds, the bodies taking turns within a round
// so that a change of the machine's load touches all of them alike.
std::vector<double> InterleavedMedians(int ARounds, const std::vector<std::function<double()>>& ABodies) {
  std::vector<std::vector<double>> results(ABodies.size());
  for (int round = 0; round < ARounds; ++round)
    for (size_t i = 0; i < ABodies.size(); ++i) results[i].push_back(ABodies[i]());
  std::vector<double> medians;
  for (auto& values : results) {
    std::sort(values.begin(), values.end());
    medians.push_back(values[values.size() / 2]);
  }
  return medians;
}

// The client-API floor of a test database.
std::unique_ptr<TDatabaseFloor> FloorOf(const TACLTestDatabase& ADatabase) {
  switch (ADatabase.Backend) {
    case TTestBackend::EmbeddedFirebird: return FirebirdFloor(ADatabase.Name(), "SYSDBA", "");
    case TTestBackend::FirebirdServer:
      return FirebirdFloor(ADatabase.Name(), "SYSDBA", TestDatabaseSetting("TESSARIN_FIREBIRD_PASSWORD"));
    case TTestBackend::MariaDB:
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
    const double small = CheckLatency(10000);
    Grant(10000, "grant 10,000 objects (s)", 3, " (goal <= 1.5)");
    Grant(70000, "grant 70,000 objects (s)", 1, " (goal <= 2)");
    if (fQuick) return;
    ListCheck();
    Fill("wo", "walk", 0, 100000);
    Walk();
    Fill("bo", "doc", 10000, 1000000 - 110000 + 10000);
    const double large = CheckLatency(10000);
    const double spread = CheckLatency(1000000 - 110000 + 10000);
    Row("check latency (same objs)", "10k rows", small, "1M rows", large, "us");
    Row("check latency (any obj)", "10k rows", small, "1M rows", spread, "us");
    std::fflush(stdout);
  }

 private:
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

  bool ManagerCheck(int64_t AIndex) {
    return fManager->CheckAccessRights(Numbered("bo", AIndex),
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
  // (the same objects at both table sizes show the table's own cost; objects spread over the
  // whole table add the cost of pages that are not cached).
  double CheckLatency(int64_t AObjects) {
    std::mt19937 random(2);
    return 1e6 / Rate(fSeconds, [&](int) {
             if (!ManagerCheck(random() % AObjects)) std::abort();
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

  void Walk() {
    TS_ACLFilter filter;
    filter.ObjectTypes = {"walk"};
    size_t walked = 0;
    const double manager = TimeIt([&] {
      std::string locator;
      for (;;) {
        TS_QueryACLs page;
        fManager->QueryAccessList(filter, 500, locator, page);
        walked += size_t(page.Records.Count());
        locator = page.RecordLocator;
        if (page.Done) break;
      }
    });
    if (walked != 100000) std::abort();
    walked = 0;
    const double bare = TimeIt([&] {
      auto query = fConnection->CreateDBRecordset(
          IsMySQL() ? "SELECT * FROM ACLData WHERE AccessRights != 0 AND ObjectType IN (:T) ORDER BY ObjectGUID, "
                      "TrusteeGUID LIMIT :Offset, :PageSize"
                    : "SELECT FIRST (:PageSize) SKIP (:Offset) * FROM ACLData WHERE AccessRights != 0 AND ObjectType "
                      "IN (:T) ORDER BY ObjectGUID, TrusteeGUID");
      query->Prepare();
      for (int32_t offset = 0;; offset += 500) {
        query->ParamByName("T").SetAsString("walk");
        query->ParamByName("Offset").SetAsInteger(offset);
        query->ParamByName("PageSize").SetAsInteger(500);
        int rows = 0;
        for (query->Open(); !query->Eof(); query->Next()) {
          TS_ACL entry;
          entry.CopyFromRecordSet(*query);
          ++rows;
        }
        walked += size_t(rows);
        if (rows < 500) break;
      }
    });
    if (walked != 100000) std::abort();
    Row("walk 100,000 by 500 (s)", "manager", manager, "bare", bare, "s");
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
  for (auto backend : {TTestBackend::EmbeddedFirebird, TTestBackend::FirebirdServer, TTestBackend::MariaDB}) {
    const std::string name = BackendName(backend);
    if (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()) continue;
    TStoreBench bench(backend, seconds, quick);
    bench.Run();
  }
  return 0;
}
