// An HTTP server a stand-in runs in the background of its process or of a
// test: listens on host:port (0: any free port), serves from its own
// threads, and stops with a short grace for the requests in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/result.h"
#include "pkg/http/server.h"

namespace orvane::standins {

class BackgroundServer {
 public:
  ~BackgroundServer() { Stop(); }

  // Starts serving with `handler`; a second Start replaces a stopped server.
  Result<void> Start(const std::string& host, uint16_t port, http::Handler handler);
  // The port listened on; 0 before Start.
  uint16_t port() const { return server_ ? server_->port() : 0; }
  // Waits up to `grace` for the requests in flight, then closes. Safe to
  // call more than once, and before Start.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  std::unique_ptr<http::Server> server_;
};

}  // namespace orvane::standins
