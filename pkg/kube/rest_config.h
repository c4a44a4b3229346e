// Connection settings of a Kubernetes API server: where it is, how to trust
// it, how to authenticate, and the client-side limits (QPS, burst, a shared
// rate limiter, time-out). Built from a kubeconfig file, KUBECONFIG, a master
// URL, or the in-cluster service-account files.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/base/result.h"
#include "pkg/kube/object.h"
#include "pkg/kube/rate_limiter.h"

namespace orvane::kube {

struct TLSClientConfig {
  bool insecure = false;  // skip verification of the server's certificate
  std::string server_name;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string ca_data;  // PEM
  std::string cert_data;
  std::string key_data;
};

struct RestConfig {
  std::string host;      // "https://10.0.0.1:6443" (a bare "host:port" means https)
  std::string api_path;  // "/api" or "/apis"; set by the group clients
  GroupVersion group_version;
  std::string content_type;  // default "application/json"

  std::string bearer_token;
  std::string bearer_token_file;  // re-read periodically, wins over bearer_token
  std::string username;
  std::string password;
  TLSClientConfig tls;

  std::string user_agent;
  float qps = 0;   // 0: 5 per second; below 0: no limiter
  int burst = 0;   // 0: 10
  // Shared by everything built from this setting; wins over qps and burst.
  std::shared_ptr<RateLimiter> rate_limiter;
  std::chrono::milliseconds timeout{0};  // per request; 0: none
};

// "name/version (os/arch) kubernetes/commit" of this executable.
std::string DefaultUserAgent();

// Loads one kubeconfig file, or several separated by ':' (first wins per
// entry), and builds the settings of `context` (empty: current-context).
Result<RestConfig> LoadKubeconfig(const std::string& paths, const std::string& context = "");
// Settings from a kubeconfig text (relative file paths resolve against `dir`).
Result<RestConfig> ParseKubeconfig(const std::string& yaml, const std::string& dir, const std::string& context = "");

// The in-cluster service-account settings: KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT, the token and CA under `account_dir`.
Result<RestConfig> InClusterConfig(const std::string& account_dir = "/var/run/secrets/kubernetes.io/serviceaccount");

// Settings from a master URL and/or kubeconfig path; with both empty, the
// in-cluster settings. A master URL overrides the kubeconfig's server.
Result<RestConfig> BuildConfigFromFlags(const std::string& master_url, const std::string& kubeconfig_path);

// The standard lookup: `kubeconfig_flag`, then $KUBECONFIG, then in-cluster,
// then $HOME/.kube/config.
Result<RestConfig> GetConfig(const std::string& kubeconfig_flag = "");

}  // namespace orvane::kube

namespace orvane::kube {
// A copy of `cfg` ready to be shared by several clients: when it has no rate
// limiter and qps > 0, one token bucket of qps/burst is made for all of them
// (burst must then be above 0). The user agent defaults here too.
Result<RestConfig> WithSharedRateLimiter(const RestConfig& cfg);
}  // namespace orvane::kube
