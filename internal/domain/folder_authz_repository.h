// The store of folder and workspace role bindings: table
// members_roles_folders, one row per (member, role, node), where a node is a
// folder or a workspace of the folder tree. It also answers two reads of
// workspaces_resources that the workspace reconciler needs beside the
// bindings.
//
// A member is a user or a group, identified by (member name, member type) in
// every check and change here. The member id is carried along for display; it may be empty until
// the start-up back-fill sets it. A binding is unique: the table's key is
// (member type, member name, role name, node), so a grant that races
// another one, or repeats one, adds nothing. Member and role names compare
// exactly (letter case and trailing blanks count) on both databases.
//
// Grants and revocations run in one transaction each, with the node's row
// locked first (LockNode) and the granted roles locked against a delete, so
// that no binding outlives its node or its role.
//
// Paging of the listings: page counts from 1; page 1 with pageSize -1 reads
// every row; otherwise at most pageSize rows after pageSize * (page - 1).
// Total counts every matching row before the page is cut. Search texts match
// the rows whose member name contains them, their own "%" and "_" matching
// only themselves; the text is always a bound value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/domain/folder.h"
#include "internal/domain/role_repository.h"
#include "internal/domain/workspace_resource.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// The node of Authorize, Deauthorize or Reauthorize does not exist.
inline const Error& ErrFolderOrWorkspaceNotFound() {
  static const Error e("folder/workspace not found");
  return e;
}

// A role to grant is unknown (or named twice in one grant).
inline const Error& ErrRoleNotExists() {
  static const Error e("role is not exists");
  return e;
}

// Reauthorize found no binding of the old role to replace.
inline const Error& ErrMemberRoleNotFound() {
  static const Error e("user/group role not found");
  return e;
}

// A user or group as the bindings name it.
struct Member {
  std::string MemberName;
  std::string MemberType;  // "user" or "group"

  friend bool operator==(const Member&, const Member&) = default;
};

// One member's roles on one node: the argument of Authorize.
struct MemberRoles {
  std::string MemberId;
  std::string MemberName;
  std::string MemberType;  // "user" or "group"
  int64_t FolderId = 0;
  std::vector<std::string> RoleNames;
};

// What a grant or a revocation did: the node it concerned (absent when
// Authorize was given no roles) and whether any binding was added or removed.
struct FolderAuthzChange {
  std::optional<domain::Folder> Folder;
  bool Changed = false;
};

struct MemberRoleFolderPage {
  std::vector<MemberRoleFolder> Members;
  int64_t Total = 0;
};

struct MemberRoleFolderDetailPage {
  std::vector<MemberRoleFolderDetail> Details;
  int64_t Total = 0;
};

class IFolderAuthzRepository {
 public:
  virtual ~IFolderAuthzRepository() = default;

  // Grants the member every role of param.RoleNames on node param.FolderId
  // that it does not hold there yet; roles it holds, there or elsewhere, stay.
  // No role names: no node, Changed false, nothing read. An unknown node fails
  // with ErrFolderOrWorkspaceNotFound; a role name that is unknown or given
  // twice with ErrRoleNotExists. Checks and inserts run in one transaction
  // (all or none) with the node locked; Changed is true when rows were
  // inserted.
  virtual Result<FolderAuthzChange> Authorize(const Context& ctx, const MemberRoles& param) = 0;
  // Whether any binding uses the role.
  virtual Result<bool> CheckMemberExist(const Context& ctx, const std::string& roleName) = 0;
  // Removes the member's binding of param.RoleName on node param.FolderId
  // (member by MemberName and MemberType), in one transaction with the read
  // of the node. An unknown node fails with ErrFolderOrWorkspaceNotFound; no
  // such binding is no error and gives Changed false.
  virtual Result<FolderAuthzChange> Deauthorize(const Context& ctx, const MemberRoleFolder& param) = 0;
  // Removes every binding of the member; gives the number of rows removed.
  virtual Result<int64_t> DeleteMemberRolesFoldersByMember(const Context& ctx, const std::string& memberName,
                                                           const std::string& memberType) = 0;
  // Those of members that hold a binding on the node itself (inherited ones
  // do not count), once per binding: a member with two roles there comes
  // twice. No members: an empty list and no query. No order.
  virtual Result<std::vector<Member>> FilterMembers(const Context& ctx, int64_t folderId,
                                                    const std::vector<Member>& members) = 0;
  // The role's bindings by users and by groups (a member bound on three nodes
  // counts three times).
  virtual Result<MemberCount> GetMemberCountByRoleName(const Context& ctx, const std::string& roleName) = 0;
  // Whether the user (by account id, when not empty) or one of the groups (by
  // group id) holds any binding on an existing folder or workspace. Neither:
  // false.
  virtual Result<bool> HasWorkspacePermission(const Context& ctx, const std::string& userId,
                                              const std::vector<std::string>& groupIds) = 0;
  // Every binding held on an existing folder (bindings on workspaces are not
  // listed). No order.
  virtual Result<std::vector<MemberRoleFolder>> ListAllFolderAuthz(const Context& ctx) = 0;
  // The distinct members of memberType bound on the node or on any of its
  // ancestors, one entry per (name, type, member id), with only those three
  // fields set; a non-empty search keeps names containing it. Total counts
  // the entries. In name, type, member id order.
  virtual Result<MemberRoleFolderPage> ListAllMembersByAncestor(const Context& ctx, int64_t folderId,
                                                                const std::string& memberType,
                                                                const std::string& search, int page,
                                                                int pageSize) = 0;
  // Every role that reaches the workspace, from a binding on it or on an
  // ancestor, as (member name, member type, member id, role name) with only those set.
  // "Folder Admin", "Folder Editor" and "Folder Viewer" read as "Workspace
  // Admin", "Workspace Editor" and "Workspace Viewer"; other names pass
  // unchanged. Rows are distinct per stored role name, so the same
  // translated triple may come twice: treat the result as a set.
  virtual Result<std::vector<MemberRoleFolder>> ListAllMembersRolesByAncestor(const Context& ctx,
                                                                              int64_t workspaceId) = 0;
  // Every resource binding of the workspace (table workspaces_resources).
  virtual Result<std::vector<WorkspaceResource>> ListAllResourcesByWorkspaceId(const Context& ctx,
                                                                               int64_t workspaceId) = 0;
  // Every binding held on the node itself. No order.
  virtual Result<std::vector<MemberRoleFolder>> ListFolderAuthzByFolderId(const Context& ctx, int64_t ancestor) = 0;
  // The bindings of the role whose member name contains search (when not
  // empty), each with its node: the binding without its times, and a Folder
  // with Id, Alias and IsWorkspace only. Bindings on deleted nodes are left
  // out. In binding id order.
  virtual Result<MemberRoleFolderDetailPage> ListMembersFoldersByRole(const Context& ctx, const std::string& roleName,
                                                                      const std::string& search, int page,
                                                                      int pageSize) = 0;
  // The bindings equal to every non-zero field of param (callers set
  // FolderId) whose member name contains search (when not empty). In binding
  // id order.
  virtual Result<MemberRoleFolderPage> ListMembersRoles(const Context& ctx, int page, int pageSize,
                                                        const MemberRoleFolder& param, const std::string& search) = 0;
  // Every binding whose member id is the empty text.
  virtual Result<std::vector<MemberRoleFolder>> ListMembersRolesForEmptyMemberId(const Context& ctx) = 0;
  // The workspace's resource bindings except the internal types
  // (InternalWorkspaceResourceTypes).
  virtual Result<std::vector<WorkspaceResource>> ListResourcesWithoutInternalByWorkspaceId(const Context& ctx,
                                                                                           int64_t workspaceId) = 0;
  // Replaces the member's binding of oldRoleName on node param.FolderId by
  // one of param.RoleName, all in one transaction: an unknown node fails with
  // ErrFolderOrWorkspaceNotFound, no binding of the old role with
  // ErrMemberRoleNotFound, an unknown new role with ErrRoleNotExists, and any
  // failure leaves every row as it was. When a row equal to every non-empty
  // field of param already exists, no second one is inserted. Gives the node.
  virtual Result<Folder> Reauthorize(const Context& ctx, const MemberRoleFolder& param,
                                     const std::string& oldRoleName) = 0;
  // Sets the member id (and updated_at) of every binding of the member
  // (memberName, memberType). The type keeps a user's id off the bindings
  // of a group of the same name, and the other way round.
  virtual Result<void> UpdateMemberId(const Context& ctx, const std::string& memberId,
                                      const std::string& memberName, const std::string& memberType) = 0;
};

}  // namespace orvane::domain
