/*
 * Builds the v1alpha1 and v1alpha2 group clients, each from a REST client bound to its own group
 * version plus the one clientset scheme.
 */
#include "api/crd/client/clientset/versioned/scheme/register.h"
#include "api/crd/client/clientset/versioned/typed/orvane/v1alpha1/orvane_client.h"
#include "api/crd/client/clientset/versioned/typed/orvane/v1alpha2/orvane_client.h"
#include "api/crd/client/gen/group_client.h"

namespace orvane::crd::client {

Result<std::shared_ptr<v1alpha1::OrvaneV1alpha1Client>> v1alpha1::OrvaneV1alpha1Client::NewForConfigAndClient(
    const kube::RestConfig& cfg, std::shared_ptr<kube::Transport> transport) {
  // Inside the member body, api names the alias of the class's own namespace, here v1alpha1. A
  // null transport is replaced by a new one made from the setting.
  auto rest = gen::NewGroupRESTClient(cfg, api::SchemeGroupVersion, std::move(transport));
  if (!rest) return Fail(rest.error());
  // The constructor is private, so std::make_shared could not reach it.
  return std::shared_ptr<OrvaneV1alpha1Client>(new OrvaneV1alpha1Client(*rest, &scheme::Scheme()));
}

Result<std::shared_ptr<v1alpha2::OrvaneV1alpha2Client>> v1alpha2::OrvaneV1alpha2Client::NewForConfigAndClient(
    const kube::RestConfig& cfg, std::shared_ptr<kube::Transport> transport) {
  auto rest = gen::NewGroupRESTClient(cfg, api::SchemeGroupVersion, std::move(transport));
  if (!rest) return Fail(rest.error());
  return std::shared_ptr<OrvaneV1alpha2Client>(new OrvaneV1alpha2Client(*rest, &scheme::Scheme()));
}

}  // namespace orvane::crd::client
