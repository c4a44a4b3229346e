// The orvane.io/v1alpha2 group client and its one typed client.
#pragma once

#include <memory>
#include <string>

#include "api/crd/apis/orvane/v1alpha2/kinds.h"
#include "api/crd/client/gen/typed_client.h"
#include "pkg/kube/rest_config.h"

namespace orvane::crd::client::v1alpha2 {

namespace api = ::orvane::crd::v1alpha2;

using QProductResourceInterface = gen::TypedClient<api::QProductResource>;

// Built like the v1alpha1 client but with its own REST client, since one REST client serves a
// single group version.
class OrvaneV1alpha2Client {
 public:
  // Fails when the transport or the REST client cannot be made; `cfg` itself is not changed.
  static Result<std::shared_ptr<OrvaneV1alpha2Client>> NewForConfigAndClient(
      const kube::RestConfig& cfg, std::shared_ptr<kube::Transport> transport);

  const std::shared_ptr<kube::RESTClient>& RESTClient() const { return rest_; }

  // K should be a kind of v1alpha2, the version rest_ is bound to.
  template <class K>
  gen::TypedClient<K> For(const std::string& ns = "") const {
    return gen::TypedClient<K>(rest_, scheme_, ns);
  }
  QProductResourceInterface QProductResources() const { return For<api::QProductResource>(); }

 private:
  OrvaneV1alpha2Client(std::shared_ptr<kube::RESTClient> rest, const kube::Scheme* scheme)
      : rest_(std::move(rest)), scheme_(scheme) {}
  std::shared_ptr<kube::RESTClient> rest_;
  // Borrowed, so the scheme must outlive this client.
  const kube::Scheme* scheme_;
};
using OrvaneV1alpha2Interface = OrvaneV1alpha2Client;

}  // namespace orvane::crd::client::v1alpha2
