// The store of the folder tree: table folders (one row per folder or
// workspace) and its closure table folder_tree (one row per node and each of
// its ancestors, itself included at distance 0). The root is folder 1, made by
// the database migrations; every other node reaches it through its closure
// rows, and workspaces are leaves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/folder.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/rpc/status.h"

namespace orvane::domain {

// What a single-row read of the folder store fails with when no row matches:
// the text "record not found", the same as the database layer's not-found
// error. Test for it with Error::Is, never by comparing texts by hand.
inline const Error& ErrFolderRecordNotFound() {
  static const Error e("record not found");
  return e;
}

// What the tree's writes refuse, checked inside the write's own transaction
// with the nodes it depends on locked, so that no racing write can slip in
// between the check and the write. Test for them with Error::Is.
//
// A folder's alias is held by another node (Create of a folder, Update).
inline const Error& ErrFolderAliasTaken() {
  static const Error e("folder alias already exists");
  return e;
}
// The parent of a new node is missing or is a workspace (workspaces are
// leaves).
inline const Error& ErrParentFolderNotFound() {
  static const Error e("parent folder does not exist");
  return e;
}
// The parent of a new folder has no closure row from the root.
inline const Error& ErrParentNotBelowRoot() {
  static const Error e("parent folder is not below the root");
  return e;
}
// The parent of a new folder lies 4 or more levels below the root.
inline const Error& ErrFolderDepthMaximum() {
  static const Error e("folder depth maximum reached");
  return e;
}
// MoveWorkspace: the node to move is missing or is a folder.
inline const Error& ErrMoveWorkspaceNotFound() {
  static const Error e("workspace not found");
  return e;
}
// MoveWorkspace: the destination is missing or is a workspace.
inline const Error& ErrMoveDestinationNotFound() {
  static const Error e("folder not found");
  return e;
}

// Text that reaches the database must hold no NUL character: the client
// libraries pass text as C strings, so everything after it would be dropped
// without a word. Refused as InvalidArgument (the error carries that status;
// its text names the field).
inline Result<void> CheckNoNul(std::string_view field, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return Ok();
  std::string text = std::string(field) + " must not contain a NUL character";
  return Fail(Error::WithPayload(text, rpc::Status{rpc::Code::kInvalidArgument, text, {}}));
}

// A page of folders and the number of rows matching before the page was cut.
struct FolderPage {
  std::vector<Folder> Folders;
  int64_t Total = 0;
};

// Every node with its parent, and how many there are.
struct FullFolderTreePage {
  std::vector<FullFolderTree> Trees;
  int64_t Total = 0;
};

// A page of nodes with their parents and the number of matching rows.
struct FolderWithParentPage {
  std::vector<FolderWithParent> Folders;
  int64_t Total = 0;
};

// Paging of the listings: page counts from 1; page 1 with pageSize -1 reads
// every row; otherwise at most pageSize rows after pageSize * (page - 1).
// Total is counted under the same conditions, before the page is cut.
class IFolderRepository {
 public:
  virtual ~IFolderRepository() = default;

  // Inserts param under the parent pid in one transaction: the folders row,
  // a copy of every closure row ending at pid one level further, and the self
  // row. Returns param with its Id. The parent is locked first and must be a
  // folder (ErrParentFolderNotFound), so a racing delete of the parent
  // cannot leave the new node without one. A new folder (IsWorkspace 0) must
  // also carry an alias no node has (ErrFolderAliasTaken) and have its
  // parent at most 3 levels below the root (ErrParentNotBelowRoot,
  // ErrFolderDepthMaximum); workspaces have neither rule.
  virtual Result<Folder> Create(const Context& ctx, Folder param, int64_t pid) = 0;
  // Deletes a node without children (only params.Id is used): its row, every
  // closure row naming it and its member role bindings, in one transaction
  // that holds the node's lock, so no child, grant or resource binding can
  // land on it meanwhile. A node with resource bindings fails with "the
  // workspace cannot be deleted because it has resources. workspace id is
  // <id>", one with children with "the folder cannot be deleted because it
  // has subfolders or workspaces. folder id is <id>". A node that is already
  // gone is no error.
  virtual Result<Folder> Delete(const Context& ctx, Folder params) = 0;
  // The first row, by ascending id, equal to every non-zero field of param.
  virtual Result<Folder> Find(const Context& ctx, const Folder& param) = 0;
  // The workspace with this id; ErrFolderRecordNotFound for a folder as well.
  virtual Result<Folder> FindByIsWorkspace(const Context& ctx, int64_t workspaceId) = 0;
  // The closure row (parentId, folderId); its Distance is how many levels
  // folderId lies below parentId.
  virtual Result<FolderTree> GetFolderTree(const Context& ctx, int64_t folderId, int64_t parentId) = 0;
  // The parent's id; ErrFolderRecordNotFound for the root.
  virtual Result<int64_t> GetParentFolder(const Context& ctx, int64_t folderId) = 0;
  // Rows equal to every non-zero field of params and in any case with
  // is_workspace = params.IsWorkspace (a zero filter lists folders), by
  // ascending id so that pages neither skip nor repeat rows.
  virtual Result<FolderPage> List(const Context& ctx, int page, int pageSize, const Folder& params) = 0;
  // Every workspace, by ascending id.
  virtual Result<std::vector<Folder>> ListAllWorkspaces(const Context& ctx) = 0;
  // The nodes among ids with this is_workspace (0 or 1), by ascending id;
  // no ids, no rows.
  virtual Result<FolderPage> ListByIds(const Context& ctx, const std::vector<int64_t>& ids, int page, int pageSize,
                                       int32_t isWorkspace) = 0;
  // One page of a set of node ids the caller already holds (ascending, each
  // once, all of kind isWorkspace, such as the authorizer's visible set):
  // the page is cut from the ids and only its rows are read, and the total
  // is the number of ids. An id the store no longer has is missing from its
  // page. A store that cannot do better answers as ListByIds.
  virtual Result<FolderPage> ListPageOfIds(const Context& ctx, const std::vector<int64_t>& ids, int page,
                                           int pageSize, int32_t isWorkspace) {
    return ListByIds(ctx, ids, page, pageSize, isWorkspace);
  }
  // The edge (parent, child, 1) of every folder but the root, by ascending
  // child id; edges to workspaces are not listed.
  virtual Result<std::vector<FolderTree>> ListChildFolderTrees(const Context& ctx) = 0;
  // The nodes among ids with their parents, by ascending id; a non-empty
  // searchFolder keeps aliases that contain it (its own % and _ match only
  // themselves). No ids: no rows and total 0.
  virtual Result<FolderWithParentPage> ListFoldersWithParent(const Context& ctx, const std::vector<int64_t>& ids,
                                                             const std::string& searchFolder, int page,
                                                             int pageSize) = 0;
  // Every workspace at any depth below the folder ancestor, by ascending id.
  virtual Result<FolderPage> ListSubWorkspaceByAncestor(const Context& ctx, int64_t ancestor) = 0;
  // Every node with its parent (0 for the root), by ascending id.
  virtual Result<FullFolderTreePage> ListTree(const Context& ctx) = 0;
  // Folders never move: always fails with "cannot move folder".
  virtual Result<void> Move(const Context& ctx, const Folder& params, int64_t pid) = 0;
  // Puts the workspace (a leaf) under destFolder in one transaction: its rows
  // to its old ancestors are replaced by rows to the new ones; its self row,
  // id and bindings stay. Both nodes are locked first (the lower id first)
  // and then checked: the workspace must still be one
  // (ErrMoveWorkspaceNotFound) and the destination a folder
  // (ErrMoveDestinationNotFound).
  virtual Result<void> MoveWorkspace(const Context& ctx, int64_t workspace, int64_t destFolder) = 0;
  // Sets the alias of node params.Id (an empty alias is not written) and
  // updated_at, in one transaction with the node locked: a node that is gone
  // fails with ErrFolderRecordNotFound, and an alias whose first holder (by
  // id) is another node with ErrFolderAliasTaken. Id 0 fails with "folder id
  // cannot be empty".
  virtual Result<Folder> Update(const Context& ctx, Folder params) = 0;
};

}  // namespace orvane::domain
