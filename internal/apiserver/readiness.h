// Whether the API server can decide requests yet. Every request is decided
// from the authorization snapshots; until they have been built from the
// informers' first lists, an answer would refuse legitimate callers (a
// check against an empty snapshot grants nothing). So until then the server
// answers its probes only: /healthz (liveness) as always, /readyz with 503,
// every other HTTP request with 503 and a plain text saying why, and direct
// gRPC calls with Unavailable and the same text.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "pkg/http/server.h"
#include "pkg/rpc/http_router.h"
#include "pkg/rpc/method_table.h"

namespace orvane::domain {
class IAuthzEngine;
}

namespace orvane::apiserver {

// The answer given while not ready.
inline constexpr const char* kNotReadyText =
    "the API server is starting: its authorization snapshots are not built yet";

class Readiness : public std::enable_shared_from_this<Readiness> {
 public:
  Readiness() = default;
  ~Readiness();  // stops the watch
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Once the informers have synced: marks that moment on `cache` and watches
  // until every snapshot has been built since, asking again for builds while
  // one fails. Without a cache (nothing to wait for) ready at once.
  //
  // `adminId` (when not empty) is the administrator whose platform role the
  // start-up has just made sure of: readiness also waits until the
  // snapshots grant that account its role. Until the controller manager has
  // mirrored the binding, the roles builds take it from the database (see
  // IAuthzEngine::HoldAdministratorUntilMirrored, set by the
  // caller), so this holds in either start order.
  void Watch(domain::IAuthzEngine* cache, std::string adminId = "");
  bool Ready() const { return ready_.load(); }
  // Ends the watch (before the cache goes away).
  void Stop();

  // The router step in front of every other: the gate above, which also
  // answers GET /readyz. (It and the interceptor hold the object.)
  rpc::Middleware Gate() const;
  // GET /readyz: 200 "OK" when ready, else 503 with kNotReadyText.
  void ServeReadyz(const http::Request& request, http::ResponseWriter& w) const;
  // The outermost unary interceptor of direct gRPC calls.
  rpc::UnaryInterceptor Interceptor() const;

 private:
  std::atomic<bool> ready_{false};
  std::jthread watch_;
};

}  // namespace orvane::apiserver
