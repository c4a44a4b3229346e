/*
 * Converts the specs, statuses and nested entries of the authorization kinds to JSON and back.
 * Each to_json starts from a fresh object and chooses per field between Written and OmitEmpty; the
 * matching from_json reads the same keys with Read. The kinds themselves are handled by the meta
 * templates, which reach these functions through spec and status, and nlohmann::json calls the
 * entry converters for each list element. A key must be spelled alike in both directions, or its
 * value is lost on a round trip.
 */
#include "api/crd/apis/orvane/v1alpha1/authz_types.h"

namespace orvane::crd::v1alpha1 {

using meta::OmitEmpty;
using meta::Read;
using meta::Written;

// There is no padding or prefix, so 42 gives "42" and equal ids give equal names.
std::string WorkspaceObjectName(int64_t workspace_id) { return std::to_string(workspace_id); }

void to_json(json& j, const FoldersAuthzSpec& v) {
  j = json::object();
  Written(j, "changeTriggeredTime", v.ChangeTriggeredTime);
  Written(j, "changedFolderId", v.ChangedFolderId);
}
// Read leaves a field alone when its key is absent or null, so decoding into a used record keeps
// old values; a fresh one ends up with "" and 0.
void from_json(const json& j, FoldersAuthzSpec& v) {
  Read(j, "changeTriggeredTime", v.ChangeTriggeredTime);
  Read(j, "changedFolderId", v.ChangedFolderId);
}

void to_json(json& j, const Folder& v) {
  j = json::object();
  Written(j, "memberType", v.MemberType);
  Written(j, "memberName", v.MemberName);
  Written(j, "role", v.Role);
  // This key ends in a capital ID, unlike memberId and changedFolderId. Matching is exact, so
  // folderId would not be read.
  Written(j, "folderID", v.FolderID);
  // An entry without an id gets no key and reads back into a fresh record with an empty MemberId,
  // so it still grants nothing.
  OmitEmpty(j, "memberId", v.MemberId);
}
void from_json(const json& j, Folder& v) {
  Read(j, "memberType", v.MemberType);
  Read(j, "memberName", v.MemberName);
  Read(j, "role", v.Role);
  Read(j, "folderID", v.FolderID);
  Read(j, "memberId", v.MemberId);
}

void to_json(json& j, const FoldersAuthzStatus& v) {
  j = json::object();
  Written(j, "conditions", v.Conditions);
  OmitEmpty(j, "membersRolesFolders", v.MembersRolesFolders);
}
void from_json(const json& j, FoldersAuthzStatus& v) {
  // Null resets this optional list, whereas null for the plain list below leaves that list as it
  // stands.
  Read(j, "conditions", v.Conditions);
  Read(j, "membersRolesFolders", v.MembersRolesFolders);
}

void to_json(json& j, const FolderTreeSpec& v) {
  j = json::object();
  Written(j, "changeTriggeredTime", v.ChangeTriggeredTime);
  Written(j, "changedFolderId", v.ChangedFolderId);
}
void from_json(const json& j, FolderTreeSpec& v) {
  Read(j, "changeTriggeredTime", v.ChangeTriggeredTime);
  Read(j, "changedFolderId", v.ChangedFolderId);
}

void to_json(json& j, const FolderTreeNode& v) {
  j = json::object();
  Written(j, "ancestorId", v.AncestorId);
  Written(j, "descendantId", v.DescendantId);
  Written(j, "distance", v.Distance);
}
void from_json(const json& j, FolderTreeNode& v) {
  Read(j, "ancestorId", v.AncestorId);
  Read(j, "descendantId", v.DescendantId);
  Read(j, "distance", v.Distance);
}

void to_json(json& j, const FolderTreeStatus& v) {
  j = json::object();
  Written(j, "conditions", v.Conditions);
  OmitEmpty(j, "folderTreeNodes", v.FolderTreeNodes);
}
void from_json(const json& j, FolderTreeStatus& v) {
  Read(j, "conditions", v.Conditions);
  Read(j, "folderTreeNodes", v.FolderTreeNodes);
}

void to_json(json& j, const OrvaneRolesSpec& v) {
  j = json::object();
  Written(j, "changeTriggeredTime", v.ChangeTriggeredTime);
}
void from_json(const json& j, OrvaneRolesSpec& v) { Read(j, "changeTriggeredTime", v.ChangeTriggeredTime); }

void to_json(json& j, const OrvaneRole& v) {
  j = json::object();
  Written(j, "name", v.Name);
  Written(j, "authScope", v.AuthScope);
  Written(j, "type", v.Type);
  // A role without permissions has no such key, and a fresh record reads that back as an empty
  // list.
  OmitEmpty(j, "permissions", v.Permissions);
}
void from_json(const json& j, OrvaneRole& v) {
  Read(j, "name", v.Name);
  Read(j, "authScope", v.AuthScope);
  Read(j, "type", v.Type);
  Read(j, "permissions", v.Permissions);
}

void to_json(json& j, const OrvaneRolesStatus& v) {
  j = json::object();
  Written(j, "conditions", v.Conditions);
  OmitEmpty(j, "roles", v.Roles);
}
void from_json(const json& j, OrvaneRolesStatus& v) {
  Read(j, "conditions", v.Conditions);
  Read(j, "roles", v.Roles);
}

void to_json(json& j, const MembersRolesSpec& v) {
  j = json::object();
  Written(j, "changeTriggeredTime", v.ChangeTriggeredTime);
  Written(j, "changedMemberName", v.ChangedMemberName);
  Written(j, "changedMemberType", v.ChangedMemberType);
}
void from_json(const json& j, MembersRolesSpec& v) {
  Read(j, "changeTriggeredTime", v.ChangeTriggeredTime);
  Read(j, "changedMemberName", v.ChangedMemberName);
  Read(j, "changedMemberType", v.ChangedMemberType);
}

void to_json(json& j, const MemberRoles& v) {
  j = json::object();
  Written(j, "memberType", v.MemberType);
  Written(j, "memberName", v.MemberName);
  OmitEmpty(j, "roles", v.Roles);
  OmitEmpty(j, "memberId", v.MemberId);
}
void from_json(const json& j, MemberRoles& v) {
  Read(j, "memberType", v.MemberType);
  Read(j, "memberName", v.MemberName);
  Read(j, "roles", v.Roles);
  Read(j, "memberId", v.MemberId);
}

// This status has no conditions, unlike the other statuses here, so without members it is written
// as {}.
void to_json(json& j, const MembersRolesStatus& v) {
  j = json::object();
  OmitEmpty(j, "members", v.Members);
}
void from_json(const json& j, MembersRolesStatus& v) { Read(j, "members", v.Members); }

void to_json(json& j, const WorkspaceSpec& v) {
  j = json::object();
  Written(j, "alias", v.Alias);
  Written(j, "changeTriggeredTime", v.ChangeTriggeredTime);
}
void from_json(const json& j, WorkspaceSpec& v) {
  Read(j, "alias", v.Alias);
  Read(j, "changeTriggeredTime", v.ChangeTriggeredTime);
}

void to_json(json& j, const WorkspaceMemberRoles& v) {
  j = json::object();
  // The keys are snake case here but camel case in MemberRoles, although the C++ fields have the
  // same names, so neither record can read the other's member keys.
  Written(j, "member_name", v.MemberName);
  Written(j, "member_type", v.MemberType);
  OmitEmpty(j, "roles", v.Roles);
  OmitEmpty(j, "member_id", v.MemberId);
}
void from_json(const json& j, WorkspaceMemberRoles& v) {
  Read(j, "member_name", v.MemberName);
  Read(j, "member_type", v.MemberType);
  Read(j, "roles", v.Roles);
  Read(j, "member_id", v.MemberId);
}

void to_json(json& j, const WorkspaceResource& v) {
  j = json::object();
  Written(j, "qproduct", v.QProduct);
  Written(j, "resourceType", v.ResourceType);
  Written(j, "resourceScope", v.ResourceScope);
  Written(j, "resourceName", v.ResourceName);
  // All five keys are written even when empty, so an entry without a quota carries "quotaHard":""
  // instead of lacking the key.
  Written(j, "quotaHard", v.QuotaHard);
}
void from_json(const json& j, WorkspaceResource& v) {
  Read(j, "qproduct", v.QProduct);
  Read(j, "resourceType", v.ResourceType);
  Read(j, "resourceScope", v.ResourceScope);
  Read(j, "resourceName", v.ResourceName);
  Read(j, "quotaHard", v.QuotaHard);
}

void to_json(json& j, const WorkspaceStatus& v) {
  j = json::object();
  Written(j, "conditions", v.Conditions);
  OmitEmpty(j, "authz", v.Authz);
  OmitEmpty(j, "resources", v.Resources);
  // The value 0 means the split is not given, and its key is left out. OwnAuthz is tested
  // separately, so parentFolderId can appear without ownAuthz when no role is bound on the
  // workspace itself.
  OmitEmpty(j, "parentFolderId", v.ParentFolderId);
  OmitEmpty(j, "ownAuthz", v.OwnAuthz);
}
void from_json(const json& j, WorkspaceStatus& v) {
  Read(j, "conditions", v.Conditions);
  Read(j, "authz", v.Authz);
  Read(j, "resources", v.Resources);
  // JSON without this key leaves 0 in a fresh record, which a reader must take as no split, not as
  // a workspace without own bindings.
  Read(j, "parentFolderId", v.ParentFolderId);
  Read(j, "ownAuthz", v.OwnAuthz);
}

}  // namespace orvane::crd::v1alpha1
