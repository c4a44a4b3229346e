// The clientset's scheme: the orvane.io kinds of v1alpha1 and then v1alpha2.
// Responses are decoded only into kinds it knows.
#pragma once

#include "pkg/base/result.h"
#include "pkg/kube/scheme.h"

namespace orvane::crd::client::scheme {

// Runs the v1alpha1 and then the v1alpha2 registration against `scheme`.
Result<void> AddToScheme(kube::Scheme& scheme);

// The scheme, filled on first use and read-only afterwards.
const kube::Scheme& Scheme();

}  // namespace orvane::crd::client::scheme
