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
//                               [--seconds 3] [--threads 1]
//        identity_session_bench ... --calls N   (profile: N client checks, then N raw posts, on
//                                                 one thread, nothing timed; for callgrind)
#include <curl/curl.h>
#include <netinet/tcp.h>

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
#include "hosts/RawHttpConnection.h"
#include "identity/DevIdentityProcess.h"
#include "identity/vld_ISCache.h"
#include "identity/vld_ISRemoteClient.h"

namespace {

const char* cSession = "{5E55104A-0000-4000-8000-0000000000A1}";

// Runs the body made by AMakeWorker (one per thread) on AThreads threads for ASeconds, after a
// short warm-up; returns calls per second over all threads.
double CallsPerSecond(double ASeconds, int AThreads, const std::function<std::function<void()>()>& AMakeWorker) {
  using Clock = std::chrono::steady_clock;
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
  const auto begin = Clock::now();
  start = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(ASeconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  return calls / std::chrono::duration<double>(Clock::now() - begin).count();
}

// The request the client sends, captured on its way to the transport.
std::string gCapturedRequest, gCapturedAction;
int CapturingPost(const std::string& AUrl, const std::string& ASoapAction, TSoapSSLVersion ASSLVersion,
                  std::string& AContentEncoding, std::string& AStatus, std::string& AReply, const std::string& ARequest) {
  gCapturedRequest = ARequest;
  gCapturedAction = ASoapAction;
  return CurlHttpPost(AUrl, ASoapAction, ASSLVersion, AContentEncoding, AStatus, AReply, ARequest);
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

size_t Collect(char* AData, size_t ASize, size_t ACount, void* AReply) {
  static_cast<std::string*>(AReply)->append(AData, ASize * ACount);
  return ASize * ACount;
}

// The floor: the captured request posted through libcurl on one handle kept with its
// connection, everything but the post itself set up once.
class TLibraryPost {
 public:
  explicit TLibraryPost(const std::string& AUrl) : fCurl(curl_easy_init()) {
    if (fCurl == nullptr) throw std::runtime_error("curl_easy_init failed");
    fHeaders = curl_slist_append(nullptr, "Content-Type: text/xml; charset=utf-8");
    fHeaders = curl_slist_append(fHeaders, ("SOAPAction: " + gCapturedAction).c_str());
    fHeaders = curl_slist_append(fHeaders, "Expect:");
    curl_easy_setopt(fCurl, CURLOPT_URL, AUrl.c_str());
    curl_easy_setopt(fCurl, CURLOPT_HTTPHEADER, fHeaders);
    curl_easy_setopt(fCurl, CURLOPT_POSTFIELDS, gCapturedRequest.data());
    curl_easy_setopt(fCurl, CURLOPT_POSTFIELDSIZE, static_cast<long>(gCapturedRequest.size()));
    curl_easy_setopt(fCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(fCurl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(fCurl, CURLOPT_WRITEDATA, &fReply);
  }
  ~TLibraryPost() {
    curl_slist_free_all(fHeaders);
    curl_easy_cleanup(fCurl);
  }
  TLibraryPost(const TLibraryPost&) = delete;
  TLibraryPost& operator=(const TLibraryPost&) = delete;
  void Run() {
    fReply.clear();
    long code = 0;
    if (curl_easy_perform(fCurl) != CURLE_OK || curl_easy_getinfo(fCurl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
        code != 200)
      throw std::runtime_error("raw post through libcurl failed");
  }

 private:
  CURL* fCurl;
  curl_slist* fHeaders = nullptr;
  std::string fReply;
};

// The same bytes on one socket kept open, the reply read whole.
class TRawPost {
 public:
  explicit TRawPost(int APort)
      : fConnection(static_cast<uint16_t>(APort)),
        fRequest("POST /?cls=soap HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(APort) +
                 "\r\nContent-Type: text/xml; charset=utf-8\r\nSOAPAction: " + gCapturedAction +
                 "\r\nContent-Length: " + std::to_string(gCapturedRequest.size()) + "\r\n\r\n" + gCapturedRequest) {
    const int on = 1;  // as the transport does: no delay for small writes
    setsockopt(fConnection.Socket(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  void Run() {
    if (!fConnection.Send(fRequest)) throw std::runtime_error("raw post: the connection closed");
    const std::optional<TRawResponse> response = fConnection.ReadResponse();
    if (!response || response->Status != 200) throw std::runtime_error("raw post: no good reply");
  }

 private:
  TRawHttpConnection fConnection;
  std::string fRequest;
};

void Check() {
  TISClientPtr client = CreateISClient(nullptr);
  TISUserAccount account;
  client->ValidateRequest(cSession, false, account);
}

void TransportPost(const std::string& AUrl) {
  std::string encoding, statusLine, reply;
  if (CurlHttpPost(AUrl, gCapturedAction, lvSSLv3, encoding, statusLine, reply, gCapturedRequest) != 200)
    throw std::runtime_error("transport post failed: " + statusLine);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program, data;
  double seconds = 3;
  int threads = 1;
  long calls = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--program") == 0) program = argv[i + 1];
    if (std::strcmp(argv[i], "--data") == 0) data = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stod(argv[i + 1]);
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::max(1, std::stoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--calls") == 0) calls = std::stol(argv[i + 1]);
  }
  if (program.empty() || data.empty()) {
    std::fprintf(stderr,
                 "usage: %s --program <tessarin-dev-identity> --data <file> [--seconds N] [--threads N] [--calls N]\n",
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
    HttpPostImpl = &CapturingPost;
    Check();
    HttpPostImpl = &CurlHttpPost;
    const std::string url = service.Url();

    if (calls > 0) {
      TLibraryPost raw(url);
      TRawPost socketPost(service.Port());
      for (long i = 0; i < calls; ++i) Check();
      for (long i = 0; i < calls; ++i) raw.Run();
      for (long i = 0; i < calls; ++i) socketPost.Run();
      std::printf("profile: %ld client checks, then %ld raw posts through libcurl, then %ld on a socket\n", calls,
                  calls, calls);
    } else {
      const double client = CallsPerSecond(seconds, threads, [] { return &Check; });
      const double raw = CallsPerSecond(seconds, threads, [&] {
        auto post = std::make_shared<TLibraryPost>(url);
        return [post] { post->Run(); };
      });
      const double socket = CallsPerSecond(seconds, threads, [&] {
        auto post = std::make_shared<TRawPost>(service.Port());
        return [post] { post->Run(); };
      });
      const double transport = CallsPerSecond(seconds, threads, [&] { return [&] { TransportPost(url); }; });
      const double fresh = CallsPerSecond(seconds, threads, [&] {
        return [&] { PostOnNewConnection(url, gCapturedAction, gCapturedRequest); };
      });

      std::printf("identity session check, development identity service on 127.0.0.1, %zu request bytes, "
                  "%d thread(s), %.0f s each\n",
                  gCapturedRequest.size(), threads, seconds);
      std::printf("%-58s %10.0f /s\n", "client: CreateISClient + ValidateRequest", client);
      std::printf("%-58s %10.0f /s\n", "floor: raw post through libcurl, same bytes, reused conn.", raw);
      std::printf("%-58s %10.0f /s\n", "raw post on a plain socket, same bytes, reused connection", socket);
      std::printf("%-58s %10.0f /s\n", "transport post (CurlHttpPost), reused connection", transport);
      std::printf("%-58s %10.0f /s\n", "transport post, new connection each", fresh);
      std::printf("client/raw(reused): %.2f (goal >= 0.8)   client/socket: %.2f   transport/raw: %.2f   "
                  "reused/new connection: %.2f\n",
                  client / raw, client / socket, transport / raw, transport / fresh);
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
