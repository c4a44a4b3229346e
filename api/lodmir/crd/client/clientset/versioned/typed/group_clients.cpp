/*
 * Holds the factories of both group clients, which differ only in the api namespace that supplies
 * the group and version. Each makes a REST client for its group over the given transport and joins
 * it to the shared scheme.
 */
#include "api/crd/client/gen/group_client.h"
#include "api/lodmir/crd/client/clientset/versioned/scheme/register.h"
#include "api/lodmir/crd/client/clientset/versioned/typed/cluster/v1alpha1/cluster_client.h"
#include "api/lodmir/crd/client/clientset/versioned/typed/helm/v1alpha1/helm_client.h"

namespace orvane::lodmir::client {

Result<std::shared_ptr<cluster::v1alpha1::ClusterV1alpha1Client>>
cluster::v1alpha1::ClusterV1alpha1Client::NewForConfigAndClient(const kube::RestConfig& cfg,
                                                                std::shared_ptr<kube::Transport> transport) {
  auto rest = crd::gen::NewGroupRESTClient(cfg, api::SchemeGroupVersion, std::move(transport));
  if (!rest) return Fail(rest.error());
  // Uses new because the constructor is private. The scheme's address stays valid for the life of
  // the process, so a raw pointer is enough.
  return std::shared_ptr<ClusterV1alpha1Client>(new ClusterV1alpha1Client(*rest, &scheme::Scheme()));
}

Result<std::shared_ptr<helm::v1alpha1::HelmV1alpha1Client>> helm::v1alpha1::HelmV1alpha1Client::NewForConfigAndClient(
    const kube::RestConfig& cfg, std::shared_ptr<kube::Transport> transport) {
  auto rest = crd::gen::NewGroupRESTClient(cfg, api::SchemeGroupVersion, std::move(transport));
  if (!rest) return Fail(rest.error());
  return std::shared_ptr<HelmV1alpha1Client>(new HelmV1alpha1Client(*rest, &scheme::Scheme()));
}

}  // namespace orvane::lodmir::client
