// The container-management clientset: the cluster.lodmir.io and
// helm.lodmir.io group clients and a discovery client over one HTTP
// transport and one rate limiter.
#pragma once

#include <memory>
#include <string>

#include "api/crd/client/gen/discovery.h"
#include "api/lodmir/crd/client/clientset/versioned/typed/cluster/v1alpha1/cluster_client.h"
#include "api/lodmir/crd/client/clientset/versioned/typed/helm/v1alpha1/helm_client.h"

namespace orvane::lodmir::client {

class Clientset {
 public:
  // Copies `cfg` (the caller's stays as it was) and builds one HTTP
  // transport from the copy as it is: no default user agent is filled in
  // here, so the requests carry the caller's user agent.
  static Result<std::shared_ptr<Clientset>> NewForConfig(const kube::RestConfig& cfg);
  static Result<std::shared_ptr<Clientset>> NewForConfigAndClient(const kube::RestConfig& cfg,
                                                                   std::shared_ptr<kube::Transport> transport);

  const std::shared_ptr<cluster::v1alpha1::ClusterV1alpha1Client>& ClusterV1alpha1() const { return cluster_; }
  const std::shared_ptr<crd::gen::DiscoveryClient>& Discovery() const { return discovery_; }
  const std::shared_ptr<helm::v1alpha1::HelmV1alpha1Client>& HelmV1alpha1() const { return helm_; }

  // The typed client of kind K in its group (what the informers use).
  template <class K>
  crd::gen::TypedClient<K> For(const std::string& ns = "") const {
    if (crd::gen::KindTraits<K>::Info().gvr.group == "cluster.lodmir.io") return cluster_->template For<K>(ns);
    return helm_->template For<K>(ns);
  }
  const kube::Scheme* Scheme() const;

 private:
  Clientset() = default;
  std::shared_ptr<crd::gen::DiscoveryClient> discovery_;
  std::shared_ptr<cluster::v1alpha1::ClusterV1alpha1Client> cluster_;
  std::shared_ptr<helm::v1alpha1::HelmV1alpha1Client> helm_;
};
using Interface = Clientset;

}  // namespace orvane::lodmir::client
