// The manager's HTTP endpoints: Prometheus metrics and the health and
// readiness probes with named checks.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "pkg/base/result.h"
#include "pkg/controller/metrics.h"

namespace orvane::http {
class Server;
struct Request;
class ResponseWriter;
}  // namespace orvane::http

namespace orvane::controller {

// A check: Ok() when healthy, else the reason.
using Checker = std::function<Result<void>()>;

// ":8080" -> {"0.0.0.0", 8080}; "127.0.0.1:0" -> {"127.0.0.1", 0}; "0" means
// disabled (nullopt). Anything else is an error.
Result<std::optional<std::pair<std::string, uint16_t>>> ParseBindAddress(const std::string& address);

class ProbeHandler {
 public:
  void AddHealthz(const std::string& name, Checker c);
  void AddReadyz(const std::string& name, Checker c);
  bool HasHealthz(const std::string& name) const;
  bool HasReadyz(const std::string& name) const;
  // Serves /healthz, /readyz and /healthz/<name>, /readyz/<name>; "?verbose" lists every check.
  void Serve(const http::Request& req, http::ResponseWriter& w) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Checker> healthz_, readyz_;
};

// A started HTTP server on a bind address.
class Endpoint {
 public:
  ~Endpoint();
  static Result<std::unique_ptr<Endpoint>> Start(const std::string& host, uint16_t port,
                                                 std::function<void(const http::Request&, http::ResponseWriter&)> handler);
  uint16_t port() const;
  void Shutdown();

 private:
  std::unique_ptr<http::Server> server_;
};

void ServeMetrics(const MetricsRegistry& registry, const http::Request& req, http::ResponseWriter& w);

}  // namespace orvane::controller
