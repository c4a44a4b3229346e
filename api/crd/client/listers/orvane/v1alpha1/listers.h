// Listers of the orvane.io/v1alpha1 kinds over an informer's cache.
#pragma once

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "api/crd/client/clientset/versioned/scheme/register.h"
#include "api/crd/client/gen/lister.h"

namespace orvane::crd::client::listers::v1alpha1 {

namespace api = ::orvane::crd::v1alpha1;

using FoldersAuthzLister = gen::Lister<api::FoldersAuthz>;
using FoldersAuthzNamespaceLister = gen::NamespaceLister<api::FoldersAuthz>;
using FolderTreeLister = gen::Lister<api::FolderTree>;
using FolderTreeNamespaceLister = gen::NamespaceLister<api::FolderTree>;
using OrvaneRolesLister = gen::Lister<api::OrvaneRoles>;
using OrvaneRolesNamespaceLister = gen::NamespaceLister<api::OrvaneRoles>;
using MembersRolesLister = gen::Lister<api::MembersRoles>;
using WorkspaceLister = gen::Lister<api::Workspace>;
using QProductNavigatorLister = gen::Lister<api::QProductNavigator>;
using NavigatorCategoryLister = gen::Lister<api::NavigatorCategory>;
using QProductProxyLister = gen::Lister<api::QProductProxy>;
using QProductResourceLister = gen::Lister<api::QProductResource>;
using QProductResourcePermissionsLister = gen::Lister<api::QProductResourcePermissions>;
using QProductVersionLister = gen::Lister<api::QProductVersion>;
using OrvaneConfigLister = gen::Lister<api::OrvaneConfig>;
using OrvanePredefinedRoleLister = gen::Lister<api::OrvanePredefinedRole>;

// The lister of kind K over `indexer`, decoding with the clientset scheme.
template <class K>
gen::Lister<K> NewLister(std::shared_ptr<const kube::Indexer> indexer) {
  // K cannot be deduced from the argument, so callers name it, as in
  // NewLister<api::Workspace>(indexer). The lister shares ownership of the indexer but keeps only
  // a raw pointer to the scheme, and passes that pointer on to the namespace listers it creates,
  // so the scheme must outlive them all. The scheme decodes only when the indexer has no decoder
  // of its own; otherwise lookups return the indexer's shared decoded objects and the scheme goes
  // unused.
  return gen::Lister<K>(std::move(indexer), &scheme::Scheme());
}

}  // namespace orvane::crd::client::listers::v1alpha1
