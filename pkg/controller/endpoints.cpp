/*
 * Parses bind addresses, answers the health and readiness probes and wraps an HTTP server's start
 * and stop. Named checks sit in two maps under one mutex; Serve copies the map that the path
 * selects, then runs one check or merges the whole set into a single status and body. Endpoint
 * takes any handler, so Serve and ServeMetrics know nothing of the server that calls them.
 */
#include "pkg/controller/endpoints.h"

#include <charconv>
#include <optional>

#include "pkg/base/gofmt.h"
#include "pkg/http/server.h"

namespace orvane::controller {

Result<std::optional<std::pair<std::string, uint16_t>>> ParseBindAddress(const std::string& address) {
  // An empty address means disabled as well, and neither form reaches the port check that would
  // refuse it.
  if (address == "0" || address.empty()) return std::optional<std::pair<std::string, uint16_t>>();
  // The last colon splits host and port, so "[::1]:8080" gives "[::1]" and "8080"; the brackets
  // come off below.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return Fail(gofmt::Sprintf("invalid bind address %q: missing port", address));
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end pointer is what refuses "80x". The range
  // is checked before the cast, which would turn 70000 into 4464.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return Fail(gofmt::Sprintf("invalid bind address %q: bad port", address));
  }
  return std::optional<std::pair<std::string, uint16_t>>(std::pair{host, static_cast<uint16_t>(port)});
}

void ProbeHandler::AddHealthz(const std::string& name, Checker c) {
  std::lock_guard lock(mu_);
  // A name added twice keeps the later check. The empty braces give the default failure: 500,
  // reason withheld.
  healthz_[name] = Check{std::move(c), {}};
}

void ProbeHandler::AddReadyz(const std::string& name, Checker c, CheckFailure failure) {
  std::lock_guard lock(mu_);
  readyz_[name] = Check{std::move(c), failure};
}

bool ProbeHandler::HasHealthz(const std::string& name) const {
  std::lock_guard lock(mu_);
  return healthz_.count(name) > 0;
}

bool ProbeHandler::HasReadyz(const std::string& name) const {
  std::lock_guard lock(mu_);
  return readyz_.count(name) > 0;
}

void ProbeHandler::Serve(const http::Request& req, http::ResponseWriter& w) const {
  std::string path = req.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Checks run on this copy after the lock is released, so a slow one does not block registration
  // and one that calls back into this handler does not deadlock.
  std::map<std::string, Check> checks;
  std::string base;
  {
    std::lock_guard lock(mu_);
    if (path == "/healthz" || path.rfind("/healthz/", 0) == 0) {
      checks = healthz_;
      base = "/healthz";
    } else if (path == "/readyz" || path.rfind("/readyz/", 0) == 0) {
      checks = readyz_;
      base = "/readyz";
    }
  }
  if (base.empty()) {
    w.Reply(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  if (path != base) {
    // The extra 1 skips the slash: "/readyz/ping" with base "/readyz" gives "ping".
    std::string name = path.substr(base.size() + 1);
    auto it = checks.find(name);
    if (it == checks.end()) {
      w.Reply(404, "text/plain; charset=utf-8", "404 page not found\n");
      return;
    }
    auto r = it->second.check();
    if (r) {
      w.Reply(200, "text/plain; charset=utf-8", "ok");
    } else if (it->second.failure.status == 500) {
      w.Reply(500, "text/plain; charset=utf-8", gofmt::Sprintf("internal server error: %v\n", r.error()));
    } else {
      w.Reply(it->second.failure.status, "text/plain; charset=utf-8", gofmt::Sprintf("%v\n", r.error()));
    }
    return;
  }
  bool verbose = req.query.find("verbose") != std::string::npos;
  bool failed = false;
  // 0 means no failure so far. Failures of 503 and then 500 answer 500; with 503 and then 429 the
  // first in name order, 503, stays.
  int status = 0;
  std::string body;
  for (const auto& [name, check] : checks) {
    auto r = check.check();
    if (r) {
      body += "[+]" + name + " ok\n";
      continue;
    }
    failed = true;
    // A fault outweighs a state: 500 when any check with the default failure fails.
    if (status == 0 || check.failure.status == 500) status = check.failure.status;
    body += "[-]" + name + " failed: " + (check.failure.show_reason ? r.error().text() : "reason withheld") + "\n";
  }
  std::string what = base.substr(1);
  // A failed summary lists the checks even without "verbose". With no checks registered nothing
  // fails, and the answer is 200.
  if (failed) {
    w.Reply(status, "text/plain; charset=utf-8", body + what + " check failed\n");
  } else if (verbose) {
    w.Reply(200, "text/plain; charset=utf-8", body + what + " check passed\n");
  } else {
    w.Reply(200, "text/plain; charset=utf-8", "ok");
  }
}

Endpoint::~Endpoint() { Shutdown(); }

Result<std::unique_ptr<Endpoint>> Endpoint::Start(const std::string& host, uint16_t port,
                                                  std::function<void(const http::Request&, http::ResponseWriter&)> h) {
  auto e = std::unique_ptr<Endpoint>(new Endpoint());
  e->server_ = std::make_unique<http::Server>(std::move(h));
  // Listening comes before Start so that a bind error reaches the caller. On failure `e` is
  // destroyed, which calls Shutdown on a server that was not started.
  if (auto r = e->server_->Listen(host, port); !r) {
    return Fail(gofmt::Sprintf("failed to listen on %s:%d: %v", host, port, r.error()));
  }
  e->server_->Start();
  return e;
}

uint16_t Endpoint::port() const { return server_ ? server_->port() : 0; }

void Endpoint::Shutdown() {
  if (server_) server_->Shutdown(std::chrono::milliseconds(1000));
}

void ServeMetrics(const MetricsRegistry& registry, const http::Request& req, http::ResponseWriter& w) {
  // The match is exact: unlike the probes, "/metrics/" with a trailing slash is a 404.
  if (req.path != "/metrics") {
    w.Reply(404, "text/plain; charset=utf-8", "404 page not found\n");
    return;
  }
  w.Reply(200, "text/plain; version=0.0.4; charset=utf-8", registry.Expose());
}

}  // namespace orvane::controller
