/*
 * Registers Cluster in a scheme from its KindTraits record; AddToScheme always returns Ok.
 */
#include "api/lodmir/crd/apis/cluster/v1alpha1/kinds.h"

namespace orvane::lodmir::cluster::v1alpha1 {

Result<void> AddToScheme(kube::Scheme& scheme) {
  scheme.Add(crd::gen::KindTraits<Cluster>::Info());
  return Ok();
}

}  // namespace orvane::lodmir::cluster::v1alpha1
