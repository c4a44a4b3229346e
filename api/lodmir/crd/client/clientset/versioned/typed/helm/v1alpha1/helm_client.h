// The helm.lodmir.io/v1alpha1 group client and its three typed clients.
#pragma once

#include <memory>
#include <string>

#include "api/crd/client/gen/typed_client.h"
#include "api/lodmir/crd/apis/helm/v1alpha1/kinds.h"
#include "pkg/kube/rest_config.h"

namespace orvane::lodmir::client::helm::v1alpha1 {

namespace api = ::orvane::lodmir::helm::v1alpha1;
using HelmOperationInterface = crd::gen::TypedClient<api::HelmOperation>;
using HelmReleaseInterface = crd::gen::TypedClient<api::HelmRelease>;
using HelmRepoInterface = crd::gen::TypedClient<api::HelmRepo>;

// Serves the three Helm kinds through one REST client and one scheme, so the typed clients differ
// just in their kind and namespace.
class HelmV1alpha1Client {
 public:
  static Result<std::shared_ptr<HelmV1alpha1Client>> NewForConfigAndClient(const kube::RestConfig& cfg,
                                                                           std::shared_ptr<kube::Transport> transport);

  const std::shared_ptr<kube::RESTClient>& RESTClient() const { return rest_; }
  // The typed client is returned by value and shares rest_, so it is cheap to create for each use.
  // An empty ns is the default.
  template <class K>
  crd::gen::TypedClient<K> For(const std::string& ns = "") const {
    return crd::gen::TypedClient<K>(rest_, scheme_, ns);
  }
  // The namespace has no default here, so callers must state it; passing an empty string is the
  // same as calling For without one.
  HelmOperationInterface HelmOperations(const std::string& ns) const { return For<api::HelmOperation>(ns); }
  HelmReleaseInterface HelmReleases(const std::string& ns) const { return For<api::HelmRelease>(ns); }
  // Takes no namespace because HelmRepo is declared as not namespaced in kinds.h.
  HelmRepoInterface HelmRepos() const { return For<api::HelmRepo>(); }

 private:
  HelmV1alpha1Client(std::shared_ptr<kube::RESTClient> rest, const kube::Scheme* scheme)
      : rest_(std::move(rest)), scheme_(scheme) {}
  std::shared_ptr<kube::RESTClient> rest_;
  // Not owned; the scheme lives in a static that is never freed.
  const kube::Scheme* scheme_;
};
using HelmV1alpha1Interface = HelmV1alpha1Client;

}  // namespace orvane::lodmir::client::helm::v1alpha1
