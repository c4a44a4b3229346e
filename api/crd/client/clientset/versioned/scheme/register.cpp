#include "api/crd/client/clientset/versioned/scheme/register.h"

#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "api/crd/apis/orvane/v1alpha2/register.h"

namespace orvane::crd::client::scheme {

Result<void> AddToScheme(kube::Scheme& scheme) {
  if (auto r = v1alpha1::AddToScheme(scheme); !r) return r;
  return v1alpha2::AddToScheme(scheme);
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

}  // namespace orvane::crd::client::scheme
