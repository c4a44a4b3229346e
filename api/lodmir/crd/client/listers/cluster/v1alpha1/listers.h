// The Cluster lister over an informer's cache.
#pragma once

#include "api/crd/client/gen/lister.h"
#include "api/lodmir/crd/apis/cluster/v1alpha1/kinds.h"
#include "api/lodmir/crd/client/clientset/versioned/scheme/register.h"

namespace orvane::lodmir::client::listers::cluster::v1alpha1 {

using ClusterLister = crd::gen::Lister<::orvane::lodmir::cluster::v1alpha1::Cluster>;

// Builds a Cluster lister from a shared read-only indexer and the address of the clientset's
// scheme. The indexer comes by value and is moved on, adding no further reference.
inline ClusterLister NewClusterLister(std::shared_ptr<const kube::Indexer> indexer) {
  return ClusterLister(std::move(indexer), &scheme::Scheme());
}

}  // namespace orvane::lodmir::client::listers::cluster::v1alpha1
