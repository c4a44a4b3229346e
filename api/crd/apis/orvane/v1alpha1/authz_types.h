// The authorization mirrors: singleton objects whose spec a change trigger
// touches and whose status the controller manager fills from the database,
// and one Workspace object per workspace.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/crd/apis/meta/object.h"

namespace orvane::crd::v1alpha1 {

using meta::Condition;
using meta::json;

// --- FoldersAuthz: role bindings on folders ("folders-authz" in "orvane-system").
struct FoldersAuthzSpec {
  std::string ChangeTriggeredTime;
  int64_t ChangedFolderId = 0;
};
// MemberId is the identity-server id of the member, the key a check matches;
// the name is for display. An entry without an id (written before ids were
// recorded) grants nothing.
struct Folder {
  std::string MemberType;
  std::string MemberName;
  std::string Role;
  int64_t FolderID = 0;
  std::string MemberId;
};
struct FoldersAuthzStatus {
  std::optional<std::vector<Condition>> Conditions;
  std::vector<Folder> MembersRolesFolders;
};
struct FoldersAuthz : meta::Object<FoldersAuthzSpec, FoldersAuthzStatus> {};
struct FoldersAuthzList : meta::List<FoldersAuthz> {};

// --- FolderTree: the folder hierarchy ("folder-tree" in "orvane-system").
struct FolderTreeSpec {
  std::string ChangeTriggeredTime;
  int64_t ChangedFolderId = 0;
};
struct FolderTreeNode {
  int64_t AncestorId = 0;
  int64_t DescendantId = 0;
  int64_t Distance = 0;
};
struct FolderTreeStatus {
  std::optional<std::vector<Condition>> Conditions;
  std::vector<FolderTreeNode> FolderTreeNodes;
};
struct FolderTree : meta::Object<FolderTreeSpec, FolderTreeStatus> {};
struct FolderTreeList : meta::List<FolderTree> {};

// --- OrvaneRoles: every role with its permissions ("orvane-roles" in "orvane-system").
struct OrvaneRolesSpec {
  std::string ChangeTriggeredTime;
};
struct OrvaneRole {
  std::string Name;
  std::string AuthScope;
  std::string Type;
  std::vector<std::string> Permissions;
};
struct OrvaneRolesStatus {
  std::optional<std::vector<Condition>> Conditions;
  std::vector<OrvaneRole> Roles;
};
struct OrvaneRoles : meta::Object<OrvaneRolesSpec, OrvaneRolesStatus> {};
struct OrvaneRolesList : meta::List<OrvaneRoles> {};

// --- MembersRoles: platform role bindings ("members-roles", cluster-scoped).
struct MembersRolesSpec {
  std::string ChangeTriggeredTime;
  std::string ChangedMemberName;
  std::string ChangedMemberType;
};
struct MemberRoles {
  std::string MemberType;
  std::string MemberName;
  std::vector<std::string> Roles;
  std::string MemberId;  // as in Folder
};
struct MembersRolesStatus {
  std::vector<MemberRoles> Members;
};
struct MembersRoles : meta::Object<MembersRolesSpec, MembersRolesStatus> {};
struct MembersRolesList : meta::List<MembersRoles> {};

// --- Workspace: one per workspace, named by the workspace id in decimal.
struct WorkspaceSpec {
  std::string Alias;
  std::string ChangeTriggeredTime;
};
struct WorkspaceMemberRoles {
  std::string MemberName;
  std::string MemberType;
  std::vector<std::string> Roles;
  std::string MemberId;  // as in Folder
};
struct WorkspaceResource {
  std::string QProduct;
  std::string ResourceType;
  std::string ResourceScope;
  std::string ResourceName;
  std::string QuotaHard;
};
struct WorkspaceStatus {
  std::optional<std::vector<Condition>> Conditions;
  // Every member's roles on the workspace: its own bindings and those it
  // inherits from the folders above it, folder roles given as the workspace
  // role of the same level.
  std::vector<WorkspaceMemberRoles> Authz;
  std::vector<WorkspaceResource> Resources;
  // The same split in two, so that a reader can take the inherited part from
  // the folder bindings themselves (which change in one object) instead of
  // from each workspace's copy: the folder the workspace lies in, and the
  // roles bound on the workspace itself. ParentFolderId 0 (absent, as an
  // older writer leaves it) means the split is not given.
  int64_t ParentFolderId = 0;
  std::vector<WorkspaceMemberRoles> OwnAuthz;
};
struct Workspace : meta::Object<WorkspaceSpec, WorkspaceStatus> {};
struct WorkspaceList : meta::List<Workspace> {};

// The object name of a workspace's resource: its id in decimal digits.
std::string WorkspaceObjectName(int64_t workspace_id);

#define ORVANE_RECORD_JSON(T)            \
  void to_json(json& j, const T& v);     \
  void from_json(const json& j, T& v);
ORVANE_RECORD_JSON(FoldersAuthzSpec)
ORVANE_RECORD_JSON(Folder)
ORVANE_RECORD_JSON(FoldersAuthzStatus)
ORVANE_RECORD_JSON(FolderTreeSpec)
ORVANE_RECORD_JSON(FolderTreeNode)
ORVANE_RECORD_JSON(FolderTreeStatus)
ORVANE_RECORD_JSON(OrvaneRolesSpec)
ORVANE_RECORD_JSON(OrvaneRole)
ORVANE_RECORD_JSON(OrvaneRolesStatus)
ORVANE_RECORD_JSON(MembersRolesSpec)
ORVANE_RECORD_JSON(MemberRoles)
ORVANE_RECORD_JSON(MembersRolesStatus)
ORVANE_RECORD_JSON(WorkspaceSpec)
ORVANE_RECORD_JSON(WorkspaceMemberRoles)
ORVANE_RECORD_JSON(WorkspaceResource)
ORVANE_RECORD_JSON(WorkspaceStatus)
#undef ORVANE_RECORD_JSON

ORVANE_CRD_KIND_JSON(FoldersAuthz, FoldersAuthzList)
ORVANE_CRD_KIND_JSON(FolderTree, FolderTreeList)
ORVANE_CRD_KIND_JSON(OrvaneRoles, OrvaneRolesList)
ORVANE_CRD_KIND_JSON(MembersRoles, MembersRolesList)
ORVANE_CRD_KIND_JSON(Workspace, WorkspaceList)

}  // namespace orvane::crd::v1alpha1
