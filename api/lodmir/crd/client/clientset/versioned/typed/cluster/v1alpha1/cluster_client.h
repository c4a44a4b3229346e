// The cluster.lodmir.io/v1alpha1 group client and its Cluster client.
#pragma once

#include <memory>
#include <string>

#include "api/crd/client/gen/typed_client.h"
#include "api/lodmir/crd/apis/cluster/v1alpha1/kinds.h"
#include "pkg/kube/rest_config.h"

namespace orvane::lodmir::client::cluster::v1alpha1 {

namespace api = ::orvane::lodmir::cluster::v1alpha1;
using ClusterInterface = crd::gen::TypedClient<api::Cluster>;

// Pairs one REST client for the group with the scheme and hands both to the typed clients it
// creates. It holds no per-kind state.
class ClusterV1alpha1Client {
 public:
  static Result<std::shared_ptr<ClusterV1alpha1Client>> NewForConfigAndClient(
      const kube::RestConfig& cfg, std::shared_ptr<kube::Transport> transport);

  const std::shared_ptr<kube::RESTClient>& RESTClient() const { return rest_; }
  // Builds a new typed client on each call; they share rest_. K should be a kind of this group,
  // because rest_ was made for its group and version.
  template <class K>
  crd::gen::TypedClient<K> For(const std::string& ns = "") const {
    return crd::gen::TypedClient<K>(rest_, scheme_, ns);
  }
  ClusterInterface Clusters() const { return For<api::Cluster>(); }

 private:
  ClusterV1alpha1Client(std::shared_ptr<kube::RESTClient> rest, const kube::Scheme* scheme)
      : rest_(std::move(rest)), scheme_(scheme) {}
  std::shared_ptr<kube::RESTClient> rest_;
  // Not owned. It points to the clientset's static scheme, which is never destroyed.
  const kube::Scheme* scheme_;
};
using ClusterV1alpha1Interface = ClusterV1alpha1Client;

}  // namespace orvane::lodmir::client::cluster::v1alpha1
