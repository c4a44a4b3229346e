// The flat node lists, the folder tree marked with the caller's rights, and
// the caller's rights on one node.
#include <algorithm>
#include <map>
#include <set>

#include "internal/apiserver/handler/workspace_handler.h"
#include "internal/apiserver/handler/request_check.h"
#include "internal/apiserver/handler/pagination.h"

namespace orvane::apiserver::handler {

using namespace workspace_internal;  // NOLINT: the method files share these helpers
using rpc::Code;

namespace {

// FolderInfo's name is deprecated in the schema but still answered.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
template <class Item>
void FillNode(Item* item, const domain::Folder& f) {
  item->set_id(static_cast<int32_t>(f.Id));
  item->set_name(f.Name);
  item->set_alias(f.Alias);
}
#pragma GCC diagnostic pop

// Appends without looking at what the node already lists. A permission that has no value in the
// schema's enum is dropped silently.
void AddPermission(ws::FolderTree& node, const types::Permission& p) {
  auto [value, ok] = types::PermissionToFolderPermission(p);
  if (ok) node.add_permissions(static_cast<ws::FolderPermission>(value));
}

// Every folder gets `folderRight`, every workspace `workspaceRight`.
void MarkEvery(ws::FolderTree& node, ws::FolderPermission folderRight, ws::FolderPermission workspaceRight) {
  // Works on workspaces and folders alike down the whole tree, so afterwards each node holds at
  // least one permission. sweepTree relies on that to leave such a tree uncut.
  node.add_permissions(node.is_workspace() ? workspaceRight : folderRight);
  for (auto& child : *node.mutable_children()) MarkEvery(child, folderRight, workspaceRight);
}

// Hangs the rows below `node` depth first, siblings in row order. With rows (id, parent) 1,0 then
// 2,1 then 3,2 then 4,1 and node 1, it places 2, then 3 under 2, then 4 beside 2. `placed` is
// shared by the whole recursion, so it also ends the descent when parent links form a loop.
void BuildChildren(ws::FolderTree& node, const std::map<int64_t, std::vector<const domain::FullFolderTree*>>& byParent,
                   const domain::WorkspaceResourceKinds& kinds, std::set<int64_t>& placed) {
  auto it = byParent.find(node.id());
  if (it == byParent.end()) return;
  for (const domain::FullFolderTree* row : it->second) {
    // A row reached twice (a broken closure table) is placed once.
    if (!placed.insert(row->Id).second) continue;
    auto* child = node.add_children();
    child->set_id(static_cast<int32_t>(row->Id));
    child->set_name(row->Name);
    child->set_alias(row->Alias);
    child->set_is_workspace(row->FolderIsWorkspace());
    child->set_parent_id(node.id());
    // A node without an entry in `kinds` simply gets none.
    if (auto k = kinds.find(row->Id); k != kinds.end()) {
      for (const std::string& name : k->second) {
        ws::WorkspaceResourceKindEnum value;
        // Parse returns false for a name the enum does not know and leaves `value` unset, so the
        // value may be read only behind this check.
        if (ws::WorkspaceResourceKindEnum_Parse(name, &value)) child->add_resource_kind(value);
      }
    }
    BuildChildren(*child, byParent, kinds, placed);
  }
}

}  // namespace

namespace workspace_internal {

// The first row becomes the root whatever its ParentId says, so the caller must list the root
// first. Rows whose parents do not lead back to it are left out. No rows give a default message
// without children.
ws::FolderTree folderListToTree(const std::vector<domain::FullFolderTree>& rows,
                                const domain::WorkspaceResourceKinds& kinds) {
  ws::FolderTree root;
  if (rows.empty()) return root;
  // Holds pointers into `rows`, which must stay unchanged until the tree is built.
  std::map<int64_t, std::vector<const domain::FullFolderTree*>> byParent;
  for (const auto& row : rows) byParent[row.ParentId].push_back(&row);
  const domain::FullFolderTree& first = rows.front();
  root.set_id(static_cast<int32_t>(first.Id));
  root.set_name(first.Name);
  root.set_alias(first.Alias);
  root.set_is_workspace(first.FolderIsWorkspace());
  root.set_parent_id(0);
  // Seeded with the root, so a root row that names itself as its parent is not placed again
  // beneath itself.
  std::set<int64_t> placed{first.Id};
  BuildChildren(root, byParent, kinds, placed);
  return root;
}

// Gives each node the full permission list of its kind, and unlike markTree also goes on below
// workspaces.
void markAllTreeWithPerm(ws::FolderTree& node) {
  for (const auto& p : node.is_workspace() ? types::WorkspacePermissions() : types::FolderPermissions()) {
    AddPermission(node, p);
  }
  for (auto& child : *node.mutable_children()) markAllTreeWithPerm(child);
}

// A node gets a permission when its own id is in that permission's set; nothing is handed down
// from its parent, so the sets must already include inherited rights. If the folder set for one
// permission is {1, 5}, folder 6 under 5 does not get it.
void markTree(ws::FolderTree& node, const domain::AuthzFoldersByPermission& folderSets,
              const domain::AuthzFoldersByPermission& workspaceSets) {
  const auto& sets = node.is_workspace() ? workspaceSets : folderSets;
  for (const auto& [permission, ids] : sets) {
    if (ids.contains(node.id())) AddPermission(node, permission);
  }
  // Workspaces are treated as leaves here, so nodes below one would stay unmarked.
  if (node.is_workspace()) return;
  for (auto& child : *node.mutable_children()) markTree(child, folderSets, workspaceSets);
}

// Cuts what the caller has no right to, but keeps unmarked folders that lead to something kept.
// Take an unmarked root with folder A (workspaces W1 unmarked, W2 marked) and folder B (W3
// unmarked): W1 goes, A stays for W2, and B, left empty, goes too. The permissions must be in
// place beforehand.
void sweepTree(ws::FolderTree& node, bool flag) {
  // A right on a folder keeps everything below it, including nodes that carry no permission
  // themselves.
  if (!flag && node.permissions_size() > 0) flag = true;
  if (flag) return;
  google::protobuf::RepeatedPtrField<ws::FolderTree> kept;
  for (auto& child : *node.mutable_children()) {
    if (child.is_workspace()) {
      if (child.permissions_size() == 0) continue;
    } else {
      // The child is swept before it is judged, because whether an unmarked folder stays depends
      // on what is left under it.
      sweepTree(child, false);
      if (child.permissions_size() == 0 && child.children_size() == 0) continue;
    }
    kept.Add(std::move(child));
  }
  // The dropped and moved-from nodes end up in `kept` and are destroyed with it on return.
  node.mutable_children()->Swap(&kept);
}

// Finds the first node with a permission, parents before children and siblings in order, or null
// when there is none. The pointer leads into the tree, so it is good only until the tree is moved
// or changed.
const ws::FolderTree* defaultNode(const ws::FolderTree& node) {
  if (node.permissions_size() > 0) return &node;
  for (const auto& child : node.children()) {
    if (const ws::FolderTree* found = defaultNode(child)) return found;
  }
  return nullptr;
}

}  // namespace workspace_internal

// A caller with the platform right pages through all matches of a filter; others page through the
// set of ids the authorizer worked out for them. A failed platform check is answered as permission
// denied, while later failures count as internal.
Result<ws::ListWorkspacesResponse> WorkspaceHandler::ListWorkspaces(const Context& ctx,
                                                                   const ws::ListWorkspacesRequest& req) {
  if (auto p = CheckPaging(req.page(), req.page_size()); !p) return Fail(p.error());
  auto platform = AuthzVerifyService->VerifyGlobalPermission(ctx, "orvane.workspace.get");
  if (!platform) return Fail(Status(Code::kPermissionDenied, platform.error()));

  // Starts as a successful empty page, so a caller with no workspaces gets an empty list and not
  // an error.
  Result<domain::FolderPage> page = domain::FolderPage{};
  if (*platform) {
    domain::Folder filter;
    filter.IsWorkspace = 1;
    page = FolderService->ListFolders(ctx, req.page(), req.page_size(), filter);
  } else {
    // The workspaces where a role of the caller (or of a group, at the
    // workspace or a folder above it) grants "orvane.workspace.get".
    // The authorizer's set (kept for the next page while its snapshots
    // stand): the total is its size, the page a slice of it.
    const types::Permission get("orvane.workspace.get");
    auto ids = AuthzVerifyService->WorkspaceIdSetByPermission(ctx, get);
    if (!ids) return Fail(Status(Code::kInternal, ids.error()));
    // The result wraps a pointer that may be null, so the call, the pointer and the set are tested
    // in turn before the set is used.
    if (*ids && !(*ids)->empty())
      page = FolderService->ListFoldersInAscendingSet(ctx, **ids, req.page(), req.page_size(), 1);
  }
  if (!page) return Fail(Status(Code::kInternal, page.error()));

  ws::ListWorkspacesResponse resp;
  for (const auto& f : page->Folders) FillNode(resp.add_items(), f);
  // The total comes from the service and not from the number of items filled in, which is one page
  // at most.
  SetPagination(resp.mutable_pagination(), page->Total, req.page(), req.page_size());
  return resp;
}

Result<ws::ListFoldersResponse> WorkspaceHandler::ListFolders(const Context& ctx, const ws::ListFoldersRequest& req) {
  if (auto p = CheckPaging(req.page(), req.page_size()); !p) return Fail(p.error());
  auto platform = AuthzVerifyService->VerifyGlobalPermission(ctx, "orvane.folder.get");
  if (!platform) return Fail(Status(Code::kPermissionDenied, platform.error()));

  Result<domain::FolderPage> page = domain::FolderPage{};
  if (*platform) {
    // The filter stays at its defaults here, where ListWorkspaces sets IsWorkspace.
    page = FolderService->ListFolders(ctx, req.page(), req.page_size(), domain::Folder{});
  } else {
    // The distinct ids of the visible folders in ascending order, as the
    // authorizer keeps them: the page is cut from them.
    auto ids = AuthzVerifyService->VisibleFolderIdSet(ctx);
    if (!ids) return Fail(Status(Code::kInternal, ids.error()));
    if (*ids && !(*ids)->empty())
      page = FolderService->ListFoldersInAscendingSet(ctx, **ids, req.page(), req.page_size(), 0);
  }
  if (!page) return Fail(Status(Code::kInternal, page.error()));

  ws::ListFoldersResponse resp;
  for (const auto& f : page->Folders) FillNode(resp.add_items(), f);
  SetPagination(resp.mutable_pagination(), page->Total, req.page(), req.page_size());
  return resp;
}

// Loads and builds the whole tree first, then marks it and cuts it to what the caller may see. The
// steps depend on that order: marking needs the node kinds set by the build, and sweeping needs
// the marks.
Result<ws::ListFolderTreeResponse> WorkspaceHandler::ListFolderTree(const Context& ctx,
                                                                   const ws::ListFolderTreeRequest&) {
  auto rows = FolderService->ListFolderTree(ctx);
  if (!rows) return Fail(Status(Code::kInternal, rows.error()));
  auto kinds = Resource->ListWorkspaceResourceKind(ctx);
  if (!kinds) return Fail(Status(Code::kInternal, kinds.error()));
  auto canGet = AuthzVerifyService->VerifyGlobalPermission(ctx, "orvane.foldertree.get");
  if (!canGet) return Fail(canGet.error());
  auto canUpdate = AuthzVerifyService->VerifyGlobalPermission(ctx, "orvane.foldertree.update");
  if (!canUpdate) return Fail(canUpdate.error());

  ws::FolderTree root = folderListToTree(rows->Trees, *kinds);
  // The update right brings all permissions on all nodes, so neither the per-node sets nor the
  // sweep is needed.
  if (*canUpdate) {
    markAllTreeWithPerm(root);
  } else {
    // With the get right the root itself is marked, so the sweep below returns at once and the
    // tree stays whole; markTree then only adds the further rights.
    if (*canGet) MarkEvery(root, ws::GetFolder, ws::GetWorkspace);
    auto folderSets = AuthzVerifyService->ListFoldersByPermissions(ctx, types::FolderPermissions());
    if (!folderSets) return Fail(folderSets.error());
    auto workspaceSets = AuthzVerifyService->ListWorkspacesByPermissions(ctx, types::WorkspacePermissions());
    if (!workspaceSets) return Fail(workspaceSets.error());
    markTree(root, *folderSets, *workspaceSets);
    sweepTree(root, false);
  }

  ws::ListFolderTreeResponse resp;
  // A root without permissions is still sent when children survived the sweep, since it is the
  // path to them.
  if (root.children_size() == 0 && root.permissions_size() == 0) return resp;
  // Must be read before the root is moved into the response. If root 1 and folder 5 are unmarked
  // and workspace 9 under 5 is marked, the default id is 9; the root's id serves when no node is
  // marked.
  const ws::FolderTree* first = defaultNode(root);
  resp.set_default_id(first ? first->id() : root.id());
  *resp.mutable_folder_tree() = std::move(root);
  return resp;
}

Result<ws::FolderListPermissionsResponse> WorkspaceHandler::FolderListPermissions(
    const Context& ctx, const ws::FolderListPermissionsRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  domain::Folder filter;
  filter.Id = req.folder_id();
  auto node = FolderService->GetFolder(ctx, filter);
  // Any failure of the lookup gives this same answer, and the service's own error is not passed
  // on.
  if (!node) return Fail(Status(Code::kInvalidArgument, "folder/workspace not found"));
  // The node's kind picks both the check and the permission list, so the node has to be fetched
  // before its rights can be asked for.
  auto held = node->FolderIsWorkspace()
                  ? AuthzVerifyService->GetWorkspacePermissions(ctx, node->Id, types::WorkspacePermissions())
                  : AuthzVerifyService->GetFolderPermissions(ctx, node->Id, types::FolderPermissions());
  if (!held) return Fail(Status(Code::kInternal, held.error()));
  ws::FolderListPermissionsResponse resp;
  for (const auto& p : *held) {
    auto [value, ok] = types::PermissionToFolderPermission(p);
    if (ok) resp.add_permissions(static_cast<ws::FolderPermission>(value));
  }
  return resp;
}

}  // namespace orvane::apiserver::handler
