// One TCP port for HTTP/1 and gRPC. Each accepted connection is classified by
// its first bytes, read with MSG_PEEK so that nothing is consumed: the HTTP/2
// client preface goes to the gRPC handler, a first line beginning with an
// HTTP/1 method and a space to the HTTP handler (any method name, GET and
// PATCH alike: the HTTP router decides what it serves), anything else is
// closed. A connection that sends too little before the sniff timeout is
// closed. One thread accepts and classifies every connection from one epoll
// set, so a silent peer holds a table entry, never a thread. How many
// connections wait to be classified is bounded in all and per client
// address; at a bound the oldest waiting one (of that address) makes room,
// so a peer that floods the port with silent connections only ever pushes
// out its own, and a new client is classified as soon as it speaks; one
// that ends its side before its protocol is known is closed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::rpc {

struct PortMuxOptions {
  // How long a connection may take to send the bytes that decide its protocol.
  std::chrono::milliseconds sniff_timeout{5000};
  // Called with a short description of a refused or failed connection.
  std::function<void(std::string_view)> on_error;
  // Called once, from the accepting thread, when the listener itself fails
  // (closed or broken under the multiplexer); accepting stops then. Running
  // out of descriptors or memory and errors of single connections are
  // retried, not fatal.
  std::function<void(const Error&)> on_fatal;
  // Connections waiting to be classified at once, and from one client
  // address (0: no bound per address). Beyond, the oldest waiting one (of
  // that address) is closed for the new one.
  size_t max_sniffing = 1024;
  size_t max_sniffing_per_peer = 256;
  // Peers held to max_sniffing alone (the proxies in front of the server).
  std::function<bool(std::string_view host)> unbounded_peer;
};

class PortMux {
 public:
  using FdHandler = std::function<void(int fd)>;

  explicit PortMux(PortMuxOptions options = {});
  ~PortMux();  // Close()
  PortMux(const PortMux&) = delete;
  PortMux& operator=(const PortMux&) = delete;

  // Binds and listens (port 0: any free port).
  Result<void> Listen(const std::string& host, uint16_t port);
  uint16_t port() const;
  // Ownership of the descriptor passes to the handler. Handlers run on the
  // accepting thread and must not block: they hand the connection on.
  void OnGrpc(FdHandler handler);
  void OnHttp(FdHandler handler);
  // Accepts on a background thread until Close() or a fatal listener error.
  void Start();
  // Closes the listener and every connection still being classified; no
  // handler is called after it returns.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

enum class Protocol { kUnknown, kNeedMore, kHttp2, kHttp1 };
// Classifies the first bytes of a connection.
Protocol ClassifyPrefix(std::string_view bytes);

}  // namespace orvane::rpc
