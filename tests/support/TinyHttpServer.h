// A small HTTP/1.1 server on 127.0.0.1 for tests of outbound calls: answers every request with
// what the handler returns, keeps connections alive, and counts accepted connections so tests
// can see whether a client reuses them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TTinyHttpRequest {
  std::string Method, Target, Headers, Body;  // Headers: the raw header block
  std::string Header(const std::string& AName) const {
    // Lowered copies make the name match case-insensitive. The key starts with CRLF, which is why
    // Serve keeps the CRLF ending the request line at the front of Headers, so the first header
    // matches too; e.g. "\r\nContent-Length: 5\r\n" with name "content-length" is found at 0.
    std::string lowerHeaders = Lower(Headers), key = "\r\n" + Lower(AName) + ":";
    size_t at = lowerHeaders.find(key);
    if (at == std::string::npos) return {};
    // Offsets found in the lowered copy hold in Headers because lowering changes no byte's
    // position; the value ends at the next CRLF, which Serve guarantees by appending one after the
    // last header.
    size_t start = at + key.size(), end = Headers.find("\r\n", start);
    std::string value = Headers.substr(start, end - start);
    // Spaces after the colon are dropped: ": 5" yields "5".
    return value.erase(0, value.find_first_not_of(' '));
  }
  static std::string Lower(std::string AText) {
    for (char& c : AText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return AText;
  }
};

struct TTinyHttpReply {
  int Status = 200;
  std::string Reason = "OK";
  std::vector<std::string> Headers;  // "Name: value"
  std::string Body;
  // Above zero: the body follows the head one byte at a time, this many ms apart (a slow reply).
  int BodyBytePauseMs = 0;
};

class TTinyHttpServer {
 public:
  using THandler = std::function<TTinyHttpReply(const TTinyHttpRequest&)>;

  explicit TTinyHttpServer(THandler AHandler) : fHandler(std::move(AHandler)) {
    // The zeroed address leaves port 0, so the kernel picks a free port; getsockname reads it back
    // into fPort.
    fListener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fListener, 16);
    socklen_t length = sizeof address;
    getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &length);
    fPort = ntohs(address.sin_port);
    // The accept thread starts last, once the listener and fPort are ready.
    fAcceptor = std::thread([this] { AcceptLoop(); });
  }
  ~TTinyHttpServer() {
    // Shutting and closing the listener makes the blocked accept fail, so AcceptLoop returns.
    // Joining it before taking fLock means no worker is added while the vectors are walked.
    fStopping = true;
    shutdown(fListener, SHUT_RDWR);
    close(fListener);
    fAcceptor.join();
    std::lock_guard<std::mutex> lock(fLock);
    // Shutting each connection wakes workers blocked in recv; the descriptors are closed only
    // after every worker has been joined, so none is reused while a worker still holds it.
    for (int connection : fConnections) shutdown(connection, SHUT_RDWR);
    for (std::thread& worker : fWorkers) worker.join();
    for (int connection : fConnections) close(connection);
  }

  int Port() const { return fPort; }
  std::string Url(const std::string& APath = "/") const { return "http://127.0.0.1:" + std::to_string(fPort) + APath; }
  // A client that sends two requests over one kept-alive connection leaves this at 1.
  int Connections() const { return fAccepted; }
  std::vector<TTinyHttpRequest> Requests() {
    std::lock_guard<std::mutex> lock(fLock);
    // A copy is returned under the lock, so callers read it while workers keep appending.
    return fRequests;
  }

 private:
  void AcceptLoop() {
    while (!fStopping) {
      int connection = accept(fListener, nullptr, nullptr);
      // Fails once the destructor has shut the listener, which ends the thread.
      if (connection < 0) return;
      ++fAccepted;
      // fLock guards the vectors against the destructor and Requests.
      std::lock_guard<std::mutex> lock(fLock);
      fConnections.push_back(connection);
      fWorkers.emplace_back([this, connection] { Serve(connection); });
    }
  }

  void Serve(int AConnection) {
    // pending may already hold bytes of the next request, so each round of the outer loop parses
    // one request from it and keeps the rest.
    std::string pending;
    char chunk[8192];
    for (;;) {
      size_t headerEnd;
      while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = recv(AConnection, chunk, sizeof chunk, 0);
        // A closed peer or a receive error ends serving this connection.
        if (got <= 0) return Close(AConnection);
        pending.append(chunk, got);
      }
      TTinyHttpRequest request;
      std::string head = pending.substr(0, headerEnd);
      size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      // Headers runs from the CRLF that ends the request line to a final CRLF, so every header
      // line is framed by CRLFs as Header expects. "GET / HTTP/1.1\r\nHost: x" gives "\r\nHost:
      // x\r\n"; a head with no header lines gives "\r\n".
      request.Headers = head.substr(lineEnd == std::string::npos ? head.size() : lineEnd) + "\r\n";
      // A malformed request line (as a smuggled request may leave) is recorded, not fatal.
      const size_t methodEnd = requestLine.find(' '), targetEnd = requestLine.rfind(' ');
      request.Method = requestLine.substr(0, methodEnd);
      // "GET /a HTTP/1.1" gives methodEnd 3 and targetEnd 6, so Target is "/a". With a single
      // space, both finds agree and Target stays empty.
      if (methodEnd != std::string::npos && targetEnd > methodEnd)
        request.Target = requestLine.substr(methodEnd + 1, targetEnd - methodEnd - 1);
      // A missing or non-numeric Content-Length makes strtoul return 0, so no body is read.
      size_t length = std::strtoul(request.Header("Content-Length").c_str(), nullptr, 10);
      // Four bytes are skipped: the CRLFCRLF that ends the head.
      pending.erase(0, headerEnd + 4);
      // Bytes beyond the body stay in pending and start the next request on this connection.
      while (pending.size() < length) {
        ssize_t got = recv(AConnection, chunk, sizeof chunk, 0);
        if (got <= 0) return Close(AConnection);
        pending.append(chunk, got);
      }
      request.Body = pending.substr(0, length);
      pending.erase(0, length);
      {
        // The request is recorded before the handler runs, so Requests shows it even while a slow
        // reply is still being sent.
        std::lock_guard<std::mutex> lock(fLock);
        fRequests.push_back(request);
      }
      TTinyHttpReply reply = fHandler(request);
      std::string text = "HTTP/1.1 " + std::to_string(reply.Status) + " " + reply.Reason + "\r\n";
      for (const std::string& header : reply.Headers) text += header + "\r\n";
      // Content-Length always comes from the body size and follows the handler's own headers.
      text += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n\r\n";
      if (reply.BodyBytePauseMs <= 0) text += reply.Body;
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
      if (send(AConnection, text.data(), text.size(), MSG_NOSIGNAL) < 0) return Close(AConnection);
      // For a slow reply the head went out alone above; each body byte then follows after its
      // pause.
      for (size_t at = 0; reply.BodyBytePauseMs > 0 && at < reply.Body.size(); ++at) {
        std::this_thread::sleep_for(std::chrono::milliseconds(reply.BodyBytePauseMs));
        if (send(AConnection, &reply.Body[at], 1, MSG_NOSIGNAL) < 0) return Close(AConnection);
      }
    }
  }

  // Sockets are closed by the destructor, after every worker has ended.
  void Close(int /*AConnection*/) {}

  THandler fHandler;
  int fListener = -1;
  int fPort = 0;
  // Atomic because the destructor sets it while the accept thread reads it.
  std::atomic<bool> fStopping{false};
  // Atomic because the accept thread writes it and the test thread reads it through Connections.
  std::atomic<int> fAccepted{0};
  std::thread fAcceptor;
  // Guards fConnections, fWorkers and fRequests.
  std::mutex fLock;
  std::vector<int> fConnections;
  std::vector<std::thread> fWorkers;
  std::vector<TTinyHttpRequest> fRequests;
};
