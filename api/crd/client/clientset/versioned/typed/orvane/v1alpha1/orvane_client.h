// The orvane.io/v1alpha1 group client: one REST client for the group version,
// shared by the thirteen typed clients it hands out.
#pragma once

#include <memory>
#include <string>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "api/crd/client/gen/typed_client.h"
#include "pkg/kube/rest_config.h"

namespace orvane::crd::client::v1alpha1 {

namespace api = ::orvane::crd::v1alpha1;

using FoldersAuthzInterface = gen::TypedClient<api::FoldersAuthz>;
using FolderTreeInterface = gen::TypedClient<api::FolderTree>;
using OrvaneRolesInterface = gen::TypedClient<api::OrvaneRoles>;
using MembersRolesInterface = gen::TypedClient<api::MembersRoles>;
using WorkspaceInterface = gen::TypedClient<api::Workspace>;
using QProductNavigatorInterface = gen::TypedClient<api::QProductNavigator>;
using NavigatorCategoryInterface = gen::TypedClient<api::NavigatorCategory>;
using QProductProxyInterface = gen::TypedClient<api::QProductProxy>;
using QProductResourceInterface = gen::TypedClient<api::QProductResource>;
using QProductResourcePermissionsInterface = gen::TypedClient<api::QProductResourcePermissions>;
using QProductVersionInterface = gen::TypedClient<api::QProductVersion>;
using OrvaneConfigInterface = gen::TypedClient<api::OrvaneConfig>;
using OrvanePredefinedRoleInterface = gen::TypedClient<api::OrvanePredefinedRole>;

// Holds no state per kind: the accessors build a fresh typed client by value on each call, and all
// of them send through the same REST client. The constructor is private, so an instance exists
// only after NewForConfigAndClient has obtained a REST client.
class OrvaneV1alpha1Client {
 public:
  // The group defaults go onto a copy of `cfg`; requests go over `transport`.
  static Result<std::shared_ptr<OrvaneV1alpha1Client>> NewForConfigAndClient(
      const kube::RestConfig& cfg, std::shared_ptr<kube::Transport> transport);

  const std::shared_ptr<kube::RESTClient>& RESTClient() const { return rest_; }

  // The one place where typed clients are made; the named accessors below only fix K and the
  // namespace. K should be a kind of v1alpha1, because rest_ is bound to that group version.
  // Generic code such as NewFilteredInformer picks a client by type through a method of this
  // shape.
  template <class K>
  gen::TypedClient<K> For(const std::string& ns = "") const {
    return gen::TypedClient<K>(rest_, scheme_, ns);
  }

  // The first three accessors require a namespace from the caller, and an empty string is passed
  // on as it is.
  FoldersAuthzInterface FoldersAuthzes(const std::string& ns) const { return For<api::FoldersAuthz>(ns); }
  FolderTreeInterface FolderTrees(const std::string& ns) const { return For<api::FolderTree>(ns); }
  OrvaneRolesInterface OrvaneRoleses(const std::string& ns) const { return For<api::OrvaneRoles>(ns); }
  // From here on the accessors take no namespace and rely on the empty default of For.
  MembersRolesInterface MembersRoleses() const { return For<api::MembersRoles>(); }
  WorkspaceInterface Workspaces() const { return For<api::Workspace>(); }
  QProductNavigatorInterface QProductNavigators() const { return For<api::QProductNavigator>(); }
  NavigatorCategoryInterface NavigatorCategories() const { return For<api::NavigatorCategory>(); }
  QProductProxyInterface QProductProxies() const { return For<api::QProductProxy>(); }
  QProductResourceInterface QProductResources() const { return For<api::QProductResource>(); }
  QProductResourcePermissionsInterface QProductResourcePermissionses() const {
    return For<api::QProductResourcePermissions>();
  }
  QProductVersionInterface QProductVersions() const { return For<api::QProductVersion>(); }
  OrvaneConfigInterface OrvaneConfigs() const { return For<api::OrvaneConfig>(); }
  OrvanePredefinedRoleInterface OrvanePredefinedRoles() const { return For<api::OrvanePredefinedRole>(); }

 private:
  // Takes over the shared pointer but only borrows the scheme, which must outlive this client and
  // the typed clients given the same pointer.
  OrvaneV1alpha1Client(std::shared_ptr<kube::RESTClient> rest, const kube::Scheme* scheme)
      : rest_(std::move(rest)), scheme_(scheme) {}
  std::shared_ptr<kube::RESTClient> rest_;
  // Not owned; NewForConfigAndClient passes the address of the clientset's scheme.
  const kube::Scheme* scheme_;
};
using OrvaneV1alpha1Interface = OrvaneV1alpha1Client;

}  // namespace orvane::crd::client::v1alpha1
