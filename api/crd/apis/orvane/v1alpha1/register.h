// The orvane.io/v1alpha1 group version: its kinds and their registration.
#pragma once

#include <string>
#include <vector>

#include "api/crd/apis/orvane/v1alpha1/kinds.h"
#include "pkg/base/result.h"
#include "pkg/kube/object.h"
#include "pkg/kube/resource_client.h"
#include "pkg/kube/scheme.h"

namespace orvane::crd::v1alpha1 {

// Fixed objects.
inline constexpr std::string_view kSystemNamespace = "orvane-system";
inline constexpr std::string_view kFoldersAuthzName = "folders-authz";
inline constexpr std::string_view kFolderTreeName = "folder-tree";
inline constexpr std::string_view kOrvaneRolesName = "orvane-roles";
inline constexpr std::string_view kMembersRolesName = "members-roles";
inline constexpr std::string_view kSmtpConfigName = "smtp";
inline constexpr std::string_view kSystemMessageConfigName = "system-message";

// The resource of each kind (plural, scope, status sub-resource).
kube::ResourceInfo FoldersAuthzResource();
kube::ResourceInfo FolderTreeResource();
kube::ResourceInfo OrvaneRolesResource();
kube::ResourceInfo MembersRolesResource();
kube::ResourceInfo WorkspaceResourceInfo();
kube::ResourceInfo QProductNavigatorResource();
kube::ResourceInfo NavigatorCategoryResource();
kube::ResourceInfo QProductProxyResource();
kube::ResourceInfo QProductResourceResource();
kube::ResourceInfo QProductResourcePermissionsResource();
kube::ResourceInfo QProductVersionResource();
kube::ResourceInfo OrvaneConfigResource();
kube::ResourceInfo OrvanePredefinedRoleResource();

// Every kind, in registration order.
std::vector<kube::ResourceInfo> Kinds();

// Registers the kinds in `scheme`; registering twice is harmless.
Result<void> AddToScheme(kube::Scheme& scheme);

}  // namespace orvane::crd::v1alpha1
