// Pieces shared by the tests of calls to other services on both hosts: an identity service that
// takes a call and never answers it (or closes the connection without a word), and a check that
// makes the library call the identity service first.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hosts/HostProcess.h"
#include "support/LogFiles.h"

inline const std::string cAnnSession = "{5E55104A-0000-4000-8000-0000000000A1}";

// A service on 127.0.0.1 that reads each request and then either never answers (it notes when
// the client closes the connection) or closes the connection without a word.
class TFaultyService {
 public:
  enum TFault { fkStall, fkCloseAfterRequest };

  explicit TFaultyService(TFault AFault) : fFault(AFault) {
    fListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fListener, 16) != 0)
      throw std::runtime_error("cannot listen");
    socklen_t length = sizeof address;
    getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length);
    fPort = ntohs(address.sin_port);
    fAcceptor = std::thread([this] { AcceptLoop(); });
  }
  ~TFaultyService() {
    fStopping = true;
    shutdown(fListener, SHUT_RDWR);
    close(fListener);
    fAcceptor.join();
    std::lock_guard<std::mutex> lock(fLock);
    for (int connection : fConnections) shutdown(connection, SHUT_RDWR);
    for (std::thread& worker : fWorkers) worker.join();
    for (int connection : fConnections) close(connection);
  }
  TFaultyService(const TFaultyService&) = delete;
  TFaultyService& operator=(const TFaultyService&) = delete;

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(fPort); }
  std::string Url(const std::string& APath) const { return Endpoint() + APath; }
  // Requests read whole; connections the client closed while waiting for the answer.
  int Requests() const { return fRequests; }
  int ClosedByClient() const { return fClosedByClient; }

  // Waits (at most AMilliseconds) until ACount holds at least AExpected.
  static bool WaitFor(const std::atomic<int>& ACount, int AExpected, int AMilliseconds) {
    for (int waited = 0; ACount < AExpected && waited < AMilliseconds; waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ACount >= AExpected;
  }
  bool WaitForRequests(int AExpected, int AMilliseconds) const { return WaitFor(fRequests, AExpected, AMilliseconds); }
  bool WaitForClientCloses(int AExpected, int AMilliseconds) const {
    return WaitFor(fClosedByClient, AExpected, AMilliseconds);
  }

 private:
  void AcceptLoop() {
    while (!fStopping) {
      const int connection = accept(fListener, nullptr, nullptr);
      if (connection < 0) return;
      std::lock_guard<std::mutex> lock(fLock);
      fConnections.push_back(connection);
      fWorkers.emplace_back([this, connection] { Serve(connection); });
    }
  }

  // Reads one request (head and Content-Length body), then fails it.
  void Serve(int AConnection) {
    std::string received;
    char chunk[4096];
    size_t headEnd = std::string::npos;
    size_t wanted = 0;
    while (headEnd == std::string::npos || received.size() < headEnd + 4 + wanted) {
      const ssize_t got = recv(AConnection, chunk, sizeof chunk, 0);
      if (got <= 0) return;
      received.append(chunk, static_cast<size_t>(got));
      if (headEnd == std::string::npos && (headEnd = received.find("\r\n\r\n")) != std::string::npos) {
        std::string head = received.substr(0, headEnd);
        for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const size_t length = head.find("\r\ncontent-length:");
        if (length != std::string::npos) wanted = std::strtoul(head.c_str() + length + 17, nullptr, 10);
      }
    }
    ++fRequests;
    if (fFault == fkCloseAfterRequest) {
      shutdown(AConnection, SHUT_RDWR);
      return;
    }
    // Never answers; the client's end of stream (or a reset) says it gave up.
    while (recv(AConnection, chunk, sizeof chunk, 0) > 0) {
    }
    if (!fStopping) ++fClosedByClient;
  }

  const TFault fFault;
  int fListener = -1;
  uint16_t fPort = 0;
  std::atomic<bool> fStopping{false};
  std::atomic<int> fRequests{0};
  std::atomic<int> fClosedByClient{0};
  std::thread fAcceptor;
  std::mutex fLock;
  std::vector<int> fConnections;
  std::vector<std::thread> fWorkers;
};

// A CheckAccessRights call over JSON: the library asks the identity service about its session first.
inline std::string CheckAccessRightsCall() {
  const std::string body = "{\"SessionID\":\"" + cAnnSession +
                           "\",\"ObjectGUID\":\"{00000000-0000-4000-8000-000000000001}\",\"TrusteeGUID\":\"" +
                           cAnnSession + "\",\"AccessRights\":1}";
  return "POST /tessarin?cls=json&jsonmethod=CheckAccessRights HTTP/1.1\r\nHost: a\r\nContent-Type: "
         "application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}


// The library's daily log under the host's root.
inline std::string LibraryLog(const THostProcess& AServer) {
  return ReadWholeFile(AServer.Root().File("Log/" + TodaysLogFileName()));
}

// Waits (at most a minute) until the library's log holds AText.
inline bool WaitForLibraryLog(const THostProcess& AServer, const std::string& AText) {
  for (int i = 0; i < 600; ++i) {
    if (LibraryLog(AServer).find(AText) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}
