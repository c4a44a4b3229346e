// One TCP port for HTTP/1 and gRPC. Each accepted connection is classified by
// its first bytes, read with MSG_PEEK so that nothing is consumed: the HTTP/2
// client preface goes to the gRPC handler, a first line beginning with an
// HTTP/1 method and a space to the HTTP handler (any method name, GET and
// PATCH alike: the HTTP router decides what it serves), anything else is
// closed. A connection that sends too little before the sniff timeout is
// closed; classification runs on its own thread per connection (up to a
// limit), so a silent peer never delays others.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/result.h"

namespace orvane::rpc {

struct PortMuxOptions {
  std::chrono::milliseconds sniff_timeout{10000};
  // Called with a short description of a refused or failed connection.
  std::function<void(std::string_view)> on_error;
  // Called once, from the accepting thread, when the listener itself fails
  // (closed or broken under the multiplexer); accepting stops then. Running
  // out of descriptors or memory and errors of single connections are
  // retried, not fatal.
  std::function<void(const Error&)> on_fatal;
  // Connections being classified at once (one thread each); one beyond is
  // closed at once.
  size_t max_sniffing = 1024;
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
  // Ownership of the descriptor passes to the handler.
  void OnGrpc(FdHandler handler);
  void OnHttp(FdHandler handler);
  // Accepts on a background thread until Close() or a fatal listener error.
  void Start();
  // Closes the listener and every connection still being classified.
  void Close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

enum class Protocol { kUnknown, kNeedMore, kHttp2, kHttp1 };
// Classifies the first bytes of a connection.
Protocol ClassifyPrefix(std::string_view bytes);

}  // namespace orvane::rpc
