// Identity session checks per second through the identity client (CreateISClient +
// ValidateRequest, session cache off as the service runs) next to raw HTTP posts of the very same
// request bytes to the same development identity service: over the transport's reused
// connection, and over a new connection per post. The client/raw ratio is the client's own cost;
// raw-reused against raw-new shows what connection reuse saves.
//
// Usage: identity_session_bench --program <tessarin-dev-identity> --data <identities.json>
//                               [--seconds 3]
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "hosting/SystemInternet.h"
#include "identity/DevIdentityProcess.h"
#include "identity/vld_ISCache.h"
#include "identity/vld_ISRemoteClient.h"

namespace {

const char* const cSession = "{5E55104A-0000-4000-8000-0000000000A1}";

// Runs ABody repeatedly for ASeconds (after a short warm-up); returns calls per second.
double CallsPerSecond(double ASeconds, const std::function<void()>& ABody) {
  using TClock = std::chrono::steady_clock;
  for (int i = 0; i < 50; ++i) ABody();
  const auto start = TClock::now();
  const auto end = start + std::chrono::duration<double>(ASeconds);
  long calls = 0;
  while (TClock::now() < end) {
    ABody();
    ++calls;
  }
  return calls / std::chrono::duration<double>(TClock::now() - start).count();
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

}  // namespace

int main(int argc, char** argv) {
  std::string program, data;
  double seconds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--program") == 0) program = argv[i + 1];
    if (std::strcmp(argv[i], "--data") == 0) data = argv[i + 1];
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::stod(argv[i + 1]);
  }
  if (program.empty() || data.empty()) {
    std::fprintf(stderr, "usage: %s --program <tessarin-dev-identity> --data <file> [--seconds N]\n", argv[0]);
    return 2;
  }

  InitializeInternet();
  InitializeIdentityUnits();
  cSessionCacheEnabled = false;  // as the service runs: every check asks the identity service
  int status = 0;
  {
    TDevIdentityProcess service(program, data);
    SetIdentityServiceURL(service.Url());

    auto check = [] {
      TISClientPtr client = CreateISClient(nullptr);
      TISUserAccount account;
      client->ValidateRequest(cSession, false, account);
    };
    HttpPostImpl = &CapturingPost;
    check();
    HttpPostImpl = &CurlHttpPost;
    const std::string url = service.Url();

    const double client = CallsPerSecond(seconds, check);
    const double raw = CallsPerSecond(seconds, [&] {
      std::string encoding, statusLine, reply;
      if (CurlHttpPost(url, gCapturedAction, lvSSLv3, encoding, statusLine, reply, gCapturedRequest) != 200)
        throw std::runtime_error("raw post failed: " + statusLine);
    });
    const double fresh = CallsPerSecond(seconds, [&] { PostOnNewConnection(url, gCapturedAction, gCapturedRequest); });

    std::printf("identity session check, development identity service on 127.0.0.1, %zu request bytes, %.0f s each\n",
                gCapturedRequest.size(), seconds);
    std::printf("%-44s %10.0f /s\n", "client: CreateISClient + ValidateRequest", client);
    std::printf("%-44s %10.0f /s\n", "raw post, same bytes, reused connection", raw);
    std::printf("%-44s %10.0f /s\n", "raw post, same bytes, new connection each", fresh);
    std::printf("client/raw(reused): %.2f   raw(reused)/raw(new connection): %.2f\n", client / raw, raw / fresh);
    if (service.Stop() != 0) status = 1;
  }
  FinalizeIdentityUnits();
  FinalizeInternet();
  return status;
}
