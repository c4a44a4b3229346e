// The orvane.io/v1alpha2 group version: one kind, QProductResource.
#pragma once

#include <vector>

#include "api/crd/apis/orvane/v1alpha2/kinds.h"
#include "pkg/base/result.h"
#include "pkg/kube/scheme.h"

namespace orvane::crd::v1alpha2 {

kube::ResourceInfo QProductResourceResource();
std::vector<kube::ResourceInfo> Kinds();
Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace orvane::crd::v1alpha2
