#include "api/crd/apis/orvane/v1alpha2/register.h"

namespace orvane::crd::v1alpha2 {

kube::ResourceInfo QProductResourceResource() { return gen::KindTraits<QProductResource>::Info(); }

std::vector<kube::ResourceInfo> Kinds() { return {QProductResourceResource()}; }

Result<void> AddToScheme(kube::Scheme& scheme) {
  for (const auto& info : Kinds()) scheme.Add(info);
  return Ok();
}

}  // namespace orvane::crd::v1alpha2
