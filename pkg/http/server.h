// A small HTTP/1.1 server: keep-alive, pipelining, streaming responses
// (chunked) for long polls and watches, graceful shutdown. It can listen
// itself or serve connections accepted elsewhere (a port multiplexer hands
// over the socket descriptor).
//
// Connections are non-blocking sockets in one epoll set, waited on by a few
// loop threads. The thread that takes a connection's event reads what came,
// parses it and, once a request is whole, runs the handler itself: a quick
// request costs no hand-over between threads. A handler that takes long
// (a watch, a slow store) holds only its own thread: while handlers have held
// threads for more than a moment, new loop threads are started so that
// `loop_threads` stay free to wait on the set, and the extra ones end once
// they idle or, under load, once no thread has been held for a while. A
// handler parked on its thread's fibers (pkg/base/loop_fibers.h) does not
// hold the thread. The number of connections is bounded in all and per client
// address, and when a bound is reached an idle kept-alive connection (of that
// address) is closed to make room; a request's headers must arrive within a
// deadline, a body must keep a minimum rate, a body or a reply may not stall,
// an idle kept-alive connection is closed, and a body is bounded per request
// (body_limit) before it is read, so slow, silent or many clients cannot wear
// the process out; nothing a client sends ends the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/http/connection_protocol.h"
#include "pkg/http/message.h"
#include "pkg/http/request_reader.h"

namespace orvane::http {

// Writes one response. Either Reply() once, or WriteHeader() then any number
// of Write() calls: a response started with WriteHeader() without a
// Content-Length header is sent chunked and ends when the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual void Reply(int status, std::string_view content_type, std::string body) = 0;
  virtual void Reply(Response response) = 0;
  // Returns false when the peer is gone; the handler should then return.
  virtual bool WriteHeader(int status, const Headers& headers) = 0;
  virtual bool Write(std::string_view chunk) = 0;
  // Fields to send after the body of a chunked response started with
  // WriteHeader; they go out with the last chunk. Returns false when this
  // response cannot carry trailers (not chunked, a HEAD request, or a writer
  // without the ability), in which case they are dropped.
  virtual bool WriteTrailers(const Headers& trailers) {
    (void)trailers;
    return false;
  }
  // Ends a response whose body was started but cannot be completed: no last
  // chunk is sent and the connection is closed, so the client sees the
  // transfer cut short rather than a complete, shorter body. Before the
  // response started it does nothing.
  virtual void Abort() {}
  // True once the server is shutting down or the peer closed its side:
  // long-running handlers poll this and return.
  virtual bool Stopping() const = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

struct ServerOptions {
  size_t max_body_bytes = 100 * 1024 * 1024;  // beyond: 413
  // A request's own body limit, chosen from its head before any of the body
  // is read (at most max_body_bytes); empty: max_body_bytes for all.
  BodyLimitFn body_limit;
  // The request line and header fields together; beyond, or a single field
  // over 64 KiB: 431.
  size_t max_header_bytes = 1 << 20;
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // The whole time a request's headers may take to arrive: from the hand-over
  // of the connection for its first request, from the first byte for a later
  // one. A client that is slower is cut off (408 when it had sent something).
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // Bodies and replies have no overall time limit, but neither may stall
  // longer than this: no byte of the body arriving, or the peer taking no
  // byte of the reply. A stalled connection is closed.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // A body must arrive at this rate on average (bytes per second), counted
  // from the end of its header after a grace period: a body that trickles
  // in more slowly is cut off, however regularly its bytes come. 0: no rate.
  size_t min_body_rate = 4096;
  std::chrono::milliseconds body_rate_grace{std::chrono::seconds(10)};
  // Connections served at once (at most 1 << 20), and from one client
  // address (0: no bound per address). At a bound, the longest idle
  // kept-alive connection (of that address) is closed for the new one; when
  // none is idle, the new one is answered 503 and closed at once.
  size_t max_connections = 1024;
  size_t max_connections_per_peer = 0;
  // Peers held to max_connections alone (the proxies in front of the
  // server, whose connections are many clients'); none when empty.
  std::function<bool(std::string_view host)> unbounded_peer;
  // Loop threads kept free to take connection events (0: a quarter of the
  // cores, 2 to 4). More run while handlers hold these.
  size_t loop_threads = 0;
  // Handlers that may wait aside at once (see WillBlock in
  // pkg/base/blocking_hint.h): each has its thread's other connections taken
  // on by other loop threads, started as needed, while it waits. Bound it
  // by what the waits are for (the connections of the database pool, say);
  // beyond it a waiting handler keeps its thread. 0: loop_threads.
  size_t max_waiting_aside = 0;
  // Each connection is served on a fiber of its loop thread, so that a
  // handler waiting for a reply sent on the thread's behalf (see
  // pkg/base/loop_fibers.h) gives the thread to its other connections.
  bool serve_on_fibers = true;
  // Called with a short description when a connection fails abnormally.
  std::function<void(std::string_view)> on_error;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  ~Server();  // Shutdown(0) if still running
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; port 0 picks a free port (see port()).
  Result<void> Listen(const std::string& host, uint16_t port);
  uint16_t port() const;
  // Accepts connections on a background thread until Shutdown().
  void Start();
  // Serves an already-accepted, connected socket (ownership passes to the
  // server); `initial` holds bytes already read from it (a multiplexer's peek).
  void ServeFd(int fd, std::string initial = {});
  // Serves an accepted socket in the protocol `factory` makes for it (see
  // connection_protocol.h) instead of HTTP/1.1; ownership passes to the server.
  void ServeWith(int fd, ProtocolFactory factory);
  // Stops accepting, closes idle connections, lets in-flight requests finish
  // within `grace`, then closes every connection and waits for the handlers
  // to return. True when no request had to be cut off at the end of the
  // grace period. Idempotent (a later call returns true).
  bool Shutdown(std::chrono::milliseconds grace);
  // Connections being served now.
  size_t ActiveConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvane::http
