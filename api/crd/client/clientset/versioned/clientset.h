// The orvane.io clientset: the v1alpha1 and v1alpha2 group clients and a
// discovery client, all built from one copy of the connection setting over
// one HTTP transport, drawing on one rate limiter.
#pragma once

#include <memory>
#include <string>

#include "api/crd/client/clientset/versioned/typed/orvane/v1alpha1/orvane_client.h"
#include "api/crd/client/clientset/versioned/typed/orvane/v1alpha2/orvane_client.h"
#include "api/crd/client/gen/discovery.h"

namespace orvane::crd::client {

class Clientset {
 public:
  // Copies `cfg` (the caller's stays as it was), fills in the default user
  // agent, builds one HTTP transport from the copy and the clients over it.
  static Result<std::shared_ptr<Clientset>> NewForConfig(const kube::RestConfig& cfg);
  // The same over a transport the caller provides.
  static Result<std::shared_ptr<Clientset>> NewForConfigAndClient(const kube::RestConfig& cfg,
                                                                   std::shared_ptr<kube::Transport> transport);

  const std::shared_ptr<gen::DiscoveryClient>& Discovery() const { return discovery_; }
  const std::shared_ptr<v1alpha1::OrvaneV1alpha1Client>& OrvaneV1alpha1() const { return v1alpha1_; }
  const std::shared_ptr<v1alpha2::OrvaneV1alpha2Client>& OrvaneV1alpha2() const { return v1alpha2_; }

  // The typed client of kind K in its group version (what the informers use).
  template <class K>
  gen::TypedClient<K> For(const std::string& ns = "") const {
    if (gen::KindTraits<K>::Info().gvr.version == "v1alpha2") return v1alpha2_->template For<K>(ns);
    return v1alpha1_->template For<K>(ns);
  }
  const kube::Scheme* Scheme() const;

 private:
  Clientset() = default;
  std::shared_ptr<gen::DiscoveryClient> discovery_;
  std::shared_ptr<v1alpha1::OrvaneV1alpha1Client> v1alpha1_;
  std::shared_ptr<v1alpha2::OrvaneV1alpha2Client> v1alpha2_;
};
using Interface = Clientset;

}  // namespace orvane::crd::client
