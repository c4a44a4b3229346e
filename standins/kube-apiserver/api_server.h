// The stand-in's request handling: authentication, discovery, routing of
// resource paths to the store, watches streamed as newline-delimited JSON.
// It knows nothing of sockets: Handle() serves one request through a
// ResponseWriter, so it runs behind the HTTP server or directly in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/http/server.h"
#include "standins/kube-apiserver/crd.h"
#include "standins/kube-apiserver/kinds.h"
#include "standins/kube-apiserver/state_file.h"
#include "standins/kube-apiserver/store.h"

namespace orvane::standins::kubeapiserver {

struct ApiServerOptions {
  KindRegistry kinds;
  std::string token;       // bearer token every request must carry; empty: none
  std::string state_file;  // empty: nothing kept across restarts
  std::chrono::milliseconds save_delay{200};
  StoreOptions store;
  std::chrono::milliseconds bookmark_interval{std::chrono::seconds(60)};
  std::chrono::seconds default_watch_timeout{1800};  // when the client sends no timeoutSeconds
  std::string server_address = "127.0.0.1:6443";  // advertised in /api
  bool log_requests = false;  // one line per request on stderr: method, target, status, user agent, host
  // Namespaces made at start when missing (the Namespace kind served): a
  // cluster's own and orvane-system, which installing the system makes; add
  // any other that a test or a local run needs before its first create.
  std::vector<std::string> namespaces = {"default", "kube-system", "kube-public", "kube-node-lease", "orvane-system"};
  // Groups served from CustomResourceDefinitions only, from the start: their
  // built-in kinds are not served (crd.h). A group gets this once it has a
  // definition anyway.
  std::vector<std::string> crd_groups;
};

class ApiServer {
 public:
  // Loads the state file when one is named and exists.
  static Result<std::unique_ptr<ApiServer>> Create(ApiServerOptions options);
  ~ApiServer();

  void Handle(const http::Request& request, http::ResponseWriter& writer);
  // Ends every watch and writes the state file; later requests still work.
  void Stop();

  Store& store() { return *store_; }
  void set_server_address(std::string address) { options_.server_address = std::move(address); }

 private:
  explicit ApiServer(ApiServerOptions options);
  // Serves what the stored definitions define (crd_sync.cpp).
  void SyncDefinitions();
  void ApplyDefinitions(const std::vector<ObjectPtr>& definitions);

  ApiServerOptions options_;
  std::unique_ptr<Definitions> definitions_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<StateSaver> saver_;
  std::atomic<bool> stopping_{false};
};

}  // namespace orvane::standins::kubeapiserver
