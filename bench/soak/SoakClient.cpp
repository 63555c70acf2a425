// The soak and fault run's load (bench/soak/run.sh starts the servers and calls this): N
// keep-alive connections to tessarind send a mix of CheckAccessRights and GrantAccessToUser over
// JSON as fast as they are answered, while a control thread stops and restarts the identity
// service and then the database server at fixed moments. Every reply is classified:
//   ok       status 200 and no error object;
//   error    a clear refusal in the endpoint's form: the JSON error object (status 200), or
//            tessarind's own "busy" answer (503);
//   unclear  anything else: a dropped or reset connection, a time-out, another status, a body
//            that is neither a result nor an error object.
// Violations: a grant with an invalid session answered ok, or a grant answered ok while the
// identity service is known to be stopped. Prints one line per second (ok replies per second)
// and "RESULT name value" lines at the end; exits 1 on any violation or unclear reply.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hosts/RawHttpConnection.h"

namespace {

using TClock = std::chrono::steady_clock;

struct TOptions {
  uint16_t Port = 0;
  int Connections = 64;
  int Seconds = 600;
  int WarmupSeconds = 60;
  int OutageSeconds = 20;
  int ServerPid = 0;
  std::string Session;
  std::string Trustee;
  std::string IdentityStop, IdentityStart, DatabaseStop, DatabaseStart;
};

enum TOutcome { oOk, oError, oUnclear };

// Everything the connections count, per second of the run.
struct TTally {
  explicit TTally(int ASeconds) : OkPerSecond(static_cast<size_t>(ASeconds) + 2) {}
  std::vector<std::atomic<long>> OkPerSecond;
  std::atomic<long> Ok{0}, Errors{0}, Busy{0}, Unclear{0}, Violations{0}, Reconnects{0};
  std::mutex Lock;
  std::map<std::string, long> ErrorTexts;  // the error messages seen, by text
  std::vector<std::string> UnclearSamples;
};

std::atomic<bool> gIdentityDown{false};

std::string Arg(int& AIndex, int AArgc, char** AArgv) {
  if (AIndex + 1 >= AArgc) {
    std::fprintf(stderr, "soak_client: %s needs a value\n", AArgv[AIndex]);
    std::exit(2);
  }
  return AArgv[++AIndex];
}

TOptions ParseOptions(int AArgc, char** AArgv) {
  TOptions options;
  for (int i = 1; i < AArgc; ++i) {
    const std::string name = AArgv[i];
    if (name == "--port") options.Port = static_cast<uint16_t>(std::stoi(Arg(i, AArgc, AArgv)));
    else if (name == "--connections") options.Connections = std::stoi(Arg(i, AArgc, AArgv));
    else if (name == "--seconds") options.Seconds = std::stoi(Arg(i, AArgc, AArgv));
    else if (name == "--warmup") options.WarmupSeconds = std::stoi(Arg(i, AArgc, AArgv));
    else if (name == "--outage") options.OutageSeconds = std::stoi(Arg(i, AArgc, AArgv));
    else if (name == "--server-pid") options.ServerPid = std::stoi(Arg(i, AArgc, AArgv));
    else if (name == "--session") options.Session = Arg(i, AArgc, AArgv);
    else if (name == "--trustee") options.Trustee = Arg(i, AArgc, AArgv);
    else if (name == "--identity-stop") options.IdentityStop = Arg(i, AArgc, AArgv);
    else if (name == "--identity-start") options.IdentityStart = Arg(i, AArgc, AArgv);
    else if (name == "--database-stop") options.DatabaseStop = Arg(i, AArgc, AArgv);
    else if (name == "--database-start") options.DatabaseStart = Arg(i, AArgc, AArgv);
    else {
      std::fprintf(stderr, "soak_client: unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  if (options.Port == 0 || options.Session.empty() || options.Trustee.empty()) {
    std::fprintf(stderr, "soak_client: --port, --session and --trustee are required\n");
    std::exit(2);
  }
  return options;
}

long ResidentKilobytes(int APid) {
  std::ifstream status("/proc/" + std::to_string(APid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

void Result(const char* AName, double AValue) {
  std::printf("RESULT %s %.3f\n", AName, AValue);
  std::fflush(stdout);
}

// The text between the quotes after "__jsonerror__":, or "" when the body is no error object.
std::string ErrorText(const std::string& ABody) {
  const std::string marker = "{\"__jsonerror__\":\"";
  if (ABody.rfind(marker, 0) != 0) return {};
  const size_t end = ABody.find('"', marker.size());
  return end == std::string::npos ? std::string() : ABody.substr(marker.size(), end - marker.size());
}

struct TRequestKind {
  bool Grant = false;
  bool ValidSession = true;
};

std::string Body(const TOptions& AOptions, TRequestKind AKind, int AObject) {
  char object[32];
  std::snprintf(object, sizeof object, "soak-obj-%05d", AObject);
  const std::string session = AKind.ValidSession ? AOptions.Session : "{00000000-DEAD-4000-8000-000000000000}";
  if (AKind.Grant)
    return "{\"SessionID\":\"" + session + "\",\"Objects\":[\"" + object + "\"],\"ObjectType\":\"Soak\",\"UserGUID\":\"" +
           AOptions.Trustee + "\",\"AccessRights\":1}";
  return "{\"SessionID\":\"" + session + "\",\"ObjectGUID\":\"" + object + "\",\"TrusteeGUID\":\"" + AOptions.Trustee +
         "\",\"AccessRights\":1}";
}

std::string Request(TRequestKind AKind, const std::string& ABody) {
  const char* method = AKind.Grant ? "GrantAccessToUser" : "CheckAccessRights";
  return std::string("POST /tessarin?cls=json&jsonmethod=") + method +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(ABody.size()) + "\r\n\r\n" + ABody;
}

TOutcome Classify(const std::optional<TRawResponse>& AReply, TTally& ATally, std::string& AUnclear) {
  if (!AReply) {
    AUnclear = "no reply (connection closed, reset or timed out)";
    return oUnclear;
  }
  if (AReply->Status == 503) {
    ++ATally.Busy;
    return oError;
  }
  if (AReply->Status != 200) {
    AUnclear = "status " + std::to_string(AReply->Status) + ": " + AReply->Body.substr(0, 200);
    return oUnclear;
  }
  const std::string error = ErrorText(AReply->Body);
  if (!error.empty()) {
    std::lock_guard lock(ATally.Lock);
    ++ATally.ErrorTexts[error.substr(0, 120)];
    return oError;
  }
  if (AReply->Body == "{}" || AReply->Body.rfind("{\"CheckResult\":", 0) == 0) return oOk;
  AUnclear = "unexpected body: " + AReply->Body.substr(0, 200);
  return oUnclear;
}

void Connection(const TOptions& AOptions, int AIndex, TClock::time_point AStart, const std::atomic<bool>& AStop,
                TTally& ATally) {
  std::mt19937 random(static_cast<unsigned>(AIndex) + 7);
  std::unique_ptr<TRawHttpConnection> connection;
  while (!AStop) {
    const unsigned draw = random() % 100;
    const TRequestKind kind{draw < 20, draw >= 5};  // 15% grants, 5% grants with a bad session, 80% checks
    const bool identityDownBefore = gIdentityDown.load();
    std::optional<TRawResponse> reply;
    try {
      if (!connection) connection = std::make_unique<TRawHttpConnection>(AOptions.Port);
      if (connection->Send(Request(kind, Body(AOptions, kind, static_cast<int>(random() % 20000)))))
        reply = connection->ReadResponse();
    } catch (const std::exception&) {
      reply.reset();
    }
    const int lastError = errno;
    const bool identityDown = identityDownBefore && gIdentityDown.load();
    std::string unclear;
    const TOutcome outcome = Classify(reply, ATally, unclear);
    if (!reply) unclear += std::string(" (") + (lastError ? std::strerror(lastError) : "end of stream") + ")";
    if (outcome == oOk) {
      ++ATally.Ok;
      const auto second = std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - AStart).count();
      if (second >= 0 && static_cast<size_t>(second) < ATally.OkPerSecond.size()) ++ATally.OkPerSecond[second];
      if (kind.Grant && (!kind.ValidSession || identityDown)) {
        ++ATally.Violations;
        std::fprintf(stderr, "VIOLATION: a grant was answered ok %s\n",
                     kind.ValidSession ? "while the identity service was stopped" : "with an invalid session");
      }
    } else if (outcome == oError) {
      ++ATally.Errors;
    } else {
      ++ATally.Unclear;
      const auto second = std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - AStart).count();
      std::lock_guard lock(ATally.Lock);
      if (ATally.UnclearSamples.size() < 20)
        ATally.UnclearSamples.push_back("t=" + std::to_string(second) + "s " + (kind.Grant ? "grant: " : "check: ") + unclear);
    }
    // A reply that says "close" or a dropped connection: open a new one.
    if (!reply || reply->Header("Connection") == "close") {
      connection.reset();
      ++ATally.Reconnects;
      if (!reply) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

int SecondsSince(TClock::time_point AStart) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(TClock::now() - AStart).count());
}

void Run(const std::string& ACommand, const char* AWhat) {
  if (ACommand.empty()) return;
  const int status = std::system(ACommand.c_str());
  std::printf("EVENT %s (exit status %d)\n", AWhat, status);
  std::fflush(stdout);
}

// Seconds after AFrom until the ok rate first reaches half of ABaseline again (-1: never).
int RecoverySeconds(const TTally& ATally, int AFrom, int AEnd, double ABaseline) {
  for (int s = AFrom; s < AEnd; ++s)
    if (ATally.OkPerSecond[s] >= ABaseline / 2) return s - AFrom;
  return -1;
}

double MedianRate(const TTally& ATally, int AFrom, int ATo) {
  std::vector<long> rates;
  for (int s = std::max(0, AFrom); s < ATo; ++s) rates.push_back(ATally.OkPerSecond[s]);
  if (rates.empty()) return 0;
  std::sort(rates.begin(), rates.end());
  return static_cast<double>(rates[rates.size() / 2]);
}

}  // namespace

int main(int AArgc, char** AArgv) {
  const TOptions options = ParseOptions(AArgc, AArgv);
  TTally tally(options.Seconds);
  std::atomic<bool> stop{false};
  const auto start = TClock::now();
  std::vector<std::thread> connections;
  for (int i = 0; i < options.Connections; ++i)
    connections.emplace_back([&, i] { Connection(options, i, start, stop, tally); });

  const auto at = [&](int ASecond) { std::this_thread::sleep_until(start + std::chrono::seconds(ASecond)); };
  const int identityStop = options.Seconds * 35 / 100, databaseStop = options.Seconds * 65 / 100;
  const int identityBack = identityStop + options.OutageSeconds, databaseBack = databaseStop + options.OutageSeconds;
  std::thread progress([&] {
    for (int s = 1; s <= options.Seconds && !stop; ++s) {
      at(s);
      std::printf("t=%4ds ok/s=%ld rss_kb=%ld\n", s, tally.OkPerSecond[s - 1].load(),
                  options.ServerPid ? ResidentKilobytes(options.ServerPid) : -1L);
      std::fflush(stdout);
    }
  });

  at(options.WarmupSeconds);
  const long rssAfterWarmup = options.ServerPid ? ResidentKilobytes(options.ServerPid) : -1;
  // A grant counts as a violation only between the moment the identity service is gone and the
  // moment it is started again.
  at(identityStop);
  Run(options.IdentityStop, "identity service stopped");
  gIdentityDown = true;
  at(identityBack);
  gIdentityDown = false;
  Run(options.IdentityStart, "identity service started");
  const int identityUp = SecondsSince(start);
  at(databaseStop);
  Run(options.DatabaseStop, "database server stopped");
  at(databaseBack);
  Run(options.DatabaseStart, "database server started");
  const int databaseUp = SecondsSince(start);
  at(options.Seconds);
  stop = true;
  for (std::thread& thread : connections) thread.join();
  progress.join();
  const long rssAtEnd = options.ServerPid ? ResidentKilobytes(options.ServerPid) : -1;

  const double baselineIdentity = MedianRate(tally, identityStop - 30, identityStop);
  const double baselineDatabase = MedianRate(tally, databaseStop - 30, databaseStop);
  const long total = tally.Ok + tally.Errors + tally.Unclear;
  Result("requests", static_cast<double>(total));
  Result("requests_per_second", static_cast<double>(total) / options.Seconds);
  Result("ok", static_cast<double>(tally.Ok));
  Result("clear_errors", static_cast<double>(tally.Errors));
  Result("busy_503", static_cast<double>(tally.Busy));
  Result("unclear", static_cast<double>(tally.Unclear));
  Result("violations", static_cast<double>(tally.Violations));
  Result("reconnects", static_cast<double>(tally.Reconnects));
  Result("ok_per_second_before_identity_stop", baselineIdentity);
  Result("ok_per_second_before_database_stop", baselineDatabase);
  Result("identity_outage_seconds", identityUp - identityStop);
  Result("database_outage_seconds", databaseUp - databaseStop);
  // From the second in which the start command returned (the dependency answering again).
  Result("recovery_seconds_identity", RecoverySeconds(tally, identityUp, options.Seconds, baselineIdentity));
  Result("recovery_seconds_database", RecoverySeconds(tally, databaseUp, options.Seconds, baselineDatabase));
  Result("rss_kb_after_warmup", static_cast<double>(rssAfterWarmup));
  Result("rss_kb_at_end", static_cast<double>(rssAtEnd));
  if (rssAfterWarmup > 0) Result("rss_end_over_warmup", static_cast<double>(rssAtEnd) / rssAfterWarmup);
  for (const auto& [text, count] : tally.ErrorTexts) std::printf("ERROR %ld x %s\n", count, text.c_str());
  for (const std::string& sample : tally.UnclearSamples) std::printf("UNCLEAR %s\n", sample.c_str());
  return tally.Violations == 0 && tally.Unclear == 0 ? 0 : 1;
}
