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

// How a failing check answers. By default 500 with its reason kept in the
// process; a check whose failure is a state rather than a fault (a standby
// replica) answers with its own status and may show its reason, so that a
// probe or an operator can tell the two apart.
struct CheckFailure {
  int status = 500;
  bool show_reason = false;
};

// ":8080" -> {"0.0.0.0", 8080}; "127.0.0.1:0" -> {"127.0.0.1", 0}; "0" means
// disabled (nullopt). Anything else is an error.
Result<std::optional<std::pair<std::string, uint16_t>>> ParseBindAddress(const std::string& address);

class ProbeHandler {
 public:
  void AddHealthz(const std::string& name, Checker c);
  void AddReadyz(const std::string& name, Checker c, CheckFailure failure = {});
  bool HasHealthz(const std::string& name) const;
  bool HasReadyz(const std::string& name) const;
  // Serves /healthz, /readyz and /healthz/<name>, /readyz/<name>; "?verbose"
  // lists every check. The summary fails with 500 when a check with the
  // default failure fails, else with the failing checks' own status.
  void Serve(const http::Request& req, http::ResponseWriter& w) const;

 private:
  struct Check {
    Checker check;
    CheckFailure failure;
  };
  mutable std::mutex mu_;
  std::map<std::string, Check> healthz_, readyz_;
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
