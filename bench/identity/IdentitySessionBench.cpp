// Identity session checks per second through the identity client (CreateISClient +
// ValidateRequest, session cache off as the service runs) next to its floor measured in the same
// run at the same concurrency: a raw HTTP post of the very same request bytes on a reused
// connection through the HTTP client library itself (one libcurl handle per thread, set up once,
// only curl_easy_perform per post; the client posts through the same library). The client/raw
// ratio is the client's own cost (goal: at least 0.8). Also shown: the same bytes on a plain
// socket per thread (write the request, read the reply by its Content-Length: what any HTTP
// library costs on top of the service), through the transport (CurlHttpPost, reused connection)
// and over a new connection per post.
//
// Usage: identity_session_bench --program <tessarin-dev-identity> --data <identities.json>
//                               [--seconds 3] [--threads 1] [--rounds 3]
// Each case runs --seconds in all, split over --rounds rounds that take the cases in turn, so a
// change in the machine's load during the run weighs on every case alike.
//        identity_session_bench ... --calls N   (profile: N client checks, then N raw posts, on
//                                                 one thread, nothing timed; for callgrind)
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hosting/SystemInternet.h"
#include "identity/DevIdentityProcess.h"
#include "identity/vld_ISCache.h"
#include "identity/vld_ISRemoteClient.h"
#include "support/RawIdentityPost.h"

namespace {

const char* const cSession = "{5E55104A-0000-4000-8000-0000000000A1}";

// Processor time (user + system) a process has used so far, in seconds (0 when unreadable).
double ProcessorSeconds(pid_t APid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(APid) + "/stat").c_str(), "r");
  if (file == nullptr) return 0;
  char text[1024] = "";
  const size_t length = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[length] = '\0';
  // Fields 14 and 15 (utime, stime, clock ticks) follow the ")" that ends the command name.
  const char* at = std::strrchr(text, ')');
  unsigned long user = 0, system = 0;
  if (at == nullptr || std::sscanf(at + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2)
    return 0;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Processor time of this process and the identity service together.
pid_t gServicePid = 0;
double BothProcessorSeconds() { return ProcessorSeconds(getpid()) + ProcessorSeconds(gServicePid); }

struct TMeasured {
  double Rate = 0;           // calls per second over all threads
  double ProcessorUs = 0;    // processor time of both processes per call, microseconds
};

// Runs the body made by AMakeWorker (one per thread) on AThreads threads for ASeconds, after a
// short warm-up. The processor time per call does not depend on how much of the machine other
// work takes, as the rate does.
TMeasured Measure(double ASeconds, int AThreads, const std::function<std::function<void()>()>& AMakeWorker) {
  using TClock = std::chrono::steady_clock;
  std::atomic<bool> start{false}, stop{false};
  std::atomic<long> calls{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < AThreads; ++t)
    threads.emplace_back([&] {
      try {
        std::function<void()> body = AMakeWorker();
        for (int i = 0; i < 50; ++i) body();
        ++ready;
        while (!start) std::this_thread::yield();
        long own = 0;
        while (!stop) {
          body();
          ++own;
        }
        calls += own;
      } catch (const std::exception& E) {
        std::fprintf(stderr, "bench: worker failed: %s\n", E.what());
        ++ready;
        stop = true;
      }
    });
  while (ready < AThreads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double processorBefore = BothProcessorSeconds();
  const auto begin = TClock::now();
  start = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(ASeconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(TClock::now() - begin).count();
  const double processor = BothProcessorSeconds() - processorBefore;
  return {calls / elapsed, calls > 0 ? processor * 1e6 / static_cast<double>(calls) : 0};
}

size_t Discard(char*, size_t ASize, size_t ACount, void*) { return ASize * ACount; }

// One post on a connection of its own (a fresh handle: no reuse).
void PostOnNewConnection(const std::string& AUrl, const std::string& AAction, const std::string& ABody) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(headers, ("SOAPAction: " + AAction).c_str());
  curl_easy_setopt(curl, CURLOPT_URL, AUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, ABody.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(ABody.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

void Check() {
  TISClientPtr client = CreateISClient(nullptr);
  TISUserAccount account;
  client->ValidateRequest(cSession, false, account);
}

void TransportPost(const std::string& AUrl, const TCapturedIdentityRequest& ARequest) {
  std::string encoding, statusLine, reply;
  if (CurlHttpPost(AUrl, ARequest.Action, lvSSLv3, encoding, statusLine, reply, ARequest.Body) != 200)
    throw std::runtime_error("transport post failed: " + statusLine);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program, data;
  double seconds = 3;
  int threads = 1, rounds = 3;
  long calls = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--program") == 0) program = argv[i + 1];
    if (std::strcmp(argv[i], "--data") == 0) data = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stod(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::max(1, std::stoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::stoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::stol(argv[i + 1]);
  }
  if (program.empty() || data.empty()) {
    std::fprintf(stderr,
                 "usage: %s --program <tessarin-dev-identity> --data <file> [--seconds N] [--threads N] [--rounds N] [--calls N]\n",
                 argv[0]);
    return 2;
  }

  InitializeInternet();
  InitializeIdentityUnits();
  cSessionCacheEnabled = false;  // as the service runs: every check asks the identity service
  int status = 0;
  try {
    TDevIdentityProcess service(program, data);
    SetIdentityServiceURL(service.Url());
    const TCapturedIdentityRequest request = CaptureSessionCheck(cSession);
    const std::string url = service.Url();

    if (calls > 0) {
      TLibraryPost raw(url, request);
      TSocketPost socketPost(service.Port(), request);
      for (long i = 0; i < calls; ++i) Check();
      for (long i = 0; i < calls; ++i) raw.Run();
      for (long i = 0; i < calls; ++i) socketPost.Run();
      std::printf("profile: %ld client checks, then %ld raw posts through libcurl, then %ld on a socket\n", calls,
                  calls, calls);
    } else {
      using TMaker = std::function<std::function<void()>()>;
      const TMaker cases[] = {
          [] { return &Check; },
          [&] {
            auto post = std::make_shared<TLibraryPost>(url, request);
            return [post] { post->Run(); };
          },
          [&] {
            auto post = std::make_shared<TSocketPost>(service.Port(), request);
            return [post] { post->Run(); };
          },
          [&] { return [&] { TransportPost(url, request); }; },
          [&] { return [&] { PostOnNewConnection(url, request.Action, request.Body); }; },
      };
      gServicePid = service.Pid();
      TMeasured measured[std::size(cases)];
      for (int round = 0; round < rounds; ++round)
        for (size_t c = 0; c < std::size(cases); ++c) {
          const TMeasured one = Measure(seconds / rounds, threads, cases[c]);
          measured[c].Rate += one.Rate / rounds;
          measured[c].ProcessorUs += one.ProcessorUs / rounds;
        }
      const double client = measured[0].Rate, raw = measured[1].Rate, socket = measured[2].Rate,
                   transport = measured[3].Rate, fresh = measured[4].Rate;
      std::printf("identity session check, development identity service on 127.0.0.1, %zu request bytes, "
                  "%d thread(s), %.0f s each in %d rounds\n",
                  request.Body.size(), threads, seconds, rounds);
      const char* names[] = {"client: CreateISClient + ValidateRequest",
                             "floor: raw post through libcurl, same bytes, reused conn.",
                             "raw post on a plain socket, same bytes, reused connection",
                             "transport post (CurlHttpPost), reused connection", "transport post, new connection each"};
      std::printf("%-58s %10s %14s\n", "case", "calls/s", "CPU us/call");
      for (size_t c = 0; c < std::size(cases); ++c)
        std::printf("%-58s %10.0f %14.1f\n", names[c], measured[c].Rate, measured[c].ProcessorUs);
      std::printf("client/raw(reused): %.2f (goal >= 0.8)   client/socket: %.2f   transport/raw: %.2f   "
                  "reused/new connection: %.2f\n",
                  client / raw, client / socket, transport / raw, transport / fresh);
      std::printf("by processor time per call (both processes, less sensitive to other load): client/raw %.2f   "
                  "client/socket %.2f\n",
                  measured[1].ProcessorUs / measured[0].ProcessorUs, measured[2].ProcessorUs / measured[0].ProcessorUs);
    }
    if (service.Stop() != 0) status = 1;
  } catch (const std::exception& E) {
    std::fprintf(stderr, "identity_session_bench: %s\n", E.what());
    status = 1;
  }
  FinalizeIdentityUnits();
  FinalizeInternet();
  return status;
}
