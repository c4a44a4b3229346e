#include "internal/apiserver/readiness.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/infra/log/log.h"
#include "internal/domain/authz_engine.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver {

namespace {
// How often the watch looks, and how long a build may stay missing before
// the snapshots are asked for again (a build that failed publishes nothing).
constexpr auto kReadinessPoll = std::chrono::milliseconds(20);
constexpr auto kReadinessRebuild = std::chrono::seconds(2);
// A permission the administrator's role ("*.*.*") grants.
constexpr const char* kAdminProbePermission = "orvane.role.list";
}  // namespace

Readiness::~Readiness() { Stop(); }

void Readiness::Stop() {
  if (watch_.joinable()) {
    watch_.request_stop();
    watch_.join();
  }
}

void Readiness::Watch(domain::IAuthzEngine* cache, std::string adminId) {
  if (cache == nullptr) {
    ready_.store(true);
    return;
  }
  cache->MarkSourcesSynced();
  watch_ = std::jthread([this, cache, adminId = std::move(adminId)](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    auto asked = std::chrono::steady_clock::now();
    // The administrator's role grants every permission: any one shows that
    // both its binding and the role's permissions are in the snapshots
    // (from the mirrors, or from the database until the mirrors carry them),
    // whichever process started first.
    auto adminMirrored = [&] {
      return adminId.empty() || cache->VerifyGlobalPermission(adminId, {}, kAdminProbePermission).value_or(false);
    };
    bool waitingLogged = false;
    while (!stop.stop_requested()) {
      if (cache->SnapshotsBuiltSinceSync()) {
        if (adminMirrored()) {
          ready_.store(true);
          log::Info("api server is ready: the authorization snapshots are built");
          return;
        }
        if (!waitingLogged) {
          log::Info("api server waits for the administrator's role to reach the authorization snapshots");
          waitingLogged = true;
        }
      }
      if (std::chrono::steady_clock::now() - asked >= kReadinessRebuild) {
        cache->RequestSnapshotBuilds();
        asked = std::chrono::steady_clock::now();
      }
      std::unique_lock lock(mu);
      cv.wait_for(lock, stop, kReadinessPoll, [] { return false; });
    }
  });
}

rpc::Middleware Readiness::Gate() const {
  return [self = shared_from_this()](const http::Request& request, http::ResponseWriter& w,
                                     const http::Handler& next) {
    const std::string_view path = rpc::PathOf(request);
    // The probe is answered here, ahead of the permission check (which
    // knows only the routes of its tables).
    if (path == "/readyz" && request.method == "GET") return self->ServeReadyz(request, w);
    if (self->Ready() || path == "/healthz") return next(request, w);
    w.Reply(503, "text/plain; charset=utf-8", kNotReadyText);
  };
}

void Readiness::ServeReadyz(const http::Request&, http::ResponseWriter& w) const {
  if (ready_.load()) {
    w.Reply(200, "text/plain; charset=utf-8", "OK");
  } else {
    w.Reply(503, "text/plain; charset=utf-8", kNotReadyText);
  }
}

rpc::UnaryInterceptor Readiness::Interceptor() const {
  return [self = shared_from_this()](const Context& ctx, const rpc::Message& request, const rpc::UnaryServerInfo&,
                                     const rpc::UnaryHandler& next) -> Result<rpc::MessagePtr> {
    if (!self->Ready()) return Fail(rpc::StatusError(rpc::Code::kUnavailable, kNotReadyText));
    return next(ctx, request);
  };
}

}  // namespace orvane::apiserver
