// The tenancy tree: folders and workspaces (a workspace is a folder with
// IsWorkspace 1), the closure table, and the member bindings on folders and
// on the platform.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/infra/types/time.h"

namespace orvane::domain {

struct Folder {
  int64_t Id = 0;            // primary key, assigned on insert
  std::string Name;
  int32_t IsWorkspace = 0;   // 1 workspace, 0 folder
  std::string Alias;
  types::Time CreatedAt;
  types::Time UpdatedAt;

  static constexpr std::string_view TableName() { return "folders"; }
  bool FolderIsWorkspace() const { return IsWorkspace == 1; }
};

// A folder with its parent, as the tree queries return it (no table).
struct FullFolderTree {
  int64_t Id = 0;
  std::string Name;
  int32_t IsWorkspace = 0;
  std::string Alias;
  int64_t ParentId = 0;  // JSON "parent_id"
  types::Time CreatedAt;
  types::Time UpdatedAt;

  bool FolderIsWorkspace() const { return IsWorkspace == 1; }
};

// A node with its parent's id and alias, as the paged listing by ids returns
// it (columns id, is_workspace, alias, parent_id, parent_alias; no table).
// The root has ParentId 0 and an empty ParentAlias.
struct FolderWithParent {
  int64_t Id = 0;
  int32_t IsWorkspace = 0;
  std::string Alias;
  int64_t ParentId = 0;
  std::string ParentAlias;

  bool FolderIsWorkspace() const { return IsWorkspace == 1; }
};

// One row of the closure table: Distance levels between the two.
struct FolderTree {
  int64_t AncestorId = 0;
  int64_t DescendantId = 0;
  int32_t Distance = 0;

  static constexpr std::string_view TableName() { return "folder_tree"; }
};

// A member's role on one folder or workspace.
struct MemberRoleFolder {
  int64_t Id = 0;
  std::string MemberId;
  std::string MemberName;
  std::string MemberType;  // "user" or "group"
  std::string RoleName;
  int64_t FolderId = 0;
  types::Time CreatedAt;
  types::Time UpdatedAt;

  static constexpr std::string_view TableName() { return "members_roles_folders"; }
};

// A binding and its folder; both are always present.
struct MemberRoleFolderDetail {
  std::shared_ptr<domain::MemberRoleFolder> MemberRoleFolder;
  std::shared_ptr<domain::Folder> Folder;

  bool FolderIsWorkspace() const { return Folder->FolderIsWorkspace(); }
};

// A member's platform role (no JSON form).
struct MembersRoles {
  int64_t Id = 0;
  std::string MemberId;
  std::string MemberName;
  std::string MemberType;  // "user" or "group"
  std::string RoleName;
  types::Time CreatedAt;
  types::Time UpdatedAt;

  static constexpr std::string_view TableName() { return "members_roles"; }
};

}  // namespace orvane::domain
