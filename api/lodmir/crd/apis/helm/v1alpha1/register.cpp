/*
 * Enters the three Helm kinds into a caller's scheme from their KindTraits, and reports success in
 * every case.
 */
#include "api/lodmir/crd/apis/helm/v1alpha1/kinds.h"

namespace orvane::lodmir::helm::v1alpha1 {

Result<void> AddToScheme(kube::Scheme& scheme) {
  scheme.Add(crd::gen::KindTraits<HelmOperation>::Info());
  scheme.Add(crd::gen::KindTraits<HelmRelease>::Info());
  scheme.Add(crd::gen::KindTraits<HelmRepo>::Info());
  return Ok();
}

}  // namespace orvane::lodmir::helm::v1alpha1
