#include "StandaloneServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "AccessLog.h"
#include "Admission.h"
#include "ServerLog.h"
#include "WorkerLane.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using TClock = std::chrono::steady_clock;

namespace {

using TParser = http::request_parser<http::buffer_body>;
using TResponse = http::response<http::string_body>;

constexpr std::chrono::seconds cLingerTime{2};  // reading what a refused client still sends
constexpr std::chrono::seconds cPullGrace{5};   // a worker's wait for a body read beyond its deadline
constexpr size_t cFirstReadSize = 4096;
constexpr size_t cPieceBytes = 65536;           // one read of body bytes for the library; one discard
constexpr size_t cFirstChunkedRoom = 16384;
constexpr unsigned cTestLaneThreads = 2;
constexpr unsigned cTestLaneQueue = 64;
constexpr const char* cRetryAfterSeconds = "5";
// After a stop, how long an idle kept-alive connection stays open for a request that may be on
// its way already: one that comes is refused with a 503, so no caller's request meets a bare close.
constexpr std::chrono::milliseconds cStopGrace{1000};
constexpr int cBacklogAtStop = 1024;  // the most waiting connections a stop takes in to refuse

constexpr std::string_view cBusyWorkersText = "The server is busy: every worker is taken. Try again shortly.\n";
constexpr std::string_view cBusyMemoryText =
    "The server is busy: too many large request bodies are in flight. Try again shortly.\n";
constexpr std::string_view cBusyConnectionsText = "The server is busy: too many connections. Try again shortly.\n";
constexpr std::string_view cStoppingText =
    "The server is shutting down: this request was not served. Try again shortly.\n";

class TSession;

// What the listener and every session share: the options, the handler, the worker lanes, the
// admission limits, and the set of open connections that a stop closes and waits for.
class TServerState {
 public:
  TServerState(const TServerOptions& AOptions, TRequestHandler AHandler)
      : Options(AOptions),
        Handler(std::move(AHandler)),
        Workers(AOptions.Threads, AOptions.QueueLength),
        TestLane(cTestLaneThreads, cTestLaneQueue),
        Connections(AOptions.MaxConnections, AOptions.MaxConnectionsPerAddress),
        BodyMemory(AOptions.BodyMemoryBytes),
        AccessLog(AOptions.AccessLog.empty() ? nullptr : std::make_unique<TAccessLog>(AOptions.AccessLog)) {}

  const TServerOptions Options;
  const TRequestHandler Handler;
  TWorkerLane Workers;   // runs the handler
  // Connection tests ("cls=test") and the metrics ("cls=metrics") on threads of their own: the
  // library answers them at once, so they answer even while every worker waits on a hung
  // dependency.
  TWorkerLane TestLane;
  TConnectionLimits Connections;
  TByteBudget BodyMemory;  // bodies larger than the preload, from their head to the reply
  const std::unique_ptr<TAccessLog> AccessLog;  // null: none (--access-log not given)
  TThrottledWarning ConnectionCapWarning{"connection limit reached; closing new connections at once"};
  TThrottledWarning DescriptorWarning{"out of file descriptors; closing new connections at once"};
  TThrottledWarning AcceptWarning{"accepting a connection failed"};
  TThrottledWarning BusyWarning{"every worker is busy and the queue is full; answering 503"};
  TThrottledWarning BodyMemoryWarning{"the body memory budget (--body-memory) is spent; answering 503"};
  uint16_t Port = 0;
  // 503 refusals by kind, for the metrics (TStandaloneServer::WriteMetrics).
  enum TRefusal { rfWorkers = 0, rfBodyMemory = 1, rfConnections = 2, rfDescriptors = 3 };
  std::array<std::atomic<uint64_t>, 4> Refusals{};
  void NoteRefusal(TRefusal AKind) { Refusals[AKind].fetch_add(1, std::memory_order_relaxed); }

  bool Stopping() const { return fStopping.load(std::memory_order_acquire); }
  // Once set, no request in the library is waited for any more: the library ends its calls to
  // other services (THostRequest::CallerWaiting answers false).
  std::atomic<bool> RequestsAbandoned{false};
  // Registers a new connection; one accepted while the server stops answers a request with a
  // 503 (TSession::WaitForRequest), and a stop waits for it like for the others.
  void Add(const std::shared_ptr<TSession>& ASession);
  void Remove(TSession* ASession);
  // Marks the server as stopping and tells every open connection.
  void StopAll();
  // The listener is closed: no connection comes any more.
  void NoteListenerClosed();
  // Until the listener is closed and every connection has ended; false after ATimeout.
  bool WaitUntilEmpty(std::chrono::seconds ATimeout);

 private:
  std::atomic<bool> fStopping{false};
  bool fListenerClosed = false;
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

// A reply the server writes itself (refusals, failures), always closing the connection; the
// text is the status line's when empty.
std::unique_ptr<TResponse> PlainReply(http::status AStatus, unsigned AVersion, std::string_view AText = {}) {
  auto reply = std::make_unique<TResponse>(AStatus, AVersion == 10 ? 10 : 11);
  reply->set(http::field::server, "tessarind");
  reply->set(http::field::content_type, "text/plain");
  reply->body() = !AText.empty() ? std::string(AText)
                                 : std::to_string(static_cast<unsigned>(AStatus)) + " " +
                                       std::string(http::obsolete_reason(AStatus)) + "\n";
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

// Answers a connection that is not served: drops what the client sent already (so that closing
// does not reset the connection under the reply, as far as it can help), writes the 503 and
// lets the caller close. Never blocks.
void TurnAway(int ASocket) {
  static const std::string cReply = "HTTP/1.1 503 Service Unavailable\r\nServer: tessarind\r\nContent-Type: text/plain\r\n"
                                    "Retry-After: " + std::string(cRetryAfterSeconds) + "\r\nConnection: close\r\n"
                                    "Content-Length: " + std::to_string(cBusyConnectionsText.size()) + "\r\n\r\n" +
                                    std::string(cBusyConnectionsText);
  char scratch[4096];
  for (int i = 0; i < 4 && recv(ASocket, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  [[maybe_unused]] ssize_t sent = send(ASocket, cReply.data(), cReply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  shutdown(ASocket, SHUT_WR);
}

std::string_view StdView(beast::string_view AText) { return {AText.data(), AText.size()}; }

bool SameTextNoCase(std::string_view ALeft, std::string_view ARight) {
  return ALeft.size() == ARight.size() && std::equal(ALeft.begin(), ALeft.end(), ARight.begin(), [](char ALeftChar, char ARightChar) {
           return std::tolower(static_cast<unsigned char>(ALeftChar)) == std::tolower(static_cast<unsigned char>(ARightChar));
         });
}

// A host and port as the Host header and an absolute target carry them: a registered name, an
// IPv4 address or a bracketed IPv6 one, with an optional port; no user information.
bool IsHostText(std::string_view AText) {
  static constexpr std::string_view cAllowed = "-._~!$&'()*+,;=:[]%";
  return std::all_of(AText.begin(), AText.end(), [](char AChar) {
    return std::isalnum(static_cast<unsigned char>(AChar)) || cAllowed.find(AChar) != std::string_view::npos;
  });
}

struct TAbsoluteTarget {
  std::string Authority;   // "host:port"
  std::string OriginForm;  // "/path?query", "/" for none
};

// The parts of an absolute target ("http://host:port/path?query", the scheme in any letter
// case); none for any other target.
std::optional<TAbsoluteTarget> SplitAbsoluteTarget(std::string_view ATarget) {
  size_t schemeEnd = 0;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
    if (ATarget.size() >= scheme.size() && SameTextNoCase(ATarget.substr(0, scheme.size()), scheme)) schemeEnd = scheme.size();
  if (schemeEnd == 0) return std::nullopt;
  const std::string_view rest = ATarget.substr(schemeEnd);
  const size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string_view authority = rest.substr(0, authorityEnd);
  if (authority.empty() || !IsHostText(authority)) return std::nullopt;
  std::string origin(rest.substr(authorityEnd));
  if (origin.empty() || origin.front() != '/') origin.insert(0, "/");
  return TAbsoluteTarget{std::string(authority), std::move(origin)};
}

// What makes a request's framing or addressing unusable, as the status and the reason for the
// log (never the caller's text); none for a sound head. After HTTP/1.1: a transfer coding list
// must end in "chunked" (else the body's end is unknown: 400), may hold no other coding (none is
// supported: 501) and is not allowed in HTTP/1.0 at all; an HTTP/1.1 request has exactly one
// Host header, any request at most one; the target is a path, an absolute URL or, for OPTIONS,
// "*".
std::optional<std::pair<http::status, std::string>> FramingFault(const http::request_header<>& AHead) {
  auto fault = [](http::status AStatus, std::string AReason) {
    return std::optional<std::pair<http::status, std::string>>(std::in_place, AStatus, std::move(AReason));
  };
  const auto codingFields = AHead.equal_range(http::field::transfer_encoding);
  if (codingFields.first != codingFields.second) {
    if (AHead.version() < 11) return fault(http::status::bad_request, "Transfer-Encoding in an HTTP/1.0 request");
    if (AHead.count(http::field::content_length) > 0)
      return fault(http::status::bad_request, "both Transfer-Encoding and Content-Length");
    std::vector<std::string_view> codings;
    for (auto field = codingFields.first; field != codingFields.second; ++field) {
      std::string_view list = StdView(field->value());
      while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        std::string_view coding = list.substr(0, comma);
        list.remove_prefix(std::min(comma + 1, list.size()));
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (!coding.empty()) codings.push_back(coding);
      }
    }
    if (codings.empty() || !SameTextNoCase(codings.back(), "chunked"))
      return fault(http::status::bad_request, "a transfer coding list that does not end in chunked");
    if (codings.size() > 1) {
      const bool twice = std::any_of(codings.begin(), codings.end() - 1, [](std::string_view ACoding) { return SameTextNoCase(ACoding, "chunked"); });
      return twice ? fault(http::status::bad_request, "chunked applied twice")
                   : fault(http::status::not_implemented, "an unsupported transfer coding");
    }
  }
  const size_t hosts = AHead.count(http::field::host);
  if (hosts > 1) return fault(http::status::bad_request, "more than one Host header");
  if (hosts == 0 && AHead.version() >= 11) return fault(http::status::bad_request, "no Host header");
  if (hosts == 1 && !IsHostText(StdView(AHead[http::field::host]))) return fault(http::status::bad_request, "a malformed Host header");
  const std::string_view target = StdView(AHead.target());
  const bool soundTarget = (!target.empty() && target.front() == '/') || SplitAbsoluteTarget(target).has_value() ||
                           (target == "*" && AHead.method() == http::verb::options);
  if (!soundTarget) return fault(http::status::bad_request, "a malformed request target");
  return std::nullopt;
}

// What the reply to a request needs to know of it.
struct TRequestFacts {
  unsigned Version = 11;
  bool KeepAlive = false;
  bool Head = false;
};

// One connection: reads requests one after another, hands each to a worker lane with the first
// part of its body, lets the library pull the rest from the worker (PullBody), writes the reply,
// and keeps the connection while both sides want and the body was read to its end.
class TSession : public std::enable_shared_from_this<TSession> {
 public:
  TSession(tcp::socket&& ASocket, TServerState& AState, TConnectionLimits::TTicket ATicket, std::string ARemoteAddress)
      : fStream(std::move(ASocket)), fState(AState), fTicket(std::move(ATicket)), fRemoteAddress(std::move(ARemoteAddress)) {
    beast::error_code error;
    fStream.socket().set_option(tcp::no_delay(true), error);
  }
  ~TSession() { fState.Remove(this); }

  void Run() {
    net::dispatch(fStream.get_executor(), [self = shared_from_this()] { self->WaitForRequest(); });
  }

  // A connection that waits for a request closes after a short grace (a request that comes
  // within it is refused with a 503); otherwise it closes after the reply.
  void Stop() {
    net::post(fStream.get_executor(), [self = shared_from_this()] {
      self->fStopping = true;
      if (self->fIdle) self->ArmStopGrace();
    });
  }

  // On the worker thread, inside the library: reads up to ASize more body bytes into ABuffer
  // through this connection's strand and waits for them, at most until the body's deadline
  // (and a grace). The count; 0 when the client failed or did not send in time.
  size_t PullBody(char* ABuffer, size_t ASize) {
    auto result = std::make_shared<std::promise<size_t>>();
    std::future<size_t> piece = result->get_future();
    const size_t wanted = std::min(ASize, cPieceBytes);
    net::post(fStream.get_executor(), [self = shared_from_this(), wanted, result] { self->ReadPiece(wanted, result); });
    if (piece.wait_until(fBodyDeadline + cPullGrace) != std::future_status::ready) return 0;
    try {
      const size_t count = piece.get();
      std::memcpy(ABuffer, fPiece.data(), count);  // written before the promise was kept
      return count;
    } catch (const std::future_error&) {
      return 0;  // the server stopped under the read
    }
  }

 private:
  bool Stopping() const { return fStopping || fState.Stopping(); }

  // On the worker thread, while the library runs this connection's request (no read of the
  // strand runs then but PullBody's, which the worker itself waits for): whether the client
  // still waits for the answer. A look at the socket without taking anything: its end of
  // stream or a reset says it has gone. A client that half-closes its side after the request
  // counts as gone too, as with most servers.
  bool CallerWaiting() {
    if (fState.RequestsAbandoned.load(std::memory_order_acquire)) return false;
    char next = 0;
    const ssize_t peeked = recv(fStream.socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) return true;
    if (peeked == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }

  // While the server stops, a request that comes is read to its head and refused (OnHeader);
  // the wait for one ends after cStopGrace with a clean close (the client's end of stream read
  // first, so that late bytes do not reset the connection).
  void WaitForRequest() {
    if (fBuffer.size() > 0) return ReadHeader();  // the client sent the next request already
    fIdle = true;
    fStream.expires_after(Seconds(fState.Options.IdleTimeoutSeconds));
    fStream.async_read_some(fBuffer.prepare(cFirstReadSize),
                            [self = shared_from_this()](beast::error_code AError, size_t ACount) {
                              self->fIdle = false;
                              self->fStopGrace.cancel();
                              if (AError) return self->Stopping() ? self->LingeringClose() : self->Close();
                              self->fBuffer.commit(ACount);
                              self->ReadHeader();
                            });
    if (Stopping()) ArmStopGrace();
  }

  // On the strand, while the connection waits for a request during a stop.
  void ArmStopGrace() {
    fStopGrace.expires_after(cStopGrace);
    fStopGrace.async_wait([self = shared_from_this()](beast::error_code AError) {
      if (!AError && self->fIdle) self->fStream.cancel();  // the read ends: LingeringClose
    });
  }

  void ReadHeader() {
    fRequestStart = TClock::now();
    fRequestTime = std::chrono::system_clock::now();
    fLogged = {};
    fParser.emplace();
    fParser->header_limit(fState.Options.MaxHeaderBytes);
    fParser->body_limit(fState.Options.MaxBodyBytes);
    fHeadScanned = 0;
    // One deadline for the whole head, so a client cannot keep it open by trickling bytes.
    fStream.expires_after(Seconds(fState.Options.ReadTimeoutSeconds));
    GatherHead();
  }

  // Reads until the whole head is in the buffer, then parses it in one go. The parser's own
  // limit holds per read only (a head of many short lines that arrive one read at a time passes
  // it), so the head's end must come within --max-header bytes of its start, in all.
  void GatherHead() {
    const size_t limit = fState.Options.MaxHeaderBytes;
    const auto data = fBuffer.cdata();
    const std::string_view buffered(static_cast<const char*>(data.data()), data.size());
    // The first empty line: CR LF CR LF, or a bare LF line end that the parser then refuses.
    size_t end = std::string_view::npos;
    for (size_t at = buffered.find('\n', fHeadScanned); at != std::string_view::npos; at = buffered.find('\n', at + 1)) {
      if (at + 1 < buffered.size() && buffered[at + 1] == '\n') end = at + 2;
      else if (at + 2 < buffered.size() && buffered[at + 1] == '\r' && buffered[at + 2] == '\n') end = at + 3;
      if (end != std::string_view::npos) break;
    }
    if (end != std::string_view::npos && end <= limit) {
      return http::async_read_header(fStream, fBuffer, *fParser, [self = shared_from_this()](beast::error_code AError, size_t) {
        if (AError) return self->OnReadError(AError);
        self->OnHeader();
      });
    }
    if (end != std::string_view::npos || buffered.size() >= limit)
      return Refuse(http::status::request_header_fields_too_large, "request head larger than --max-header");
    fHeadScanned = buffered.size() >= 2 ? buffered.size() - 2 : 0;  // a line end may straddle two reads
    const size_t room = std::min(cFirstReadSize, limit - buffered.size());
    fStream.async_read_some(fBuffer.prepare(room), [self = shared_from_this()](beast::error_code AError, size_t ACount) {
      if (AError) return self->Close();
      self->fBuffer.commit(ACount);
      self->GatherHead();
    });
  }

  void OnHeader() {
    const auto& head = fParser->get();
    fLogged.Method = std::string(head.method_string());
    fLogged.Target = std::string(head.target());
    fLogged.Protocol = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    if (Stopping()) return SendBusy(cStoppingText);  // came after the stop: not served
    if (const std::optional<std::pair<http::status, std::string>> fault = FramingFault(head))
      return Refuse(fault->first, fault->second);
    if (head.count(http::field::transfer_encoding) > 0 && !fParser->chunked())  // the parser must agree
      return Refuse(http::status::bad_request, "a transfer coding list that does not end in chunked");
    const auto length = fParser->content_length();
    if (length && *length > fState.Options.MaxBodyBytes)
      return Refuse(http::status::payload_too_large, "body larger than --max-body");
    if (length && *length > cPreloadedBodyBytes && *length > fState.BodyMemory.Capacity())
      return Refuse(http::status::payload_too_large, "body larger than --body-memory");
    // One deadline for the whole body as well, the library's reads included.
    fBodyDeadline = TClock::now() + Seconds(fState.Options.BodyTimeoutSeconds);
    fPreload.assign(length ? static_cast<size_t>(std::min<uint64_t>(*length, cPreloadedBodyBytes)) : 0, '\0');
    fPreloaded = 0;
    if (!fParser->is_done()) {
      // A body larger than the preload is held in memory whole once the library reads it, so
      // it takes its share of the memory budget as its bytes arrive (a declared one from its
      // first byte beyond the preload, a chunked one as its room grows): a head that declares a
      // large body and then sends nothing holds nothing of the budget.
      fBodyMemory = TByteBudget::TReservation(fState.BodyMemory);
    }
    if (!fParser->is_done() && beast::iequals(fParser->get()[http::field::expect], "100-continue")) {
      static const std::string cContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      fStream.expires_after(Seconds(fState.Options.ReadTimeoutSeconds));
      return net::async_write(fStream, net::buffer(cContinue),
                              [self = shared_from_this()](beast::error_code AError, size_t) {
                                if (AError) return self->Close();
                                self->Preload();
                              });
    }
    Preload();
  }

  // Takes ABytes more of the body memory budget; otherwise refuses the request (and false).
  bool ReserveBodyMemory(uint64_t ABytes) {
    if (fBodyMemory.Bytes() + ABytes > fState.BodyMemory.Capacity()) {
      Refuse(http::status::payload_too_large, "body larger than --body-memory");
      return false;
    }
    if (fBodyMemory.Grow(ABytes)) return true;
    NoteBodyMemorySpent();
    fState.NoteRefusal(TServerState::rfBodyMemory);
    SendBusy(cBusyMemoryText);
    return false;
  }

  void NoteBodyMemorySpent() {
    fState.BodyMemoryWarning.Note("refused a body of " + fRemoteAddress + " (" +
                                  std::to_string(fState.BodyMemory.InUse()) + " of " +
                                  std::to_string(fState.BodyMemory.Capacity()) + " bytes in use)");
  }

  // Reads the first part of the body before the request goes to a worker: all of a short
  // body, the first cPreloadedBodyBytes of a longer one, all of a chunked one (its length is
  // known only at its end, and the library needs the length before it reads).
  void Preload() {
    if (fParser->is_done()) return Dispatch();
    if (fParser->content_length()) {
      if (fPreloaded == fPreload.size()) return Dispatch();
    } else if (fPreloaded == fPreload.size() && !GrowChunkedRoom()) {
      return;
    }
    auto& body = fParser->get().body();
    body.data = fPreload.data() + fPreloaded;
    body.size = fPreload.size() - fPreloaded;
    ArmBodyTimer();
    http::async_read_some(fStream, fBuffer, *fParser, [self = shared_from_this()](beast::error_code AError, size_t) {
      if (AError == http::error::need_buffer) AError = {};  // the room is full: not an error
      self->fPreloaded = self->fPreload.size() - self->fParser->get().body().size;
      if (AError) return self->OnReadError(AError);
      self->Preload();
    });
  }

  // Doubles the room for a chunked body; once past the preload size, out of the memory budget.
  bool GrowChunkedRoom() {
    const uint64_t wanted = std::max<uint64_t>(2 * fPreload.size(), cFirstChunkedRoom);
    const uint64_t room = std::min<uint64_t>(wanted, fState.Options.MaxBodyBytes + 1);  // the parser stops past it
    if (room <= fPreload.size()) {  // the parser's own limit comes first; never wait without room
      Refuse(http::status::payload_too_large, "body larger than --max-body");
      return false;
    }
    const uint64_t charged = room > cPreloadedBodyBytes ? room : 0;
    if (charged > fBodyMemory.Bytes() && !ReserveBodyMemory(charged - fBodyMemory.Bytes())) return false;
    fPreload.resize(static_cast<size_t>(room));
    return true;
  }

  // The body's deadline, or the longest pause within it when that comes first.
  void ArmBodyTimer() {
    fStream.expires_at(std::min(fBodyDeadline, TClock::now() + Seconds(fState.Options.ReadTimeoutSeconds)));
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
  void Dispatch() {
    if (Stopping()) return SendBusy(cStoppingText);  // its body was still coming at the stop
    const auto& request = fParser->get();
    const TRequestFacts facts{request.version(), request.keep_alive(), request.method() == http::verb::head};
    auto hostRequest = std::make_shared<THostRequest>(ToHostRequest(request));
    // A declared length beyond the preload: the preload counts from now on, with the rest.
    if (!fParser->is_done() && !ReserveBodyMemory(fPreloaded)) return;
    fPreload.resize(fPreloaded);
    hostRequest->Body = std::move(fPreload);
    fPreload = std::string();
    if (!fParser->is_done()) {
      hostRequest->UnreadBodyBytes = *fParser->content_length() - fPreloaded;
      hostRequest->ReadBody = [self = shared_from_this()](char* ABuffer, size_t ASize) {
        return self->PullBody(ABuffer, ASize);
      };
    }
    hostRequest->CallerWaiting = [self = shared_from_this()] { return self->CallerWaiting(); };
    // The metrics too: they call nothing that can hang, and an operator needs them most while
    // every worker waits.
    const bool sideLane = IsConnectionTest(hostRequest->Target) || NamesRequestClass(hostRequest->Target, "metrics");
    TWorkerLane& lane = sideLane ? fState.TestLane : fState.Workers;
    const bool queued = lane.TryPost([self = shared_from_this(), hostRequest, facts] {
      auto reply = std::make_shared<THostResponse>(self->Answer(*hostRequest));
      hostRequest->ReadBody = nullptr;  // they hold this session
      hostRequest->CallerWaiting = nullptr;
      net::post(self->fStream.get_executor(), [self, reply, facts] { self->OnAnswered(std::move(*reply), facts); });
    });
    if (queued) return;
    fState.NoteRefusal(TServerState::rfWorkers);
    fState.BusyWarning.Note("refused a request from " + fRemoteAddress + " (" + std::to_string(lane.Threads()) +
                            " threads, " + std::to_string(lane.Capacity() - lane.Threads()) + " waiting)");
    SendBusy(cBusyWorkersText);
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

  // On the strand, for PullBody: reads body bytes into fPiece until at least one came (a read
  // may bring only chunk framing), the body ends, or the read fails.
  void ReadPiece(size_t AWanted, std::shared_ptr<std::promise<size_t>> AResult) {
    if (fParser->is_done() || !fStream.socket().is_open()) return AResult->set_value(0);
    if (fPiece.size() < cPieceBytes) fPiece.resize(cPieceBytes);
    fPulling = true;
    auto& body = fParser->get().body();
    body.data = fPiece.data();
    body.size = AWanted;
    ArmBodyTimer();
    http::async_read_some(fStream, fBuffer, *fParser,
                          [self = shared_from_this(), AWanted, AResult](beast::error_code AError, size_t) {
                            if (AError == http::error::need_buffer) AError = {};
                            const size_t count = AWanted - self->fParser->get().body().size;
                            if (!AError && count == 0 && !self->fParser->is_done()) return self->ReadPiece(AWanted, AResult);
                            self->fPulling = false;
                            if (AError) self->fPullError = AError;
                            // The piece is held by the library from now on: it takes its share
                            // of the budget, or the body ends here and the reply is a 503.
                            if (!AError && !self->fBodyMemory.Grow(count)) {
                              self->fBodyMemoryRefused = true;
                              return AResult->set_value(0);
                            }
                            AResult->set_value(AError ? 0 : count);
                          });
  }

  void OnAnswered(THostResponse&& AReply, const TRequestFacts& AFacts) {
    fBodyMemory = {};  // the library is done with the body
    if (fPulling) return Close();  // the worker gave up on a read that is still running
    if (fPullError) return OnReadError(std::exchange(fPullError, {}));
    if (std::exchange(fBodyMemoryRefused, false)) {
      NoteBodyMemorySpent();
      fState.NoteRefusal(TServerState::rfBodyMemory);
      return SendBusy(cBusyMemoryText);
    }
    // Body bytes the library left unread end the connection after the reply; they are not
    // read whole to reach the next request. While the server stops, a next request the client
    // sent already (pipelined) keeps it open for its 503, rather than being dropped unanswered.
    const bool keepAlive = AFacts.KeepAlive && fParser->is_done() && (!Stopping() || fBuffer.size() > 0);
    if (fState.AccessLog) {
      const auto header = std::find_if(AReply.Headers.begin(), AReply.Headers.end(), [](const auto& AHeader) {
        return beast::iequals(AHeader.first, "ErrorCode");
      });
      fLogged.ErrorCode = ReplyErrorCode(header == AReply.Headers.end() ? std::string_view() : header->second, AReply.Body);
    }
    Send(ToBeastResponse(std::move(AReply), AFacts.Version, AFacts.Head), keepAlive);
  }

  THostRequest ToHostRequest(const http::request<http::buffer_body>& ARequest) const {
    THostRequest host;
    host.Method = std::string(ARequest.method_string());
    host.Target = std::string(ARequest.target());
    host.Protocol = ARequest.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : ARequest) host.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // An absolute target ("http://host:port/path?query") reaches the library in origin form,
    // and its authority replaces the Host header, as HTTP/1.1 asks of a server.
    if (const std::optional<TAbsoluteTarget> absolute = SplitAbsoluteTarget(host.Target)) {
      host.Target = absolute->OriginForm;
      for (auto& [name, value] : host.Headers)
        if (SameTextNoCase(name, "Host")) value = absolute->Authority;
    }
    host.BodyPresent = ARequest.has_content_length() || ARequest.chunked();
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

  unsigned RequestVersion() const { return fParser && fParser->is_header_done() ? fParser->get().version() : 11; }

  void Refuse(http::status AStatus, const std::string& AReason) {
    LogWarn("refused a request from " + fRemoteAddress + " with " + std::to_string(static_cast<unsigned>(AStatus)) +
            ": " + AReason);
    Send(PlainReply(AStatus, RequestVersion()), false);
  }

  // 503 for a request the server has no room for now, or that came while it stops; the caller
  // has logged (throttled) where that helps.
  void SendBusy(std::string_view AText) {
    auto reply = PlainReply(http::status::service_unavailable, RequestVersion(), AText);
    reply->set(http::field::retry_after, cRetryAfterSeconds);
    Send(std::move(reply), false);
  }

  void Send(std::unique_ptr<TResponse> AResponse, bool AKeepAlive) {
    fBodyMemory = {};
    if (fState.AccessLog) WriteAccessRecord(*AResponse);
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

  void WriteAccessRecord(const TResponse& AResponse) {
    fLogged.ClientAddress = fRemoteAddress;
    fLogged.Time = fRequestTime;
    fLogged.Status = AResponse.result_int();
    fLogged.Bytes = AResponse.body().size();
    fLogged.Duration = std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - fRequestStart);
    fState.AccessLog->Write(fLogged);
  }

  // Ends sending, then reads and drops what the client still sends for a short while, so that
  // unread request bytes do not make the reply vanish in a connection reset.
  void LingeringClose() {
    beast::error_code error;
    fStream.socket().shutdown(tcp::socket::shutdown_send, error);
    if (error) return Close();
    fStream.expires_after(cLingerTime);
    if (fPiece.size() < cPieceBytes) fPiece.resize(cPieceBytes);
    Discard();
  }

  void Discard() {
    fStream.async_read_some(net::buffer(fPiece), [self = shared_from_this()](beast::error_code AError, size_t) {
      if (AError) return self->Close();
      self->Discard();
    });
  }

  void Close() {
    fBodyMemory = {};
    beast::error_code error;
    fStream.socket().shutdown(tcp::socket::shutdown_both, error);
    fStream.close();
  }

  beast::tcp_stream fStream;
  TServerState& fState;
  const TConnectionLimits::TTicket fTicket;  // this connection's place under the caps
  const std::string fRemoteAddress;
  TClock::time_point fRequestStart = TClock::now();  // the current request's head began
  std::chrono::system_clock::time_point fRequestTime = std::chrono::system_clock::now();
  TAccessRecord fLogged;  // the current request as the access log shows it
  beast::flat_buffer fBuffer;
  std::optional<TParser> fParser;
  std::unique_ptr<TResponse> fResponse;
  bool fIdle = false;      // waiting for the first byte of a request
  bool fStopping = false;  // the server stops: no further request on this connection
  net::steady_timer fStopGrace{fStream.get_executor()};  // see ArmStopGrace

  // The body of the current request: its deadline, its first part, its memory reservation;
  // fPiece carries what a worker pulls (and what a lingering close drops).
  TClock::time_point fBodyDeadline;
  std::string fPreload;
  size_t fPreloaded = 0;
  TByteBudget::TReservation fBodyMemory;
  std::vector<char> fPiece;
  bool fPulling = false;  // a read for a worker is running
  bool fBodyMemoryRefused = false;  // a piece found the budget spent: the reply is a 503
  size_t fHeadScanned = 0;  // how far the buffer was searched for the head's end
  beast::error_code fPullError;
};

void TServerState::Add(const std::shared_ptr<TSession>& ASession) {
  std::lock_guard lock(fLock);
  fSessions.emplace(ASession.get(), ASession);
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

void TServerState::NoteListenerClosed() {
  std::lock_guard lock(fLock);
  fListenerClosed = true;
  fEmpty.notify_all();
}

bool TServerState::WaitUntilEmpty(std::chrono::seconds ATimeout) {
  std::unique_lock lock(fLock);
  return fEmpty.wait_for(lock, ATimeout, [this] { return fListenerClosed && fSessions.empty(); });
}

// A descriptor kept open for the moment the process runs out: closing it makes room to accept
// one waiting connection and turn it away, instead of leaving it in the backlog unanswered.
class TSpareDescriptor {
 public:
  TSpareDescriptor() { Restore(); }
  ~TSpareDescriptor() { Release(); }
  TSpareDescriptor(const TSpareDescriptor&) = delete;
  TSpareDescriptor& operator=(const TSpareDescriptor&) = delete;

  bool Held() const { return fDescriptor >= 0; }
  void Release() {
    if (fDescriptor >= 0) ::close(fDescriptor);
    fDescriptor = -1;
  }
  void Restore() {
    if (fDescriptor < 0) fDescriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }

 private:
  int fDescriptor = -1;
};

// The listening socket: accepts connections, turns away those over the caps, and starts a
// session for each of the others.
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
    fAcceptor.non_blocking(true, error);  // the spare-descriptor path accepts directly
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

  // Takes in the connections that wait in the backlog (closing the socket would reset them,
  // requests and all): each is served as a stopping connection, so a request on it gets a 503.
  void Stop() {
    net::post(fAcceptor.get_executor(), [self = shared_from_this()] {
      for (int i = 0; i < cBacklogAtStop && self->fAcceptor.is_open(); ++i) {
        beast::error_code error;
        tcp::socket socket = self->fAcceptor.accept(net::make_strand(self->fContext), error);
        if (error) break;  // none waits (the acceptor does not block)
        self->Admit(std::move(socket));
      }
      beast::error_code error;
      self->fAcceptor.close(error);
      self->fRetry.cancel();
      self->fState.NoteListenerClosed();
    });
  }

 private:
  void Accept() {
    fAcceptor.async_accept(net::make_strand(fContext),
                           [self = shared_from_this()](beast::error_code AError, tcp::socket ASocket) {
                             self->OnAccept(AError, std::move(ASocket));
                           });
  }

  // A connection accepted just before the stop closed the listener is served too (as a
  // stopping one): dropping it would close it under a request already sent.
  void OnAccept(const beast::error_code& AError, tcp::socket ASocket) {
    if (AError) return fAcceptor.is_open() ? OnAcceptError(AError) : void();
    Admit(std::move(ASocket));
    if (fAcceptor.is_open()) Accept();
  }

  // Starts a session for a new connection, or turns it away over the caps.
  void Admit(tcp::socket ASocket) {
    beast::error_code error;
    const tcp::endpoint remote = ASocket.remote_endpoint(error);
    if (error) return;  // the client is gone already
    std::string address = remote.address().to_string();
    const std::string key = AddressKey(address);
    TConnectionLimits::TTicket ticket = fState.Connections.TryAdmit(key);
    if (!ticket) {
      fState.ConnectionCapWarning.Note("turned away " + address + " (" + std::to_string(fState.Connections.Open()) +
                                       " open of --max-connections " + std::to_string(fState.Options.MaxConnections) +
                                       ", " + std::to_string(fState.Connections.OpenFrom(key)) +
                                       " from this address of " +
                                       std::to_string(fState.Options.MaxConnectionsPerAddress) + ")");
      fState.NoteRefusal(TServerState::rfConnections);
      TurnAway(ASocket.native_handle());
      ASocket.close(error);
      return;
    }
    auto session = std::make_shared<TSession>(std::move(ASocket), fState, std::move(ticket), std::move(address));
    fState.Add(session);
    session->Run();
  }

  void OnAcceptError(const beast::error_code& AError) {
    if (AError == net::error::no_descriptors || AError == beast::error_code(ENFILE, beast::system_category())) {
      fState.DescriptorWarning.Note(AError.message() + " with " + std::to_string(fState.Connections.Open()) +
                                    " connections open");
      if (TurnAwayWithSpareDescriptor()) return Accept();
    } else {
      fState.AcceptWarning.Note(AError.message());
    }
    // Try again shortly rather than spin.
    fRetry.expires_after(std::chrono::milliseconds(100));
    fRetry.async_wait([self = shared_from_this()](beast::error_code AWaitError) {
      if (!AWaitError) self->Accept();
    });
  }

  // Out of descriptors: the spare one makes room to accept the waiting connection and close it.
  bool TurnAwayWithSpareDescriptor() {
    if (!fSpare.Held()) {
      fSpare.Restore();
      return false;
    }
    fSpare.Release();
    const int accepted = ::accept4(fAcceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) {
      fState.NoteRefusal(TServerState::rfDescriptors);
      TurnAway(accepted);
      ::close(accepted);
    }
    fSpare.Restore();
    return accepted >= 0;
  }

  net::io_context& fContext;
  TServerState& fState;
  tcp::acceptor fAcceptor;
  net::steady_timer fRetry;
  TSpareDescriptor fSpare;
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

void TStandaloneServer::WriteMetrics(std::string& AOut) const {
  const TServerState& state = fImpl->State;
  auto family = [&AOut](std::string_view AName, std::string_view AType, std::string_view AHelp) {
    AOut.append("# HELP ").append(AName).append(" ").append(AHelp).append("\n");
    AOut.append("# TYPE ").append(AName).append(" ").append(AType).append("\n");
  };
  auto sample = [&AOut](std::string_view AName, std::string_view ALabels, uint64_t AValue) {
    AOut.append(AName);
    if (!ALabels.empty()) AOut.append("{").append(ALabels).append("}");
    AOut.append(" ").append(std::to_string(AValue)).append("\n");
  };
  auto gauge = [&](std::string_view AName, std::string_view AHelp, uint64_t AValue) {
    family(AName, "gauge", AHelp);
    sample(AName, "", AValue);
  };
  gauge("tessarind_connections_open", "Client connections open.", state.Connections.Open());
  gauge("tessarind_connections_max", "The most client connections open at once (--max-connections).",
        state.Options.MaxConnections);
  gauge("tessarind_requests_in_flight", "Requests handed to the library, queued or running, not yet answered.",
        state.Workers.Busy() + state.TestLane.Busy());
  gauge("tessarind_worker_queue_length", "Requests waiting for a worker thread.", state.Workers.Waiting());
  gauge("tessarind_worker_queue_capacity", "The most requests that wait for a worker thread (--queue).",
        state.Options.QueueLength);
  gauge("tessarind_worker_threads", "Worker threads that run the library (--threads).", state.Workers.Threads());
  family("tessarind_refusals_total", "counter",
         "Requests and connections answered 503 for want of room, by kind (workers: every worker busy and the "
         "queue full; body_memory: the body memory budget spent; connections: --max-connections reached; "
         "descriptors: out of file descriptors).");
  constexpr std::array<std::string_view, 4> cKinds{"workers", "body_memory", "connections", "descriptors"};
  for (size_t kind = 0; kind < cKinds.size(); ++kind)
    sample("tessarind_refusals_total", "kind=\"" + std::string(cKinds[kind]) + "\"",
           state.Refusals[kind].load(std::memory_order_relaxed));
  gauge("tessarind_body_memory_bytes", "Memory held by request bodies in flight.", state.BodyMemory.InUse());
  gauge("tessarind_body_memory_limit_bytes", "The most memory request bodies in flight hold (--body-memory).",
        state.BodyMemory.Capacity());
}

void TStandaloneServer::Start() {
  fImpl->Listener->Run();
  const unsigned count = NetworkThreadCount();
  for (unsigned i = 0; i < count; ++i) fImpl->NetworkThreads.emplace_back([impl = fImpl.get()] { impl->RunNetworkThread(); });
}

std::optional<std::string> TStandaloneServer::ReopenAccessLog() {
  return fImpl->State.AccessLog ? fImpl->State.AccessLog->Reopen() : std::nullopt;
}

void TStandaloneServer::Stop() {
  fImpl->Listener->Stop();
  fImpl->State.StopAll();
}

size_t TStandaloneServer::AbandonRequests() {
  fImpl->State.RequestsAbandoned.store(true, std::memory_order_release);
  return fImpl->State.Workers.Busy() + fImpl->State.TestLane.Busy();
}

bool TStandaloneServer::WaitUntilDrained(std::chrono::seconds ATimeout) {
  if (fImpl->State.WaitUntilEmpty(ATimeout)) return true;
  // Connections still closing (a refused client's bytes being read and dropped, an idle one in
  // its grace) do not hold the stop once no request is in the library: Join ends them.
  return fImpl->State.Workers.Busy() == 0 && fImpl->State.TestLane.Busy() == 0;
}

void TStandaloneServer::Join() {
  fImpl->KeepRunning.reset();
  fImpl->Context.stop();
  for (std::thread& thread : fImpl->NetworkThreads)
    if (thread.joinable()) thread.join();
  fImpl->NetworkThreads.clear();
  // Idle once drained: every request has been answered.
  fImpl->State.Workers.Join();
  fImpl->State.TestLane.Join();
}
