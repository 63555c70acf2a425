// The floors of the end-to-end check benchmark (bench/service/run.sh), each measured here in
// the same run as the HTTP figures:
//   prepare   creates the embedded ACLData file, fills it with the benchmark's rows, and measures
//             on it the database floor of a check (16 threads; see MeasureDatabaseFloor), the bare
//             point query through our record set, the list check of 1,000 objects and the grant of
//             10,000 objects as bare SQL and through the ACL store in-process; and the store next
//             to Firebird's own client API (bench/floors): on one thread the check on an open
//             connection against the lookup with a transaction per lookup and in one transaction,
//             and the grant's upserts in one transaction (per object and in blocks of 75);
//   identity  the identity floor: the request bytes of one session check posted raw on a reused
//             connection through the HTTP client library (bench/support/RawIdentityPost.h), next
//             to the same check through the identity client (session cache off, as the service
//             runs), both at 16 threads;
//   http      CheckAccessRightsList of 1,000 objects and GrantAccessToUser of 10,000 objects
//             over JSON through tessarind.
// Every figure is printed as a "RESULT <name> <value> <unit>" line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "acl/ACLManagerFactory.h"
#include "database/DatabaseSchema.h"
#include "database/ConnectorFactory.h"
#include "database/ZDbcPooled.h"
#include "diagnostics/SystemExceptions.h"
#include "floors/DatabaseFloors.h"
#include "support/InterleavedMedians.h"
#include "hosting/SystemInternet.h"
#include "hosts/RawHttpConnection.h"
#include "identity/vld_ISCache.h"
#include "identity/vld_ISRemoteClient.h"
#include "support/RawIdentityPost.h"

namespace {

using TClock = std::chrono::steady_clock;
constexpr int cThreads = 16;
constexpr int cListObjects = 1000;
constexpr int cGrantObjects = 10000;
const std::string cTrustee = "{0F9E8D7C-6B5A-4938-8271-605F4E3D2C01}";  // Ann of the example directory
const std::string cOtherTrustee = "{BE0C4000-0000-4000-8000-000000000001}";

std::string ObjectGUID(int AIndex) {
  char name[32];
  std::snprintf(name, sizeof name, "bench-obj-%06d", AIndex);
  return name;
}

void Result(const std::string& AName, double AValue, const char* AUnit) {
  std::printf("RESULT %s %.3f %s\n", AName.c_str(), AValue, AUnit);
  std::fflush(stdout);
}

double MillisecondsSince(TClock::time_point AStart) {
  return std::chrono::duration<double, std::milli>(TClock::now() - AStart).count();
}

// The median of ARuns timings of ABody, in milliseconds.
double MedianMilliseconds(int ARuns, const std::function<void()>& ABody) {
  std::vector<double> times;
  for (int i = 0; i < ARuns; ++i) {
    const auto start = TClock::now();
    ABody();
    times.push_back(MillisecondsSince(start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Runs AMakeWorker()'s loop body on cThreads threads for ASeconds; reports calls per second and
// the p99 latency under APrefix.
void Throughput(const std::string& APrefix, double ASeconds,
                const std::function<std::function<void(int)>()>& AMakeWorker) {
  std::vector<std::vector<double>> latencies(cThreads);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<long> calls{0};
  const auto start = TClock::now();
  for (int t = 0; t < cThreads; ++t)
    threads.emplace_back([&, t] {
      try {
        std::function<void(int)> body = AMakeWorker();
        std::mt19937 random(t + 1);
        for (int i = 0; i < 20; ++i) body(int(random() % 100000));  // warm-up
        while (!stop) {
          const auto begin = TClock::now();
          body(int(random() % 100000));
          latencies[t].push_back(MillisecondsSince(begin));
          ++calls;
        }
      } catch (const std::exception& E) {
        std::fprintf(stderr, "bench: %s worker failed: %s\n", APrefix.c_str(), E.what());
        stop = true;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(ASeconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const double seconds = MillisecondsSince(start) / 1000;
  std::vector<double> all;
  for (const auto& perThread : latencies) all.insert(all.end(), perThread.begin(), perThread.end());
  std::sort(all.begin(), all.end());
  Result(APrefix + "_rps", calls / seconds, "req/s");
  Result(APrefix + "_p99", all.empty() ? 0 : all[all.size() * 99 / 100], "ms");
}

std::unique_ptr<TDatabaseServiceConnector> Connector(const std::string& APath, TZConnectionPool& APool) {
  TConnectorSettings settings;
  settings.DataSourceType = "Firebird";
  settings.DatabaseFile = APath;
  settings.User = "SYSDBA";
  settings.Pool = &APool;
  return CreateConnector(settings);
}

const char* const cPointQuery =
    "SELECT FIRST 1 AccessRights FROM ACLData WHERE ObjectGUID = :ObjectGUID AND TrusteeGUID = :TrusteeGUID "
    "AND BIN_AND(AccessRights, :AccessRights) <> 0";

// One prepared point query, run for each object in turn (what a check asks of the database).
class TPointQuery {
 public:
  explicit TPointQuery(TDatabaseServiceConnection& AConnection) : fQuery(AConnection.CreateDBRecordset(cPointQuery)) {
    fQuery->Prepare();
  }
  bool Run(const std::string& AObjectGUID) {
    fQuery->ParamByName("ObjectGUID").SetAsString(AObjectGUID);
    fQuery->ParamByName("TrusteeGUID").SetAsString(cTrustee);
    fQuery->ParamByName("AccessRights").SetAsInteger(1);
    fQuery->Open();
    const bool found = !fQuery->Eof();
    fQuery->Close();
    return found;
  }

 private:
  std::unique_ptr<TAnyDBRecordset> fQuery;
};

// The database floor of one check at 16 threads, reported as "db_floor_rps"/"db_floor_p99": the
// lookup a check makes through Firebird's own client API (one attachment per thread, the
// statement prepared once, bench/floors).
void MeasureDatabaseFloor(const std::string& APath, double ASeconds) {
  Throughput("db_floor", ASeconds, [&] {
    auto floor = std::shared_ptr<TDatabaseFloor>(FirebirdFloor(APath, "SYSDBA", ""));
    return [floor](int AIndex) {
      if (!floor->Lookup({ObjectGUID(AIndex), {cTrustee}})) throw std::runtime_error("row missing");
    };
  });
}

int Prepare(const std::string& APath, int ARows, double ASeconds) {
  CreateFirebirdACLDatabase(APath, "SYSDBA", "");
  TZConnectionPool pool;
  auto connector = Connector(APath, pool);
  {
    auto connection = connector->CreateConnection();
    const auto manager = CreateACLManager(*connection);
    const auto start = TClock::now();
    for (int first = 0; first < ARows; first += cGrantObjects) {
      TStrings objects;
      for (int i = first; i < std::min(ARows, first + cGrantObjects); ++i) objects.push_back(ObjectGUID(i));
      manager->GrantAccessTo(objects, "Document", ttUser, cTrustee, cReadWrite);
    }
    std::fprintf(stderr, "bench: %d rows written in %.1f s\n", ARows, MillisecondsSince(start) / 1000);
  }

  Throughput("point_query", ASeconds, [&] {
    auto connection = std::shared_ptr<TDatabaseServiceConnection>(connector->CreateConnection());
    auto query = std::make_shared<TPointQuery>(*connection);
    return [connection, query](int AIndex) {
      if (!query->Run(ObjectGUID(AIndex))) throw std::runtime_error("row missing");
    };
  });

  // What a check's web method asks of the database layer: a connection from the pool, a store on
  // it, and the store's check (its statement prepared anew for every call).
  Throughput("store_check", ASeconds, [&] {
    return [&connector](int AIndex) {
      auto connection = connector->CreateConnection();
      const auto manager = CreateACLManager(*connection);
      if (!manager->CheckAccessRights(ObjectGUID(AIndex), cTrustee, 1)) throw std::runtime_error("not granted");
    };
  });

  auto connection = connector->CreateConnection();
  const auto manager = CreateACLManager(*connection);

  MeasureDatabaseFloor(APath, ASeconds);

  // One thread, per call: what each layer of the check adds (less sensitive to a busy machine).
  constexpr int cCalls = 2000;
  TPointQuery single(*connection);
  Result("single_point_query_us", MedianMilliseconds(3, [&] {
           for (int i = 0; i < cCalls; ++i) single.Run(ObjectGUID(i * 37 % ARows));
         }) * 1000 / cCalls, "us");
  // The store's check on an open connection, inside a request's context as the service runs it,
  // next to the same lookups through the client API.
  const auto floor = FirebirdFloor(APath, "SYSDBA", "");
  std::vector<TFloorLookup> lookups;
  for (int i = 0; i < cCalls; ++i) lookups.push_back({ObjectGUID(i * 37 % ARows), {cTrustee}});
  const auto checks = InterleavedMedians(5, {
      [&] { return MeanLookupMicroseconds(*floor, lookups, false); },
      [&] { return MeanLookupMicroseconds(*floor, lookups, true); },
      [&] {
        ContextStack().Initialize("bench request");
        const auto start = TClock::now();
        for (const auto& lookup : lookups)
          if (!manager->CheckAccessRights(lookup.ObjectGUID, cTrustee, 1)) throw std::runtime_error("not granted");
        ContextStack().Finalize();
        return MillisecondsSince(start) * 1000 / double(lookups.size());
      }});
  Result("raw_lookup_tx_us", checks[0], "us");
  Result("raw_lookup_one_tx_us", checks[1], "us");
  Result("single_store_check_us", checks[2], "us");
  Result("single_connection_store_check_us", MedianMilliseconds(3, [&] {
           for (int i = 0; i < cCalls; ++i) {
             auto perCall = connector->CreateConnection();
             CreateACLManager(*perCall)->CheckAccessRights(ObjectGUID(i * 37 % ARows), cTrustee, 1);
           }
         }) * 1000 / cCalls, "us");

  TStrings listObjects;
  for (int i = 0; i < cListObjects; ++i) listObjects.push_back(ObjectGUID(i * 97 % ARows));
  TPointQuery point(*connection);
  Result("list_check_sql_ms", MedianMilliseconds(5, [&] {
           for (const std::string& object : listObjects) point.Run(object);
         }), "ms");
  Result("list_check_store_ms", MedianMilliseconds(5, [&] {
           _TS_ACLCheckRightsResultList results;
           manager->CheckAccessRightsList(listObjects, {cTrustee}, 1, &results);
         }), "ms");

  // The grant of 10,000 objects to a trustee that holds none of them yet, each run on new rows.
  int run = 0;
  auto grantObjects = [&] {
    TStrings objects;
    for (int i = 0; i < cGrantObjects; ++i) objects.push_back("grant-" + std::to_string(run) + "-" + std::to_string(i));
    ++run;
    return objects;
  };
  Result("grant_sql_ms", MedianMilliseconds(3, [&] {
           const TStrings objects = grantObjects();
           auto transaction = connection->CreateDBTransaction();
           transaction->StartTransaction();
           auto statement = connection->CreateDBRecordset(
               "UPDATE OR INSERT INTO ACLData (ObjectGUID, ObjectType, TrusteeType, TrusteeGUID, AccessRights) "
               "VALUES (:ObjectGUID, 'Document', 1, :TrusteeGUID, 15) MATCHING (ObjectGUID, TrusteeGUID)");
           statement->SetProperty_Transaction(transaction.get());
           statement->Prepare();
           for (const std::string& object : objects) {
             statement->ParamByName("ObjectGUID").SetAsString(object);
             statement->ParamByName("TrusteeGUID").SetAsString(cOtherTrustee);
             statement->Execute();
           }
           transaction->Commit();
         }), "ms");
  const TFloorGrant grant{"Document", ttUser, cOtherTrustee, cReadWrite};
  const auto grants = InterleavedMedians(3, {
      [&] { return floor->UpsertPerObjectSeconds(grantObjects(), grant) * 1000; },
      [&] { return floor->UpsertBatchedSeconds(grantObjects(), grant) * 1000; },
      [&] {
        const TStrings objects = grantObjects();
        const auto start = TClock::now();
        manager->GrantAccessTo(objects, "Document", ttUser, cOtherTrustee, cReadWrite);
        return MillisecondsSince(start);
      }});
  Result("raw_upsert_ms", grants[0], "ms");
  Result("raw_upsert_batched_ms", grants[1], "ms");
  Result("grant_store_ms", grants[2], "ms");
  return 0;
}

// ACalls store checks on one open connection, inside a request's context as the service runs
// them (for a profiler: valgrind --tool=callgrind service_bench check-loop ...).
int CheckLoop(const std::string& APath, int ARows, int ACalls) {
  TZConnectionPool pool;
  auto connector = Connector(APath, pool);
  auto connection = connector->CreateConnection();
  const auto manager = CreateACLManager(*connection);
  ContextStack().Initialize("check loop");
  // Connected and warmed up through the other overload, so that a profile collecting only this
  // overload's calls (--toggle-collect) shows the steady state.
  manager->CheckAccessRights(ObjectGUID(0), TStrings{cTrustee}, 1);
  for (int i = 0; i < ACalls; ++i)
    if (!manager->CheckAccessRights(ObjectGUID(i * 37 % ARows), cTrustee, 1)) throw std::runtime_error("not granted");
  ContextStack().Finalize();
  return 0;
}

int Identity(const std::string& AUrl, const std::string& ASession, double ASeconds) {
  InitializeInternet();
  InitializeIdentityUnits();
  cSessionCacheEnabled = false;  // as the service runs: every check asks the identity service
  SetIdentityServiceURL(AUrl);
  const TCapturedIdentityRequest request = CaptureSessionCheck(ASession);
  Throughput("identity_raw", ASeconds, [&] {
    auto post = std::make_shared<TLibraryPost>(AUrl, request);
    return [post](int) { post->Run(); };
  });
  Throughput("identity", ASeconds, [&] {
    return [ASession](int) {
      TISClientPtr client = CreateISClient(nullptr);
      TISUserAccount account;
      client->ValidateRequest(ASession, false, account);
    };
  });
  FinalizeIdentityUnits();
  FinalizeInternet();
  return 0;
}

std::string PostJson(uint16_t APort, const std::string& AOperation, const std::string& ABody) {
  TRawHttpConnection connection(APort);
  connection.Send("POST /tessarin?cls=json&jsonmethod=" + AOperation +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                  std::to_string(ABody.size()) + "\r\n\r\n" + ABody);
  std::optional<TRawResponse> response = connection.ReadResponse();
  if (!response) throw std::runtime_error("no reply to " + AOperation);
  if (response->Body.find("__jsonerror__") != std::string::npos)
    throw std::runtime_error(AOperation + " failed: " + response->Body);
  return response->Body;
}

std::string JsonArray(const TStrings& AItems) {
  std::string out = "[";
  for (const std::string& item : AItems) out += (out.size() > 1 ? ",\"" : "\"") + item + "\"";
  return out + "]";
}

int Http(uint16_t APort, const std::string& ASession, int ARows) {
  TStrings listObjects;
  for (int i = 0; i < cListObjects; ++i) listObjects.push_back(ObjectGUID(i * 97 % ARows));
  const std::string listBody = "{\"SessionID\":\"" + ASession + "\",\"ObjectGUIDs\":" + JsonArray(listObjects) +
                               ",\"TrusteeGUIDs\":[\"" + cTrustee + "\"],\"AccessRights\":1}";
  Result("list_check_http_ms", MedianMilliseconds(5, [&] { PostJson(APort, "CheckAccessRightsList", listBody); }),
         "ms");
  int run = 0;
  Result("grant_http_ms", MedianMilliseconds(3, [&] {
           TStrings objects;
           for (int i = 0; i < cGrantObjects; ++i)
             objects.push_back("http-" + std::to_string(run) + "-" + std::to_string(i));
           ++run;
           PostJson(APort, "GrantAccessToUser",
                    "{\"SessionID\":\"" + ASession + "\",\"Objects\":" + JsonArray(objects) +
                        ",\"ObjectType\":\"Document\",\"UserGUID\":\"" + cOtherTrustee + "\",\"AccessRights\":15}");
         }), "ms");
  return 0;
}

std::string Option(std::map<std::string, std::string>& AOptions, const std::string& AName) {
  auto found = AOptions.find(AName);
  if (found == AOptions.end()) throw std::runtime_error("missing option " + AName);
  return found->second;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc < 2) throw std::runtime_error("usage: service_bench prepare|identity|http --option value ...");
    const std::string mode = argv[1];
    std::map<std::string, std::string> options;
    for (int i = 2; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    const double seconds = options.count("--seconds") ? std::stod(options["--seconds"]) : 5;
    const int rows = options.count("--rows") ? std::stoi(options["--rows"]) : 100000;
    if (mode == "prepare") return Prepare(Option(options, "--database"), rows, seconds);
    if (mode == "check-loop")
      return CheckLoop(Option(options, "--database"), rows, options.count("--calls") ? std::stoi(options["--calls"]) : 1000);
    if (mode == "identity") return Identity(Option(options, "--url"), Option(options, "--session"), seconds);
    if (mode == "http")
      return Http(static_cast<uint16_t>(std::stoi(Option(options, "--port"))), Option(options, "--session"), rows);
    throw std::runtime_error("unknown mode " + mode);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "service_bench: %s\n", E.what());
    return 1;
  }
}
