/*
 * Builds the clientset in one pass: settle the config, make sure there is a transport, then create
 * the cluster, helm and discovery clients from the same two. The first step that fails ends the
 * build with its error, so a caller gets a complete clientset or none.
 */
#include "api/lodmir/crd/client/clientset/versioned/clientset.h"

#include "api/crd/client/gen/group_client.h"
#include "api/lodmir/crd/client/clientset/versioned/scheme/register.h"

namespace orvane::lodmir::client {

Result<std::shared_ptr<Clientset>> Clientset::NewForConfig(const kube::RestConfig& cfg) {
  kube::RestConfig copy = cfg;
  auto transport = kube::Transport::New(copy);
  if (!transport) return Fail(transport.error());
  return NewForConfigAndClient(copy, *transport);
}

Result<std::shared_ptr<Clientset>> Clientset::NewForConfigAndClient(const kube::RestConfig& cfg,
                                                                     std::shared_ptr<kube::Transport> transport) {
  // Must come before the group clients are created, since they share the rate limiter through this
  // copy.
  auto copy = crd::gen::WithClientsetRateLimiter(cfg);
  if (!copy) return Fail(copy.error());
  if (!transport) {
    auto t = kube::Transport::New(*copy);
    if (!t) return Fail(t.error());
    transport = *t;
  }
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<Clientset> cs(new Clientset());
  auto c = cluster::v1alpha1::ClusterV1alpha1Client::NewForConfigAndClient(*copy, transport);
  if (!c) return Fail(c.error());
  cs->cluster_ = *c;
  auto h = helm::v1alpha1::HelmV1alpha1Client::NewForConfigAndClient(*copy, transport);
  if (!h) return Fail(h.error());
  cs->helm_ = *h;
  auto d = crd::gen::DiscoveryClient::NewForConfigAndClient(*copy, transport);
  if (!d) return Fail(d.error());
  cs->discovery_ = *d;
  return cs;
}

const kube::Scheme* Clientset::Scheme() const { return &scheme::Scheme(); }

}  // namespace orvane::lodmir::client
