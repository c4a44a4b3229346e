// The container-management clientset's own scheme: cluster.lodmir.io and
// then helm.lodmir.io. It shares nothing with the orvane.io scheme.
#pragma once

#include "pkg/base/result.h"
#include "pkg/kube/scheme.h"

namespace orvane::lodmir::client::scheme {

// Runs the cluster and then the helm registration, stopping at the first error.
Result<void> AddToScheme(kube::Scheme& scheme);

// The scheme, filled on first use and read-only afterwards.
const kube::Scheme& Scheme();

}  // namespace orvane::lodmir::client::scheme
