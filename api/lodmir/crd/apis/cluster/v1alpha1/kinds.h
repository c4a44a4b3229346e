// cluster.lodmir.io/v1alpha1 as the client code sees it, and its registration.
#pragma once

#include <vector>

#include "api/crd/client/gen/kind_traits.h"
#include "api/lodmir/crd/apis/cluster/v1alpha1/cluster_types.h"
#include "pkg/base/result.h"
#include "pkg/kube/scheme.h"

namespace orvane::lodmir::cluster::v1alpha1 {
inline const kube::GroupVersion SchemeGroupVersion{"cluster.lodmir.io", "v1alpha1"};
// Registers Cluster (and ClusterList) in `scheme`.
Result<void> AddToScheme(kube::Scheme& scheme);
inline Result<void> Install(kube::Scheme& scheme) { return AddToScheme(scheme); }
}  // namespace orvane::lodmir::cluster::v1alpha1

ORVANE_CRD_KIND(::orvane::lodmir::cluster::v1alpha1::Cluster, ::orvane::lodmir::cluster::v1alpha1::ClusterList,
                ::orvane::lodmir::cluster::v1alpha1::SchemeGroupVersion, "Cluster", "clusters", "cluster", "v1alpha1",
                false, true)
