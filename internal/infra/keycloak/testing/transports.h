// Test transports for the admin client: one that hands requests straight to
// an in-process identity-server stand-in, and one that answers from a script.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/infra/keycloak/kelvoro/transport.h"
#include "standins/identity-server/identity_server.h"

namespace orvane::keycloak::testing {

inline constexpr char kStandinBase[] = "http://127.0.0.1:8080";

// Splits "http://host/path?query" into a server-side request.
inline http::Request ToServerRequest(const http::ClientRequest& req) {
  http::Request r;
  r.method = req.method;
  std::string url = req.url;
  auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  std::string host = rest.substr(0, slash);
  r.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  r.query = q == std::string::npos ? "" : r.target.substr(q + 1);
  r.headers = req.headers;
  r.headers.Set("Host", host);
  r.body = req.body;
  r.remote_address = "127.0.0.1:40000";
  return r;
}

// A request straight to the stand-in, as its control routes ("/_standin/...")
// and the tests' direct calls send it: no token, and `body` (unless null) as
// JSON.
inline http::Response StandinControl(standins::identity::IdentityServer& server, const std::string& method,
                                     const std::string& path, const nlohmann::json& body = nullptr) {
  http::Request r;
  r.method = method;
  r.path = path;
  r.headers.Set("Content-Type", "application/json");
  if (!body.is_null()) r.body = body.dump();
  return server.Handle(r);
}

class StandinTransport final : public kelvoro::Transport {
 public:
  explicit StandinTransport(standins::identity::IdentityServer& server) : server_(server) {}
  Result<http::ClientResponse> Do(const Context& ctx, const http::ClientRequest& req) override {
    if (ctx.Done()) return Fail(ctx.Err());
    if (drop_next > 0) {
      --drop_next;
      return Fail("connection reset by peer");
    }
    http::Response resp = server_.Handle(ToServerRequest(req));
    return http::ClientResponse{resp.status, resp.headers, resp.body};
  }
  std::atomic<int> drop_next{0};

 private:
  standins::identity::IdentityServer& server_;
};

// Answers each request with the next scripted answer, and keeps the requests.
class ScriptedTransport final : public kelvoro::Transport {
 public:
  struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    std::string error;  // non-empty: the exchange fails with this text
    http::Headers headers;
  };
  void Push(Answer a) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(a));
  }
  Result<http::ClientResponse> Do(const Context&, const http::ClientRequest& req) override {
    std::lock_guard lock(mu_);
    requests.push_back(req);
    if (answers_.empty()) return Fail("no scripted answer");
    Answer a = answers_.front();
    answers_.pop_front();
    if (!a.error.empty()) return Fail(a.error);
    http::ClientResponse r{a.status, a.headers, a.body};
    if (!a.content_type.empty()) r.headers.Set("Content-Type", a.content_type);
    return r;
  }
  std::vector<http::ClientRequest> requests;

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;
};

}  // namespace orvane::keycloak::testing
