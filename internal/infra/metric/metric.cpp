/*
 * Keeps one metrics registry for the whole process and serves its text over HTTP from one server,
 * started by the first init call.
 */
#include "internal/infra/metric/metric.h"

#include "internal/infra/log/log.h"
#include "pkg/http/server.h"

namespace orvane::metric {

const std::vector<double>& HistogramBoundaries() {
  static const std::vector<double> b{1, 2, 5, 10, 20, 50};
  return b;
}

metrics::Registry& DefaultRegistry() {
  static metrics::Registry* registry = [] {
    auto* r = new metrics::Registry();  // lives for the whole process
    metrics::AddProcessCollector(*r);
    return r;
  }();
  return *registry;
}

metrics::Registry& InitMeterOn(const std::string& host, const std::string& path, int64_t port) {
  auto& registry = DefaultRegistry();
  // The server runs until the process ends.
  static http::Server* server = nullptr;
  // Only the first call's host, path and port count; later calls just hand back the registry.
  if (server) return registry;
  // path is copied because the handler outlives this call; the registry is never destroyed, so a
  // reference to it stays valid.
  server = new http::Server([&registry, path](const http::Request& req, http::ResponseWriter& w) {
    if (req.path != path) {
      w.Reply(404, "text/plain; charset=utf-8", "404 page not found\n");
      return;
    }
    w.Reply(200, metrics::kTextContentType, registry.Expose());
  });
  if (auto r = server->Listen(host, static_cast<uint16_t>(port)); !r) log::Fatalf("%s", r.error().text());
  server->Start();
  log::Info("Prometheus server running on ", gofmt::Sprintf(":%d", port));
  return registry;
}

metrics::Registry& InitMeter(const std::string& path, int64_t port) { return InitMeterOn("0.0.0.0", path, port); }

}  // namespace orvane::metric
