// tessarind's HTTP/1.1 server (Boost.Beast over Asio): one listening socket, keep-alive
// connections read and written by a few network threads, a pool of worker threads with a bounded
// queue that each run one request handler at a time (and a small lane of their own for connection
// tests), caps on connections in all and per client address, limits on request head, body, body
// memory and time, and a graceful stop. The Beast code lives in the source file only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <stdexcept>

#include "ControlBlockBridge.h"
#include "ServerOptions.h"

// The listening socket cannot be opened; the text says why.
class EServerStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Answers one request; the body's rest comes through its ReadBody. Runs on a worker thread and
// may block; exceptions become 500.
using TRequestHandler = std::function<THostResponse(const THostRequest&)>;

class TStandaloneServer {
 public:
  // Binds and listens at once (throws EServerStartError); serves after Start.
  TStandaloneServer(const TServerOptions& AOptions, TRequestHandler AHandler);
  ~TStandaloneServer();
  TStandaloneServer(const TStandaloneServer&) = delete;
  TStandaloneServer& operator=(const TStandaloneServer&) = delete;

  uint16_t Port() const;
  // Starts accepting and the network threads.
  void Start();
  // The server's figures as metric families (Prometheus text format): connections open, requests
  // in flight and waiting, 503 refusals by kind, the body memory in use and its limit. Any thread.
  void WriteMetrics(std::string& AOut) const;

  // Opens the access log file again by its name (after a rotation); the reason when it could not
  // (the old file stays in use). Nothing without an access log. Any thread.
  std::optional<std::string> ReopenAccessLog();
  // Stops accepting (connections waiting in the backlog are taken in) and closes idle
  // connections after a short grace; a connection inside a request finishes it, answers with
  // "Connection: close" and closes; a request that comes after the stop gets a 503 with
  // "Connection: close". Returns at once; any thread.
  void Stop();
  // After Stop: tells the library that no request it runs is waited for any more, so that it
  // ends their calls to other services and answers them with its error. Returns the number of
  // requests still in the library.
  size_t AbandonRequests();
  // After Stop: waits until every connection has closed. False when the wait ran out with a
  // request still in the library.
  bool WaitUntilDrained(std::chrono::seconds ATimeout);
  // After a drained stop: ends the worker threads and joins them.
  void Join();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};
