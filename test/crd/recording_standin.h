// The Kubernetes API server stand-in, run in the test process behind a
// loopback HTTP server of its own that records every request as it arrives
// (method, path, query, headers, body), so tests assert what reached the
// server.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/http/server.h"
#include "standins/kube-apiserver/api_server.h"
#include "standins/kube-apiserver/default_kinds.h"
#include "test/support/eventually.h"

namespace orvane::testing {

// A request is parsed into a Recorded and appended under a mutex before the API server answers it,
// so a test that has its response can already read the record. The accessors copy out under the
// same mutex, which lets a test look on while handler threads append more. Query keys and values
// stay as they were on the wire, percent-encoding included, so expectations must be written in
// encoded form.
struct Recorded {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::string user_agent;
  std::string content_type;
  std::string body;
  bool Has(const std::string& key) const { return query.count(key) > 0; }
  // A missing key and an empty value both give "", so use Has to tell them apart.
  std::string Q(const std::string& key) const {
    auto it = query.find(key);
    return it == query.end() ? "" : it->second;
  }
};

// Splits at '&' and then at the first '=' of each part, skipping empty parts: "a=1&&b&c=x=y" gives
// a="1", b="" and c="x=y".
inline std::multimap<std::string, std::string> ParseQuery(const std::string& q) {
  std::multimap<std::string, std::string> out;
  size_t start = 0;
  while (start < q.size()) {
    size_t amp = q.find('&', start);
    std::string part = q.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = part.find('=');
    if (!part.empty()) out.emplace(part.substr(0, eq), eq == std::string::npos ? "" : part.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

class RecordingStandIn {
 public:
  RecordingStandIn() {
    namespace k = standins::kubeapiserver;
    k::ApiServerOptions options;
    auto kinds = k::KindRegistry::Parse(k::DefaultKindsText());
    EXPECT_TRUE(kinds) << kinds.error().text();
    options.kinds = std::move(*kinds);
    // Namespaces the tests create objects in besides orvane-system: a create
    // in a namespace that does not exist is refused.
    options.namespaces.insert(options.namespaces.end(), {"team", "other"});
    auto api = k::ApiServer::Create(std::move(options));
    EXPECT_TRUE(api) << api.error().text();
    api_ = std::move(*api);
    server_ = std::make_unique<http::Server>([this](const http::Request& req, http::ResponseWriter& w) {
      Record(req);
      api_->Handle(req, w);
    });
    auto listening = server_->Listen("127.0.0.1", 0);
    EXPECT_TRUE(listening) << listening.error().text();
    // Port 0 leaves the choice of port to the system, so the address is known only after Listen;
    // it is set before Start so that handling begins with it in place.
    api_->set_server_address("127.0.0.1:" + std::to_string(server_->port()));
    server_->Start();
  }
  ~RecordingStandIn() {
    // The server goes first, because its handler calls into api_.
    server_->Shutdown(std::chrono::milliseconds(500));
    api_->Stop();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // With no request recorded this gives an empty Recorded, so a comparison fails instead of
  // reading past the list.
  Recorded Last() const {
    std::lock_guard lock(mu_);
    return requests_.empty() ? Recorded{} : requests_.back();
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return requests_.size();
  }
  // Requests of `method` to `path` (watches included).
  int CountOf(const std::string& method, const std::string& path, bool watch) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : requests_) {
      // The flag selects one side: true counts just requests with watch=true, false just those
      // without it.
      if (r.method == method && r.path == path && (r.Q("watch") == "true") == watch) ++n;
    }
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

 private:
  void Record(const http::Request& req) {
    Recorded r{req.method, req.path, ParseQuery(req.query), "", "", req.body};
    // A missing header leaves the field empty; of repeated headers the first is kept.
    if (const auto& ua = req.headers.Get("User-Agent"); !ua.empty()) r.user_agent = ua.front();
    if (const auto& ct = req.headers.Get("Content-Type"); !ct.empty()) r.content_type = ct.front();
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }

  std::unique_ptr<standins::kubeapiserver::ApiServer> api_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::vector<Recorded> requests_;
};

using testsupport::Eventually;

}  // namespace orvane::testing
