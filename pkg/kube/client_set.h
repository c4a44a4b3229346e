// REST clients of several group versions built from one connection setting:
// one HTTP client (transport) and one rate limiter shared by all of them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/result.h"
#include "pkg/kube/rest_client.h"
#include "pkg/kube/rest_config.h"

namespace orvane::kube {

class RESTClientSet {
 public:
  // Copies `cfg` (the caller's stays as it was), fills in the default user
  // agent, makes the shared token bucket when qps > 0 and no limiter is set
  // (burst must then be above 0), and builds the one HTTP client.
  static Result<std::shared_ptr<RESTClientSet>> NewForConfig(const RestConfig& cfg);

  // The REST client of a group version, made on first use.
  Result<std::shared_ptr<RESTClient>> For(const GroupVersion& gv);
  const RestConfig& config() const { return cfg_; }
  const std::shared_ptr<Transport>& transport() const { return transport_; }

 private:
  RESTClientSet() = default;
  RestConfig cfg_;
  std::shared_ptr<Transport> transport_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RESTClient>> clients_;
};

}  // namespace orvane::kube
