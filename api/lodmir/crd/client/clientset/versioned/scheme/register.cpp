#include "api/lodmir/crd/client/clientset/versioned/scheme/register.h"

#include "api/lodmir/crd/apis/cluster/v1alpha1/kinds.h"
#include "api/lodmir/crd/apis/helm/v1alpha1/kinds.h"

namespace orvane::lodmir::client::scheme {

Result<void> AddToScheme(kube::Scheme& scheme) {
  if (auto r = cluster::v1alpha1::AddToScheme(scheme); !r) return r;
  return helm::v1alpha1::AddToScheme(scheme);
}

const kube::Scheme& Scheme() {
  // A constant table: built once (thread-safe static initialisation), then only read.
  static const kube::Scheme* const scheme = [] {
    auto* s = new kube::Scheme();
    (void)AddToScheme(*s);  // the registrations cannot fail
    return s;
  }();
  return *scheme;
}

}  // namespace orvane::lodmir::client::scheme
