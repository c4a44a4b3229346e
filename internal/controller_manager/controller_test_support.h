// Test support of the reconciler tests: the Kubernetes API server stand-in
// in the test process behind a small front that records requests and can
// answer chosen writes with an update conflict (or as forbidden), and a controller manager
// over it that runs on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "internal/controller_manager/scheme.h"
#include "pkg/controller/manager.h"
#include "pkg/http/server.h"
#include "standins/kube-apiserver/api_server.h"
#include "standins/kube-apiserver/default_kinds.h"

namespace orvane::controller_manager::cmtest {

using namespace std::chrono_literals;

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

struct SeenRequest {
  std::string method, path;
};

class KubeFront {
 public:
  KubeFront() {
    namespace k = ::orvane::standins::kubeapiserver;
    k::ApiServerOptions options;
    auto kinds = k::KindRegistry::Parse(k::DefaultKindsText());
    EXPECT_TRUE(kinds) << kinds.error().text();
    options.kinds = std::move(*kinds);
    auto api = k::ApiServer::Create(std::move(options));
    EXPECT_TRUE(api) << api.error().text();
    api_ = std::move(*api);
    server_ = std::make_unique<http::Server>([this](const http::Request& req, http::ResponseWriter& w) {
      Handle(req, w);
    });
    EXPECT_TRUE(server_->Listen("127.0.0.1", 0));
    api_->set_server_address("127.0.0.1:" + std::to_string(server_->port()));
    server_->Start();
  }
  ~KubeFront() {
    server_->Shutdown(500ms);
    api_->Stop();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  kube::RestConfig Config() const {
    kube::RestConfig cfg;
    cfg.host = url();
    cfg.qps = -1;
    return cfg;
  }

  // The next n PUT requests whose path ends with `suffix` are answered with
  // 409 Conflict.
  void ConflictNextPuts(int n, std::string suffix) {
    std::lock_guard lock(mu_);
    conflicts_ = n;
    conflictSuffix_ = std::move(suffix);
    refusal_ = 409;
  }
  // The same with 403 Forbidden, as a cluster refuses a verb its role lacks.
  void ForbidNextPuts(int n, std::string suffix) {
    ConflictNextPuts(n, std::move(suffix));
    std::lock_guard lock(mu_);
    refusal_ = 403;
  }
  // The requests of `method` whose path contains `part`.
  std::vector<SeenRequest> Seen(const std::string& method, const std::string& part = "") const {
    std::lock_guard lock(mu_);
    std::vector<SeenRequest> out;
    for (const auto& s : seen_) {
      if (s.method == method && s.path.find(part) != std::string::npos) out.push_back(s);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  static bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
  }

  void Handle(const http::Request& req, http::ResponseWriter& w) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.path});
      if (req.method == "PUT" && conflicts_ > 0 && EndsWith(req.path, conflictSuffix_)) {
        --conflicts_;
        const bool forbidden = refusal_ == 403;
        nlohmann::json s{{"kind", "Status"},
                         {"apiVersion", "v1"},
                         {"metadata", nlohmann::json::object()},
                         {"status", "Failure"},
                         {"reason", forbidden ? "Forbidden" : "Conflict"},
                         {"message", forbidden ? "the request is forbidden: the role grants no such verb"
                                               : "Operation cannot be fulfilled: the object has been modified"},
                         {"code", refusal_}};
        w.Reply(refusal_, "application/json", s.dump());
        return;
      }
    }
    api_->Handle(req, w);
  }

  std::unique_ptr<::orvane::standins::kubeapiserver::ApiServer> api_;
  std::unique_ptr<http::Server> server_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  int conflicts_ = 0;
  int refusal_ = 409;
  std::string conflictSuffix_;
};

// A manager over the front, without endpoints and (unless `tune` asks for
// it) leader election. Start() runs it on a thread; the destructor stops it
// and waits.
class ManagerRunner {
 public:
  explicit ManagerRunner(const KubeFront& front, std::function<void(controller::ManagerOptions&)> tune = nullptr) {
    controller::ManagerOptions options;
    options.scheme = NewScheme();
    options.metrics_bind_address = "0";
    options.health_probe_bind_address = "0";
    if (tune) tune(options);
    auto m = controller::Manager::New(front.Config(), options);
    EXPECT_TRUE(m) << m.error().text();
    mgr_ = std::move(*m);
    auto cs = crd::client::Clientset::NewForConfig(front.Config());
    EXPECT_TRUE(cs) << cs.error().text();
    clientset_ = *cs;
  }
  ~ManagerRunner() { Stop(); }

  controller::Manager& mgr() { return *mgr_; }
  const crd::client::Clientset& clientset() const { return *clientset_; }
  const crd::client::v1alpha1::OrvaneV1alpha1Client& v1() const { return *clientset_->OrvaneV1alpha1(); }

  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      auto r = mgr_->Start(stop);
      EXPECT_TRUE(r) << r.error().text();
    });
  }
  void Stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::unique_ptr<controller::Manager> mgr_;
  std::shared_ptr<crd::client::Clientset> clientset_;
  std::jthread thread_;
};

}  // namespace orvane::controller_manager::cmtest
