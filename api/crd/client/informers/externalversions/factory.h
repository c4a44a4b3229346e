// The shared informer factory of the orvane.io kinds: Orvane() -> V1alpha1()
// or V1alpha2() -> one accessor per kind, each giving the kind's informer
// record (Informer, Lister). ForResource finds an informer by group, version
// and plural, compared exactly.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "api/crd/client/clientset/versioned/clientset.h"
#include "api/crd/client/gen/informer.h"
#include "api/crd/client/listers/orvane/v1alpha1/listers.h"
#include "api/crd/client/listers/orvane/v1alpha2/listers.h"

namespace orvane::crd::client::informers {

using Factory = gen::InformerFactory<Clientset>;
// The informer record of kind K tied to this clientset type. The per-version aliases below fix K,
// so v1alpha1 and v1alpha2 can both have a QProductResourceInformer without clashing.
template <class K>
using Informer = gen::KindInformer<K, Clientset>;

namespace v1alpha1 {
namespace api = ::orvane::crd::v1alpha1;
using FoldersAuthzInformer = Informer<api::FoldersAuthz>;
using FolderTreeInformer = Informer<api::FolderTree>;
using OrvaneRolesInformer = Informer<api::OrvaneRoles>;
using MembersRolesInformer = Informer<api::MembersRoles>;
using WorkspaceInformer = Informer<api::Workspace>;
using QProductNavigatorInformer = Informer<api::QProductNavigator>;
using NavigatorCategoryInformer = Informer<api::NavigatorCategory>;
using QProductProxyInformer = Informer<api::QProductProxy>;
using QProductResourceInformer = Informer<api::QProductResource>;
using QProductResourcePermissionsInformer = Informer<api::QProductResourcePermissions>;
using QProductVersionInformer = Informer<api::QProductVersion>;
using OrvaneConfigInformer = Informer<api::OrvaneConfig>;
using OrvanePredefinedRoleInformer = Informer<api::OrvanePredefinedRole>;

// Hands out the v1alpha1 informer records. Each accessor builds a record by value around the same
// factory pointer, so calling FolderTrees() twice gives two records over one factory, and nothing
// is cached in this class.
class Interface {
 public:
  explicit Interface(Factory* f) : f_(f) {}
  FolderTreeInformer FolderTrees() const { return FolderTreeInformer(f_); }
  FoldersAuthzInformer FoldersAuthzes() const { return FoldersAuthzInformer(f_); }
  QProductNavigatorInformer QProductNavigators() const { return QProductNavigatorInformer(f_); }
  QProductProxyInformer QProductProxies() const { return QProductProxyInformer(f_); }
  QProductResourcePermissionsInformer QProductResourcePermissionses() const {
    return QProductResourcePermissionsInformer(f_);
  }
  QProductResourceInformer QProductResources() const { return QProductResourceInformer(f_); }
  QProductVersionInformer QProductVersions() const { return QProductVersionInformer(f_); }
  OrvaneConfigInformer OrvaneConfigs() const { return OrvaneConfigInformer(f_); }
  OrvanePredefinedRoleInformer OrvanePredefinedRoles() const { return OrvanePredefinedRoleInformer(f_); }
  OrvaneRolesInformer OrvaneRoleses() const { return OrvaneRolesInformer(f_); }
  MembersRolesInformer MembersRoleses() const { return MembersRolesInformer(f_); }
  NavigatorCategoryInformer NavigatorCategories() const { return NavigatorCategoryInformer(f_); }
  WorkspaceInformer Workspaces() const { return WorkspaceInformer(f_); }

 private:
  // Borrowed, not owned: the factory has to outlive this object, and the records receive the same
  // pointer.
  Factory* f_;
};
}  // namespace v1alpha1

namespace v1alpha2 {
using QProductResourceInformer = Informer<::orvane::crd::v1alpha2::QProductResource>;
// Same pattern as the v1alpha1 class, for the one kind this version has. Its
// QProductResourceInformer is bound to the v1alpha2 type, so the two QProductResources() accessors
// return different types.
class Interface {
 public:
  explicit Interface(Factory* f) : f_(f) {}
  QProductResourceInformer QProductResources() const { return QProductResourceInformer(f_); }

 private:
  Factory* f_;
};
}  // namespace v1alpha2

namespace group {
// Middle step of the chain: picks the version and passes the factory pointer on unchanged. In
// factory.Orvane().V1alpha1().FolderTrees() the temporaries may die at the end of the expression,
// because the record is given the factory pointer and not a pointer to them.
class Interface {
 public:
  explicit Interface(Factory* f) : f_(f) {}
  v1alpha1::Interface V1alpha1() const { return v1alpha1::Interface(f_); }
  v1alpha2::Interface V1alpha2() const { return v1alpha2::Interface(f_); }

 private:
  Factory* f_;
};
}  // namespace group

// Adds the typed entry point to the generic Factory. It declares no state of its own, so the
// informers and their settings are the base's concern.
class SharedInformerFactory : public Factory {
 public:
  // Takes options without a default, unlike NewSharedInformerFactoryWithOptions, which passes an
  // empty list when the caller gives none.
  SharedInformerFactory(std::shared_ptr<const Clientset> client, std::chrono::nanoseconds default_resync,
                        const std::vector<gen::SharedInformerOption>& options);
  // Not const, because the chain carries a non-const Factory pointer to this object; the result
  // must not be used after the factory is gone.
  group::Interface Orvane() { return group::Interface(this); }
};

// A factory over `client` for every namespace unless an option says
// otherwise; informers without a period of their own get `default_resync`.
std::shared_ptr<SharedInformerFactory> NewSharedInformerFactoryWithOptions(
    std::shared_ptr<const Clientset> client, std::chrono::nanoseconds default_resync,
    const std::vector<gen::SharedInformerOption>& options = {});

}  // namespace orvane::crd::client::informers
