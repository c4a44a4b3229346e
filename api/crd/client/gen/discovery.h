// The discovery client of a clientset: the API groups, the resources of one
// group version and the server's version, as the server's JSON documents.
// It shares the clientset's HTTP transport and rate limiter.
#pragma once

#include <memory>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/kube/object.h"
#include "pkg/kube/rest_client.h"
#include "pkg/kube/rest_config.h"

namespace orvane::crd::gen {

class DiscoveryClient {
 public:
  static Result<std::shared_ptr<DiscoveryClient>> NewForConfigAndClient(const kube::RestConfig& cfg,
                                                                        std::shared_ptr<kube::Transport> transport);

  // The APIGroupList of /apis, with the core group of /api first.
  Result<kube::Object> ServerGroups(const Context& ctx) const;
  // The APIResourceList of a group version ("v1" for the core group).
  Result<kube::Object> ServerResourcesForGroupVersion(const Context& ctx, const std::string& group_version) const;
  // The version document of /version.
  Result<kube::Object> ServerVersion(const Context& ctx) const;
  // The REST client of /apis.
  const std::shared_ptr<kube::RESTClient>& RESTClient() const { return apis_; }

 private:
  DiscoveryClient() = default;
  std::shared_ptr<kube::RESTClient> api_, apis_, version_;
};

}  // namespace orvane::crd::gen
