/*
 * Serves HTTP/1.1 over blocking sockets. The constructor binds an IPv4 listener, Run accepts
 * connections and starts one worker thread for each, and each worker (Serve) reads requests,
 * passes POST bodies to the handler and writes replies until the peer closes, the idle time-out
 * expires or Stop is called. Connections are kept in fConnections under fLock. A worker only sets
 * its own Finished flag; Run reaps finished connections (join, then close) before it adds each new
 * one, and the destructor joins the rest. Stop shuts down the listener and every connection
 * socket, so blocked accept and recv calls return.
 */
#include "DevHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "runtime/StringUtils.h"

namespace {

// Reads errno at the time of the throw, so it must come straight after the failing system call,
// before anything else can overwrite errno.
[[noreturn]] void ThrowSystemError(const char* AWhat) { throw std::system_error(errno, std::generic_category(), AWhat); }

// Covers the statuses this server writes itself and the common ones; any other status gets the
// generic phrase "Status".
const char* ReasonPhrase(int AStatus) {
  switch (AStatus) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Loops because send may write only part of the text. MSG_NOSIGNAL makes a closed peer return an
// error instead of raising SIGPIPE. Returns false on an error or a zero-byte send.
bool SendAll(int ASocket, std::string_view AText) {
  while (!AText.empty()) {
    const ssize_t sent = send(ASocket, AText.data(), AText.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    AText.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Builds the status line and headers, then sends them with the body in a single buffer.
// Content-Length is the body's byte count: a 31-byte body gives "Content-Length: 31". The
// Connection header tells the client whether the socket stays open.
bool SendReply(int ASocket, const THttpReplyText& AReply, bool AKeepAlive) {
  std::string text = "HTTP/1.1 " + std::to_string(AReply.Status) + " " + ReasonPhrase(AReply.Status) + "\r\n";
  if (!AReply.ContentType.empty()) text += "Content-Type: " + AReply.ContentType + "\r\n";
  text += "Content-Length: " + std::to_string(AReply.Body.size()) + "\r\n";
  text += AKeepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  return SendAll(ASocket, text + AReply.Body);
}

// The value of a header in a raw header block (names compared ignoring case), or "".
std::string HeaderValue(std::string_view AHead, std::string_view AName) {
  // Starts at the first CRLF, which skips the request line. Each pass takes the text up to the
  // next CRLF, or to the end for the last line. The first header whose name matches wins, and
  // lines without a colon are skipped.
  size_t start = AHead.find("\r\n");
  while (start != std::string_view::npos && start + 2 < AHead.size()) {
    const size_t lineStart = start + 2;
    const size_t lineEnd = AHead.find("\r\n", lineStart);
    const std::string_view line = AHead.substr(lineStart, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - lineStart);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && SameText(Trim(line.substr(0, colon)), AName)) return Trim(line.substr(colon + 1));
    start = lineEnd;
  }
  return {};
}

// Receives more bytes into ABuffer; false at the end of the connection, a time-out or an error.
bool ReceiveMore(int ASocket, std::string& ABuffer) {
  // Reads at most 16 KiB per call and appends whatever arrives, so the buffer can already hold
  // bytes of the next request.
  char chunk[16384];
  const ssize_t got = recv(ASocket, chunk, sizeof chunk, 0);
  if (got <= 0) return false;
  ABuffer.append(chunk, static_cast<size_t>(got));
  return true;
}

}  // namespace

bool ParseListenAddress(std::string_view AText, std::string& AHost, int& APort) {
  const size_t colon = AText.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view port = AText.substr(colon + 1);
  int value = -1;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) return false;
  AHost = AText.substr(0, colon);
  APort = value;
  return true;
}

// Binds in the constructor, so Port() is known before Run starts. SO_REUSEADDR lets a restarted
// service bind the same address while old connections are still in TIME_WAIT. With APort 0 the
// kernel picks a port, and getsockname reads it back into fPort.
TDevHttpServer::TDevHttpServer(const std::string& AHost, int APort, THandler AHandler) : fHandler(std::move(AHandler)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(APort));
  if (inet_pton(AF_INET, AHost.c_str(), &address.sin_addr) != 1)
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not an IPv4 address: " + AHost);
  fListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fListener < 0) ThrowSystemError("socket");
  const int yes = 1;
  setsockopt(fListener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fListener, 64) != 0) {
    // Saves errno around close so that the exception reports the bind or listen failure. The
    // listener is closed here because the destructor does not run when the constructor throws.
    const int saved = errno;
    close(fListener);
    errno = saved;
    ThrowSystemError("bind");
  }
  socklen_t length = sizeof address;
  getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length);
  fPort = ntohs(address.sin_port);
}

TDevHttpServer::~TDevHttpServer() {
  // Stop comes first so that every worker blocked in recv wakes up; the joins below then cannot
  // hang on an idle client.
  Stop();
  // Workers are joined outside the lock: a worker never takes it, but a late Stop would.
  std::list<std::unique_ptr<TConnection>> connections;
  {
    std::lock_guard lock(fLock);
    connections.swap(fConnections);
  }
  for (auto& connection : connections) {
    if (connection->Worker.joinable()) connection->Worker.join();
    // Each socket is closed only after its worker has been joined, so the descriptor number cannot
    // be reused while the worker still uses it.
    close(connection->Socket);
  }
  close(fListener);
}

void TDevHttpServer::Stop() {
  // exchange lets only the first call act; later calls return at once. Shutting down the listener
  // makes Run's blocked accept4 fail, and shutting down each connection ends its worker's recv.
  if (fStopping.exchange(true)) return;
  shutdown(fListener, SHUT_RDWR);
  std::lock_guard lock(fLock);
  for (auto& connection : fConnections) shutdown(connection->Socket, SHUT_RDWR);
}

void TDevHttpServer::Run() {
  while (!fStopping) {
    // EINTR and ECONNABORTED are retried. Any other failure ends the loop, including the one that
    // Stop's shutdown of the listener causes.
    const int socket = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
    if (socket < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    timeval idle{cIdleSeconds, 0};
    // With SO_RCVTIMEO, a recv that gets no data for cIdleSeconds fails, and ReceiveMore turns
    // that into the end of the connection.
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    std::lock_guard lock(fLock);
    // The stop flag is checked again under fLock because Stop shuts down connections under the
    // same lock. A connection added after Stop's pass would never be shut down, so it is closed
    // here instead.
    if (fStopping) {
      close(socket);
      break;
    }
    // Reaping on each accept keeps the list from growing with finished connections while the
    // server runs.
    ReapFinished();
    auto connection = std::make_unique<TConnection>();
    connection->Socket = socket;
    TConnection& added = *fConnections.emplace_back(std::move(connection));
    // The unique_ptr keeps the TConnection at a fixed address, so the reference the thread
    // captures stays valid until the connection is reaped. The entry is already in the list, under
    // fLock, before the thread starts, so Stop always reaches it.
    added.Worker = std::thread([this, &added] { Serve(added); });
  }
}

void TDevHttpServer::ReapFinished() {
  for (auto it = fConnections.begin(); it != fConnections.end();) {
    if ((*it)->Finished) {
      (*it)->Worker.join();
      close((*it)->Socket);
      it = fConnections.erase(it);
    } else {
      ++it;
    }
  }
}

// Each outer pass serves one request. Bytes in buffer beyond the current request carry over into
// the next pass, so pipelined requests are answered in order.
void TDevHttpServer::Serve(TConnection& AConnection) {
  const int socket = AConnection.Socket;
  std::string buffer;
  bool keepAlive = true;
  while (keepAlive && !fStopping) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      // A header block larger than cMaxHeaderBytes with no blank line ends the connection without
      // a reply, as do close, time-out and error.
      if (buffer.size() > cMaxHeaderBytes || !ReceiveMore(socket, buffer)) {
        AConnection.Finished = true;
        return;
      }
    }
    const std::string head = buffer.substr(0, headEnd);
    // Removes the head and its blank line, leaving any body bytes that have already arrived.
    buffer.erase(0, headEnd + 4);
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    const std::string method = requestLine.substr(0, requestLine.find(' '));
    const bool http10 = requestLine.ends_with("HTTP/1.0");
    const std::string connectionHeader = HeaderValue(head, "Connection");
    // An HTTP/1.0 request keeps the connection only if it asks for keep-alive; HTTP/1.1 keeps it
    // unless it asks to close.
    keepAlive = http10 ? SameText(connectionHeader, "keep-alive") : !SameText(connectionHeader, "close");

    THttpReplyText reply;
    const std::string lengthText = HeaderValue(head, "Content-Length");
    const auto length = TryStrToInt(lengthText.empty() ? "0" : lengthText);
    // A missing Content-Length means an empty body. Any Transfer-Encoding, or a length that is not
    // an integer or is negative, gets 411 and closes the connection, because the end of the body
    // cannot be found.
    if (!HeaderValue(head, "Transfer-Encoding").empty() || !length || *length < 0) {
      reply = {411, "text/plain", "A Content-Length is required.\r\n"};
      keepAlive = false;
    } else if (static_cast<size_t>(*length) > cMaxBodyBytes) {
      reply = {413, "text/plain", "The request body is too large.\r\n"};
      keepAlive = false;
    } else {
      // 100 Continue goes out only when the client asked for it and the body is not already fully
      // buffered. If that send fails, the connection ends.
      if (SameText(HeaderValue(head, "Expect"), "100-continue") && buffer.size() < static_cast<size_t>(*length) &&
          !SendAll(socket, "HTTP/1.1 100 Continue\r\n\r\n"))
        break;
      while (buffer.size() < static_cast<size_t>(*length))
        if (!ReceiveMore(socket, buffer)) {
          AConnection.Finished = true;
          return;
        }
      const std::string body = buffer.substr(0, static_cast<size_t>(*length));
      // Exactly Content-Length bytes make up the body; anything after them stays in buffer for the
      // next request.
      buffer.erase(0, static_cast<size_t>(*length));
      if (method == "POST")
        reply = fHandler(body);
      else if (method == "GET")
        reply = {200, "text/plain", "Tessarin development identity service\r\n"};
      else
        reply = {405, "text/plain", "Only POST and GET are served.\r\n"};
    }
    // A failed send ends the connection. A refused request has already cleared keepAlive, so the
    // loop stops after its reply.
    if (!SendReply(socket, reply, keepAlive)) break;
  }
  // Setting Finished lets the next accept in Run join this thread and close the socket.
  AConnection.Finished = true;
}
