#include "api/crd/client/clientset/versioned/clientset.h"

#include "api/crd/client/clientset/versioned/scheme/register.h"
#include "api/crd/client/gen/group_client.h"

namespace orvane::crd::client {

Result<std::shared_ptr<Clientset>> Clientset::NewForConfig(const kube::RestConfig& cfg) {
  kube::RestConfig copy = cfg;
  if (copy.user_agent.empty()) copy.user_agent = kube::DefaultUserAgent();
  auto transport = kube::Transport::New(copy);
  if (!transport) return Fail(transport.error());
  return NewForConfigAndClient(copy, *transport);
}

Result<std::shared_ptr<Clientset>> Clientset::NewForConfigAndClient(const kube::RestConfig& cfg,
                                                                     std::shared_ptr<kube::Transport> transport) {
  auto copy = gen::WithClientsetRateLimiter(cfg);
  if (!copy) return Fail(copy.error());
  if (!transport) {
    auto t = kube::Transport::New(*copy);
    if (!t) return Fail(t.error());
    transport = *t;
  }
  std::shared_ptr<Clientset> cs(new Clientset());
  auto a1 = v1alpha1::OrvaneV1alpha1Client::NewForConfigAndClient(*copy, transport);
  if (!a1) return Fail(a1.error());
  cs->v1alpha1_ = *a1;
  auto a2 = v1alpha2::OrvaneV1alpha2Client::NewForConfigAndClient(*copy, transport);
  if (!a2) return Fail(a2.error());
  cs->v1alpha2_ = *a2;
  auto d = gen::DiscoveryClient::NewForConfigAndClient(*copy, transport);
  if (!d) return Fail(d.error());
  cs->discovery_ = *d;
  return cs;
}

const kube::Scheme* Clientset::Scheme() const { return &scheme::Scheme(); }

}  // namespace orvane::crd::client
