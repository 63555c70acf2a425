// A small blocking HTTP/1.1 server for the development identity service: one thread per
// connection, keep-alive, Content-Length bodies only, bounded header and body sizes and an idle
// time-out. POST bodies go to the handler; GET answers a one-line banner (a readiness probe).
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct THttpReplyText {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

class TDevHttpServer {
 public:
  using THandler = std::function<THttpReplyText(std::string_view ABody)>;

  // Binds and listens on AHost (an IPv4 address) and APort (0 = any free port). Throws
  // std::system_error when that fails.
  TDevHttpServer(const std::string& AHost, int APort, THandler AHandler);
  ~TDevHttpServer();
  TDevHttpServer(const TDevHttpServer&) = delete;
  TDevHttpServer& operator=(const TDevHttpServer&) = delete;

  int Port() const { return fPort; }
  // Serves until Stop; then ends every connection and returns.
  void Run();
  // Safe from any thread (not from a signal handler).
  void Stop();

  static constexpr size_t cMaxHeaderBytes = 64 * 1024;
  static constexpr size_t cMaxBodyBytes = 16 * 1024 * 1024;
  static constexpr int cIdleSeconds = 120;

 private:
  struct TConnection {
    int Socket = -1;
    std::thread Worker;
    std::atomic<bool> Finished{false};
  };
  void Serve(TConnection& AConnection);
  void ReapFinished();

  THandler fHandler;
  int fListener = -1;
  int fPort = 0;
  std::atomic<bool> fStopping{false};
  std::mutex fLock;
  std::list<std::unique_ptr<TConnection>> fConnections;
};

// Splits "HOST:PORT"; false when the text is not of that form or the port is out of range.
bool ParseListenAddress(std::string_view AText, std::string& AHost, int& APort);
