#include "StandaloneServer.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ServerLog.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

using TRequest = http::request<http::string_body>;
using TResponse = http::response<http::string_body>;

constexpr std::chrono::seconds cLingerTime{2};  // reading what a refused client still sends
constexpr size_t cFirstReadSize = 4096;

class TSession;

// What the listener and every session share: the options, the handler, and the set of open
// connections that a stop closes and waits for.
class TServerState {
 public:
  TServerState(const TServerOptions& AOptions, TRequestHandler AHandler)
      : Options(AOptions), Handler(std::move(AHandler)), Workers(AOptions.Threads) {}

  const TServerOptions Options;
  const TRequestHandler Handler;
  net::thread_pool Workers;  // runs the handler; Options.Threads threads
  uint16_t Port = 0;

  bool Stopping() const { return fStopping.load(std::memory_order_acquire); }
  // Registers a new connection; false once the server stops (the connection is dropped then).
  bool Add(const std::shared_ptr<TSession>& ASession);
  void Remove(TSession* ASession);
  // Marks the server as stopping and tells every open connection.
  void StopAll();
  bool WaitUntilEmpty(std::chrono::seconds ATimeout);

 private:
  std::atomic<bool> fStopping{false};
  std::mutex fLock;
  std::condition_variable fEmpty;
  std::map<TSession*, std::weak_ptr<TSession>> fSessions;
};

std::chrono::seconds Seconds(unsigned AValue) { return std::chrono::seconds(AValue); }

bool IsHttpSyntaxError(const beast::error_code& AError) {
  static const auto& category = make_error_code(http::error::bad_method).category();
  return AError.category() == category && AError != http::error::end_of_stream &&
         AError != http::error::partial_message && AError != http::error::need_more;
}

// A reply the server writes itself (refusals, failures), always closing the connection.
std::unique_ptr<TResponse> PlainReply(http::status AStatus, unsigned AVersion) {
  auto reply = std::make_unique<TResponse>(AStatus, AVersion == 10 ? 10 : 11);
  reply->set(http::field::server, "tessarind");
  reply->set(http::field::content_type, "text/plain");
  reply->body() = std::to_string(static_cast<unsigned>(AStatus)) + " " + std::string(http::obsolete_reason(AStatus)) + "\n";
  reply->prepare_payload();
  return reply;
}

THostResponse FailureReply(std::string_view AText) {
  THostResponse reply;
  reply.StatusCode = 500;
  reply.Headers.emplace_back("Content-Type", "text/plain");
  reply.Body = std::string(AText) + "\n";
  return reply;
}

// One connection: reads requests one after another, hands each to the handler on the thread
// that completed its reading, writes the reply, and keeps the connection while both sides want.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  TSession(tcp::socket&& ASocket, TServerState& AState) : fStream(std::move(ASocket)), fState(AState) {
    beast::error_code error;
    tcp::endpoint remote = fStream.socket().remote_endpoint(error);
    if (!error) fRemoteAddress = remote.address().to_string();
    fStream.socket().set_option(tcp::no_delay(true), error);
  }
  ~TSession() { fState.Remove(this); }

  void Run() {
    net::dispatch(fStream.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // Closes the connection when it waits for a request; otherwise it closes after the reply.
  void Stop() {
    net::post(fStream.get_executor(), [self = shared_from_this()] {
      self->fStopping = true;
      if (self->fIdle) self->Close();
    });
  }

 private:
  bool Stopping() const { return fStopping || fState.Stopping(); }

  void WaitForRequest() {
    if (Stopping()) return Close();
    if (fBuffer.size() > 0) return ReadHeader();  // the client sent the next request already
    fIdle = true;
    fStream.expires_after(Seconds(fState.Options.IdleTimeoutSeconds));
    fStream.async_read_some(fBuffer.prepare(cFirstReadSize),
                            [self = shared_from_this()](beast::error_code AError, size_t ACount) {
                              self->fIdle = false;
                              if (AError) return self->Close();
                              self->fBuffer.commit(ACount);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    fParser.emplace();
    fParser->header_limit(fState.Options.MaxHeaderBytes);
    fParser->body_limit(fState.Options.MaxBodyBytes);
    // One deadline for the whole head, so a client cannot keep it open by trickling bytes.
    fStream.expires_after(Seconds(fState.Options.ReadTimeoutSeconds));
    http::async_read_header(fStream, fBuffer, *fParser, [self = shared_from_this()](beast::error_code AError, size_t) {
      if (AError) return self->OnReadError(AError);
      self->OnHeader();
    });
  }

  void OnHeader() {
    const TRequest& request = fParser->get();
    if (request.has_content_length() && fParser->content_length() &&
        *fParser->content_length() > fState.Options.MaxBodyBytes)
      return Refuse(http::status::payload_too_large, "body larger than --max-body");
    if (!fParser->is_done() && beast::iequals(request[http::field::expect], "100-continue")) {
      static const std::string cContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      fStream.expires_after(Seconds(fState.Options.ReadTimeoutSeconds));
      return net::async_write(fStream, net::buffer(cContinue),
                              [self = shared_from_this()](beast::error_code AError, size_t) {
                                if (AError) return self->Close();
                                self->ReadBody();
                              });
    }
    ReadBody();
  }

  // The body in pieces, each with its own deadline: a client may pause, but not for longer
  // than the read timeout.
  void ReadBody() {
    if (fParser->is_done()) return Handle();
    fStream.expires_after(Seconds(fState.Options.ReadTimeoutSeconds));
    http::async_read_some(fStream, fBuffer, *fParser, [self = shared_from_this()](beast::error_code AError, size_t) {
      if (AError) return self->OnReadError(AError);
      self->ReadBody();
    });
  }

  void OnReadError(const beast::error_code& AError) {
    if (AError == http::error::header_limit)
      return Refuse(http::status::request_header_fields_too_large, "request head larger than --max-header");
    if (AError == http::error::body_limit) return Refuse(http::status::payload_too_large, "body larger than --max-body");
    if (AError == http::error::bad_version)  // anything but HTTP/1.0 and HTTP/1.1
      return Refuse(http::status::http_version_not_supported, "unsupported protocol version");
    if (IsHttpSyntaxError(AError)) return Refuse(http::status::bad_request, "malformed request: " + AError.message());
    Close();  // the client went away or stopped sending
  }

  // The handler runs on a worker thread, so a request that blocks in the library holds a
  // worker, never a network thread; the reply comes back to this connection's strand.
  void Handle() {
    TRequest request = fParser->release();
    fParser.reset();
    const unsigned version = request.version();
    const bool keepAlive = request.keep_alive();
    const bool head = request.method() == http::verb::head;
    auto hostRequest = std::make_shared<THostRequest>(ToHostRequest(std::move(request)));
    net::post(fState.Workers, [self = shared_from_this(), hostRequest, version, keepAlive, head] {
      auto reply = std::make_shared<THostResponse>(self->Answer(*hostRequest));
      net::post(self->fStream.get_executor(), [self, reply, version, keepAlive, head] {
        self->Send(ToBeastResponse(std::move(*reply), version, head), keepAlive && !self->Stopping());
      });
    });
  }

  THostResponse Answer(const THostRequest& ARequest) const {
    try {
      return fState.Handler(ARequest);
    } catch (const std::exception& E) {
      LogError(std::string("request failed: ") + E.what());
    } catch (...) {
      LogError("request failed: unknown exception");
    }
    return FailureReply("The server failed to answer this request.");
  }

  THostRequest ToHostRequest(TRequest&& ARequest) const {
    THostRequest host;
    host.Method = std::string(ARequest.method_string());
    host.Target = std::string(ARequest.target());
    host.Protocol = ARequest.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : ARequest) host.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    host.BodyPresent = ARequest.has_content_length() || ARequest.chunked();
    host.Body = std::move(ARequest.body());
    host.RemoteAddress = fRemoteAddress;
    host.ServerPort = fState.Port;
    return host;
  }

  static std::unique_ptr<TResponse> ToBeastResponse(THostResponse&& AReply, unsigned AVersion, bool AHead) {
    auto response = std::make_unique<TResponse>();
    response->version(AVersion);
    response->result(AReply.StatusCode >= 200 && AReply.StatusCode <= 999 ? AReply.StatusCode : 500);
    if (!AReply.Reason.empty()) response->reason(AReply.Reason);
    for (const auto& [name, value] : AReply.Headers) response->insert(name, value);
    if (response->find(http::field::server) == response->end()) response->set(http::field::server, "tessarind");
    const unsigned status = response->result_int();
    if (status == 204 || status == 304) return response;  // no body, no length
    response->content_length(AReply.Body.size());
    if (!AHead) response->body() = std::move(AReply.Body);
    return response;
  }

  void Refuse(http::status AStatus, const std::string& AReason) {
    LogWarn("refused a request from " + fRemoteAddress + " with " + std::to_string(static_cast<unsigned>(AStatus)) +
            ": " + AReason);
    const unsigned version = fParser && fParser->is_header_done() ? fParser->get().version() : 11;
    fParser.reset();
    Send(PlainReply(AStatus, version), false);
  }

  void Send(std::unique_ptr<TResponse> AResponse, bool AKeepAlive) {
    AResponse->keep_alive(AKeepAlive);
    fResponse = std::move(AResponse);
    fStream.expires_after(Seconds(fState.Options.ReadTimeoutSeconds));
    http::async_write(fStream, *fResponse, [self = shared_from_this(), AKeepAlive](beast::error_code AError, size_t) {
      self->fResponse.reset();
      if (AError) return self->Close();
      if (!AKeepAlive) return self->LingeringClose();
      self->WaitForRequest();
    });
  }

  // Ends sending, then reads and drops what the client still sends for a short while, so that
  // unread request bytes do not make the reply vanish in a connection reset.
  void LingeringClose() {
    beast::error_code error;
    fStream.socket().shutdown(tcp::socket::shutdown_send, error);
    if (error) return Close();
    fStream.expires_after(cLingerTime);
    Discard();
  }

  void Discard() {
    fStream.async_read_some(net::buffer(fDiscard), [self = shared_from_this()](beast::error_code AError, size_t) {
      if (AError) return self->Close();
      self->Discard();
    });
  }

  void Close() {
    beast::error_code error;
    fStream.socket().shutdown(tcp::socket::shutdown_both, error);
    fStream.close();
  }

  beast::tcp_stream fStream;
  TServerState& fState;
  std::string fRemoteAddress;
  beast::flat_buffer fBuffer;
  std::optional<http::request_parser<http::string_body>> fParser;
  std::unique_ptr<TResponse> fResponse;
  std::array<char, 4096> fDiscard{};
  bool fIdle = false;      // waiting for the first byte of a request
  bool fStopping = false;  // the server stops: no further request on this connection
};

bool TServerState::Add(const std::shared_ptr<TSession>& ASession) {
  std::lock_guard lock(fLock);
  if (Stopping()) return false;
  fSessions.emplace(ASession.get(), ASession);
  return true;
}

void TServerState::Remove(TSession* ASession) {
  std::lock_guard lock(fLock);
  if (fSessions.erase(ASession) > 0 && fSessions.empty()) fEmpty.notify_all();
}

void TServerState::StopAll() {
  std::vector<std::shared_ptr<TSession>> open;
  {
    std::lock_guard lock(fLock);
    fStopping.store(true, std::memory_order_release);
    for (auto& [key, session] : fSessions)
      if (auto alive = session.lock()) open.push_back(std::move(alive));
  }
  // Outside the lock: the last reference may go here, and a session removes itself.
  for (auto& session : open) session->Stop();
}

bool TServerState::WaitUntilEmpty(std::chrono::seconds ATimeout) {
  std::unique_lock lock(fLock);
  return fEmpty.wait_for(lock, ATimeout, [this] { return fSessions.empty(); });
}

// The listening socket: accepts connections and starts a session for each.
class TListener : public std::enable_shared_from_this<TListener> {
 public:
  TListener(net::io_context& AContext, TServerState& AState)
      : fContext(AContext), fState(AState), fAcceptor(net::make_strand(AContext)), fRetry(fAcceptor.get_executor()) {
    beast::error_code error;
    const net::ip::address address = net::ip::make_address(AState.Options.Address, error);
    if (error) throw EServerStartError("invalid address \"" + AState.Options.Address + "\": " + error.message());
    const tcp::endpoint endpoint(address, AState.Options.Port);
    auto check = [&](const char* AStep) {
      if (error)
        throw EServerStartError(std::string(AStep) + " " + AState.Options.Address + ":" +
                                std::to_string(AState.Options.Port) + " failed: " + error.message());
    };
    fAcceptor.open(endpoint.protocol(), error);
    check("opening");
    fAcceptor.set_option(net::socket_base::reuse_address(true), error);
    check("configuring");
    fAcceptor.bind(endpoint, error);
    check("binding");
    fAcceptor.listen(net::socket_base::max_listen_connections, error);
    check("listening on");
    fPort = fAcceptor.local_endpoint(error).port();
    check("reading the port of");
  }

  uint16_t Port() const { return fPort; }

  void Run() {
    net::dispatch(fAcceptor.get_executor(), [self = shared_from_this()] { self->Accept(); });
  }

  void Stop() {
    net::post(fAcceptor.get_executor(), [self = shared_from_this()] {
      beast::error_code error;
      self->fAcceptor.close(error);
      self->fRetry.cancel();
    });
  }

 private:
  void Accept() {
    fAcceptor.async_accept(net::make_strand(fContext),
                           [self = shared_from_this()](beast::error_code AError, tcp::socket ASocket) {
                             self->OnAccept(AError, std::move(ASocket));
                           });
  }

  void OnAccept(const beast::error_code& AError, tcp::socket ASocket) {
    if (!fAcceptor.is_open()) return;
    if (AError) {
      // Out of descriptors and the like: try again shortly rather than spin.
      LogWarn("accepting a connection failed: " + AError.message());
      fRetry.expires_after(std::chrono::milliseconds(100));
      fRetry.async_wait([self = shared_from_this()](beast::error_code AWaitError) {
        if (!AWaitError) self->Accept();
      });
      return;
    }
    auto session = std::make_shared<TSession>(std::move(ASocket), fState);
    if (fState.Add(session)) session->Run();
    Accept();
  }

  net::io_context& fContext;
  TServerState& fState;
  tcp::acceptor fAcceptor;
  net::steady_timer fRetry;
  uint16_t fPort = 0;
};

}  // namespace

// Network threads: parsing and writing are short, so a few threads serve many connections;
// more of them than half the cores only contend for the reactor.
unsigned NetworkThreadCount() { return std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u); }

struct TStandaloneServer::TImpl {
  TImpl(const TServerOptions& AOptions, TRequestHandler AHandler)
      : State(AOptions, std::move(AHandler)), Context(static_cast<int>(NetworkThreadCount())) {}

  void RunNetworkThread() {
    for (;;) {
      try {
        Context.run();
        return;
      } catch (const std::exception& E) {
        LogError(std::string("network thread: ") + E.what());
      }
    }
  }

  TServerState State;  // outlives the context: sessions destroyed with it still unregister
  net::io_context Context;
  // Keeps the network threads running while every connection waits for a worker and the
  // listener is closed (during a stop): the replies still have to be written.
  net::executor_work_guard<net::io_context::executor_type> KeepRunning = net::make_work_guard(Context);
  std::shared_ptr<TListener> Listener;
  std::vector<std::thread> NetworkThreads;
};

TStandaloneServer::TStandaloneServer(const TServerOptions& AOptions, TRequestHandler AHandler)
    : fImpl(std::make_unique<TImpl>(AOptions, std::move(AHandler))) {
  fImpl->Listener = std::make_shared<TListener>(fImpl->Context, fImpl->State);
  fImpl->State.Port = fImpl->Listener->Port();
}

TStandaloneServer::~TStandaloneServer() {
  if (!fImpl->NetworkThreads.empty()) Join();
}

uint16_t TStandaloneServer::Port() const { return fImpl->State.Port; }

void TStandaloneServer::Start() {
  fImpl->Listener->Run();
  const unsigned count = NetworkThreadCount();
  for (unsigned i = 0; i < count; ++i) fImpl->NetworkThreads.emplace_back([impl = fImpl.get()] { impl->RunNetworkThread(); });
}

void TStandaloneServer::Stop() {
  fImpl->Listener->Stop();
  fImpl->State.StopAll();
}

bool TStandaloneServer::WaitUntilDrained(std::chrono::seconds ATimeout) { return fImpl->State.WaitUntilEmpty(ATimeout); }

void TStandaloneServer::Join() {
  fImpl->KeepRunning.reset();
  fImpl->Context.stop();
  for (std::thread& thread : fImpl->NetworkThreads)
    if (thread.joinable()) thread.join();
  fImpl->NetworkThreads.clear();
  fImpl->State.Workers.join();  // idle once drained: every request has been answered
}
