#include "api/crd/apis/orvane/v1alpha1/register.h"

namespace orvane::crd::v1alpha1 {
namespace {
template <class K>
kube::ResourceInfo Info() {
  return gen::KindTraits<K>::Info();
}
}  // namespace

kube::ResourceInfo FoldersAuthzResource() { return Info<FoldersAuthz>(); }
kube::ResourceInfo FolderTreeResource() { return Info<FolderTree>(); }
kube::ResourceInfo OrvaneRolesResource() { return Info<OrvaneRoles>(); }
kube::ResourceInfo MembersRolesResource() { return Info<MembersRoles>(); }
kube::ResourceInfo WorkspaceResourceInfo() { return Info<Workspace>(); }
kube::ResourceInfo QProductNavigatorResource() { return Info<QProductNavigator>(); }
kube::ResourceInfo NavigatorCategoryResource() { return Info<NavigatorCategory>(); }
kube::ResourceInfo QProductProxyResource() { return Info<QProductProxy>(); }
kube::ResourceInfo QProductResourceResource() { return Info<QProductResource>(); }
kube::ResourceInfo QProductResourcePermissionsResource() { return Info<QProductResourcePermissions>(); }
kube::ResourceInfo QProductVersionResource() { return Info<QProductVersion>(); }
kube::ResourceInfo OrvaneConfigResource() { return Info<OrvaneConfig>(); }
kube::ResourceInfo OrvanePredefinedRoleResource() { return Info<OrvanePredefinedRole>(); }

// Registration order.
std::vector<kube::ResourceInfo> Kinds() {
  return {FoldersAuthzResource(),        FolderTreeResource(),          OrvaneConfigResource(),
          OrvanePredefinedRoleResource(), OrvaneRolesResource(),         QProductNavigatorResource(),
          QProductProxyResource(),       QProductResourceResource(),    QProductResourcePermissionsResource(),
          QProductVersionResource(),     MembersRolesResource(),        NavigatorCategoryResource(),
          WorkspaceResourceInfo()};
}

Result<void> AddToScheme(kube::Scheme& scheme) {
  for (const auto& info : Kinds()) scheme.Add(info);
  return Ok();
}

}  // namespace orvane::crd::v1alpha1
