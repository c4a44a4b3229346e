// The type registry of the controller manager's Kubernetes client.
#pragma once

#include <memory>

#include "pkg/kube/scheme.h"

namespace orvane::controller_manager {

// A scheme knowing, registered in this order: the mesh's networking kinds
// (networking.istio.io/v1alpha3), its security kinds (security.istio.io/v1beta1),
// the orvane.io/v1alpha1 kinds and the core v1 kinds. orvane.io/v1alpha2 is
// left out on purpose: the product-resource reconciler reads it through
// clients of its own.
std::shared_ptr<kube::Scheme> NewScheme();

}  // namespace orvane::controller_manager
