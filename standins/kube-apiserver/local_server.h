// The stand-in running inside the calling process on a loopback port: what
// tests of Kubernetes clients start, stop and start again.
//
//   auto server = LocalServer::Start(options);   // 127.0.0.1, a free port
//   std::string url = (*server)->url();          // "http://127.0.0.1:NNNNN"
//   (*server)->Stop();                           // ends watches, saves state
//   auto again = LocalServer::Start(options, port);  // same port, same state file
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/result.h"
#include "pkg/http/server.h"
#include "standins/kube-apiserver/api_server.h"

namespace orvane::standins::kubeapiserver {

class LocalServer {
 public:
  // Kinds left empty mean the built-in kinds.yaml.
  static Result<std::unique_ptr<LocalServer>> Start(ApiServerOptions options, uint16_t port = 0);
  ~LocalServer();  // Stop()

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  ApiServer& api() { return *api_; }
  // Closes the port and every connection, ends watches, writes the state file.
  void Stop();

 private:
  LocalServer() = default;

  std::unique_ptr<ApiServer> api_;
  std::unique_ptr<http::Server> server_;
  uint16_t port_ = 0;
  bool stopped_ = false;
};

}  // namespace orvane::standins::kubeapiserver
