// The node methods: create, read, rename, delete and move folders and
// workspaces, and the folders a workspace may move to.
#include "internal/apiserver/handler/workspace_handler.h"
#include "internal/apiserver/handler/request_check.h"

namespace orvane::apiserver::handler {

using namespace workspace_internal;  // NOLINT: the method files share these helpers
using rpc::Code;

namespace {

// Carries the id alone, leaving the kind unset, so methods here that must tell a folder from a
// workspace test FolderIsWorkspace() on what they read.
domain::Folder ById(int64_t id) {
  domain::Folder f;
  f.Id = id;
  return f;
}

// The same key with the kind set. The delete relies on it, because one service method removes both
// kinds of node.
domain::Folder WorkspaceById(int64_t id) {
  domain::Folder f;
  f.Id = id;
  f.IsWorkspace = 1;
  return f;
}

}  // namespace

// The right to create is checked on the parent folder, as the workspace has no id yet, and before
// this method looks the parent up.
Result<ws::CreateWorkspaceResponse> WorkspaceHandler::CreateWorkspace(const Context& ctx,
                                                                     const ws::CreateWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto c = checkPermission(verifyFolder_, ctx, req.parent_folder_id(), "orvane.folder.createworkspace"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  // Workspaces hold no nodes: the parent must be a folder.
  auto parent = FolderService->GetFolder(ctx, ById(req.parent_folder_id()));
  // A failed look-up, an unknown id and a workspace given as parent all get this same answer.
  if (!parent || parent->FolderIsWorkspace()) return Fail(Status(Code::kInvalidArgument, "parent folder does not exist"));

  domain::Folder node;
  node.Alias = req.alias();
  node.IsWorkspace = 1;
  // Neither alias nor depth is tested here, unlike in CreateFolder, so a refusal on those grounds
  // has to come from the service.
  auto created = FolderService->CreateFolder(ctx, node, req.parent_folder_id());
  if (!created) return Fail(StatusOr(Code::kInvalidArgument, created.error()));
  ws::CreateWorkspaceResponse resp;
  // The cast keeps 32 bits, so the answer is right only while ids stay at or below 2147483647. The
  // other id casts in these methods rest on the same limit.
  resp.set_workspace_id(static_cast<int32_t>(created->Id));
  return resp;
}

// Every test runs before the one write: right, alias, depth, then the parent's kind. A refusal at
// any of them leaves nothing created.
Result<ws::CreateFolderResponse> WorkspaceHandler::CreateFolder(const Context& ctx,
                                                               const ws::CreateFolderRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  const int64_t parentId = req.parent_folder_id();
  if (auto c = checkPermission(verifyFolder_, ctx, parentId, "orvane.folder.create"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  // Any failure of the alias look-up counts as a free alias.
  domain::Folder byAlias;
  // The key holds only the alias, so the search is not narrowed to the parent folder.
  byAlias.Alias = req.alias();
  if (auto taken = FolderService->GetFolder(ctx, byAlias); taken) return Fail(InvalidI18n(errs::ErrType::FolderExistsErr));

  // Folders lie at most 4 levels below the root.
  auto fromRoot = FolderService->GetFolderTree(ctx, parentId, 1);
  if (!fromRoot) return Fail(InvalidI18n(errs::ErrType::FolderOrWorkspaceNotFoundErr));
  // Distance is the parent's, not the new folder's. A parent at 3 passes and its child lies at 4;
  // a parent at 4 is refused, since the child would lie at 5.
  if (fromRoot->Distance >= 4) return Fail(InvalidI18n(errs::ErrType::FolderDepthMaximumErr));

  // The depth test says nothing of the kind, so the parent is read by id as well to turn down a
  // workspace as parent.
  auto parent = FolderService->GetFolder(ctx, ById(parentId));
  if (!parent || parent->FolderIsWorkspace()) return Fail(InvalidI18n(errs::ErrType::ParentFolderDoesNotExistErr));

  domain::Folder node;
  node.Alias = req.alias();
  node.IsWorkspace = 0;
  auto created = FolderService->CreateFolder(ctx, node, parentId);
  if (!created) return Fail(StatusOr(Code::kInvalidArgument, created.error()));
  ws::CreateFolderResponse resp;
  resp.set_folder_id(static_cast<int32_t>(created->Id));
  return resp;
}

// The right is checked on the workspace itself, and only then is the node read and copied into the
// answer.
Result<ws::GetWorkspaceResponse> WorkspaceHandler::GetWorkspace(const Context& ctx,
                                                               const ws::GetWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto c = checkPermission(verifyWorkspace_, ctx, req.workspace_id(), "orvane.workspace.get"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  auto node = FolderService->GetFolder(ctx, WorkspaceById(req.workspace_id()));
  // Any failure of the read, not just an unknown id, is answered as an invalid argument with the
  // service's text.
  if (!node) return Fail(Status(Code::kInvalidArgument, node.error()));
  ws::GetWorkspaceResponse resp;
  auto* w = resp.mutable_workspace();
  w->set_id(static_cast<int32_t>(node->Id));
  w->set_name(node->Name);
  w->set_alias(node->Alias);
  return resp;
}

// Follows the steps of GetWorkspace, but with the folder verifier and a key that carries no kind.
Result<ws::GetFolderResponse> WorkspaceHandler::GetFolder(const Context& ctx, const ws::GetFolderRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto c = checkPermission(verifyFolder_, ctx, req.folder_id(), "orvane.folder.get"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  auto node = FolderService->GetFolder(ctx, ById(req.folder_id()));
  if (!node) return Fail(Status(Code::kInvalidArgument, node.error()));
  ws::GetFolderResponse resp;
  auto* f = resp.mutable_folder();
  f->set_id(static_cast<int32_t>(node->Id));
  // Deprecated in the schema, still answered.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  f->set_name(node->Name);
#pragma GCC diagnostic pop
  f->set_alias(node->Alias);
  return resp;
}

// The guards narrow step by step: the right, the default node, ids that name no node, then the
// kind. Only after these does the delete go out.
Result<ws::DeleteWorkspaceResponse> WorkspaceHandler::DeleteWorkspace(const Context& ctx,
                                                                     const ws::DeleteWorkspaceRequest& req) {
  const int64_t id = req.workspace_id();
  if (auto c = checkPermission(verifyWorkspace_, ctx, id, "orvane.workspace.delete"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  // Holding the delete right does not help here: node 1 is refused to every caller. DeleteFolder
  // keeps the same id from its side.
  if (id == 1) return Fail(Status(Code::kInternal, "cannot delete default workspace"));
  // The delete trusts the kind it is given: a folder deleted as a workspace
  // would miss the folder's change triggers. Id 0 names no node.
  if (id <= 0) return Fail(Status(Code::kInvalidArgument, "workspace not found"));
  // Only a node that was read and proved to be a folder is refused. If the look-up fails, the id
  // goes on to the delete, whose own error is then the answer.
  if (auto node = FolderService->GetFolder(ctx, ById(id)); node && !node->FolderIsWorkspace()) {
    return Fail(Status(Code::kInvalidArgument, "workspace not found"));
  }
  // The key must say workspace: the kind in it tells the service which sort of delete to run.
  if (auto r = FolderService->DeleteFolder(ctx, WorkspaceById(id)); !r) {
    return Fail(StatusOr(Code::kInternal, r.error()));
  }
  return ws::DeleteWorkspaceResponse();
}

// Mirrors DeleteWorkspace with the kinds swapped; a failed look-up likewise leaves the answer to
// the delete itself.
Result<ws::DeleteFolderResponse> WorkspaceHandler::DeleteFolder(const Context& ctx,
                                                               const ws::DeleteFolderRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  const int64_t id = req.folder_id();
  if (auto c = checkPermission(verifyFolder_, ctx, id, "orvane.folder.delete"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  // Comes after the permission check, so a caller without the right gets PermissionDenied for this
  // id as for others.
  if (id == 1) return Fail(Status(Code::kInvalidArgument, "cannot delete default folder"));
  // A workspace deleted as a folder would skip the test for bound resources
  // and leave their bindings behind.
  if (auto node = FolderService->GetFolder(ctx, ById(id)); node && node->FolderIsWorkspace()) {
    return Fail(Status(Code::kInvalidArgument, "folder not found"));
  }
  if (auto r = FolderService->DeleteFolder(ctx, ById(id)); !r) return Fail(StatusOr(Code::kInternal, r.error()));
  return ws::DeleteFolderResponse();
}

// Renames folders and workspaces alike. The node has to be read before the permission check,
// because its kind decides which right applies.
Result<ws::UpdateFolderResponse> WorkspaceHandler::UpdateFolder(const Context& ctx,
                                                               const ws::UpdateFolderRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto node = FolderService->GetFolder(ctx, ById(req.folder_id()));
  if (!node) return Fail(InvalidI18n(errs::ErrType::FolderOrWorkspaceNotFoundErr));
  // Both permission names are handed over with the node just read, so the right is matched to the
  // stored kind and not to anything the request claims.
  if (auto c = checkNodePermission(ctx, *node, "orvane.folder.update", "orvane.workspace.update"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  domain::Folder byAlias;
  byAlias.Alias = req.alias();
  auto holder = FolderService->GetFolder(ctx, byAlias);
  // A node may keep its own alias: if node 7 holds "dev", renaming 7 to "dev" passes, while
  // renaming 9 to "dev" is refused. A failed look-up counts as a free alias.
  if (holder && holder->Id != node->Id) return Fail(InvalidI18n(errs::ErrType::FolderAliasExistsErr));

  // Only id, alias and kind are filled in. The kind is copied from the stored node so that the
  // update does not describe a workspace as a folder or the reverse.
  domain::Folder renamed;
  renamed.Id = node->Id;
  renamed.Alias = req.alias();
  renamed.IsWorkspace = node->IsWorkspace;
  if (auto r = FolderService->UpdateFolder(ctx, renamed); !r) return Fail(StatusOr(Code::kInternal, r.error()));
  return ws::UpdateFolderResponse();
}

// A move changes two folders, the one left and the one entered, so the caller needs the update
// right on both. The workspace's own rights are not asked.
Result<ws::MoveWorkspaceResponse> WorkspaceHandler::MoveWorkspace(const Context& ctx,
                                                                 const ws::MoveWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // The result is used only as a test that the workspace exists; the node's data is not needed.
  if (!FolderService->GetFolder(ctx, WorkspaceById(req.workspace_id()))) {
    return Fail(Status(Code::kInvalidArgument, "workspace not found"));
  }
  // Workspaces move into folders only.
  auto dest = FolderService->GetFolder(ctx, ById(req.dest_folder_id()));
  if (!dest || dest->FolderIsWorkspace()) return Fail(Status(Code::kInvalidArgument, "folder not found"));
  // The present parent serves three steps below: the permission check, the test for a move to the
  // same place, and the move itself.
  auto parentId = FolderService->GetParentFolder(ctx, req.workspace_id());
  if (!parentId) return Fail(Status(Code::kInvalidArgument, "parent folder not found"));

  // Both checks run; a refusal (or a verifier error) answers PermissionDenied
  // with its text, the destination's when both fail.
  auto fromParent = checkPermission(verifyFolder_, ctx, *parentId, "orvane.folder.update");
  auto toDest = checkPermission(verifyFolder_, ctx, req.dest_folder_id(), "orvane.folder.update");
  if (!toDest) return Fail(Status(Code::kPermissionDenied, toDest.error()));
  if (!fromParent) return Fail(Status(Code::kPermissionDenied, fromParent.error()));

  // Tested after the rights, so the answer that the workspace already lies in this folder reaches
  // only callers who may update it.
  if (*parentId == req.dest_folder_id()) return Fail(Status(Code::kInvalidArgument, "not moved"));
  if (auto r = FolderService->MoveWorkspace(ctx, req.workspace_id(), *parentId, req.dest_folder_id()); !r) {
    return Fail(StatusOr(Code::kInternal, r.error()));
  }
  return ws::MoveWorkspaceResponse();
}

// Offers the destinations MoveWorkspace would accept on the caller's side: folders with the update
// right, less the present parent.
Result<ws::MoveWorkspaceFolderListResponse> WorkspaceHandler::MoveWorkspaceFolderList(
    const Context& ctx, const ws::MoveWorkspaceFolderListRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto p = CheckPaging(req.page(), req.page_size()); !p) return Fail(p.error());
  // The same value is used to ask for the folders and as the key to find them in the answer, so
  // the two cannot drift apart.
  const types::Permission update("orvane.folder.update");
  auto sets = AuthzVerifyService->ListFoldersByPermissions(ctx, {update});
  if (!sets) return Fail(Status(Code::kInvalidArgument, sets.error()));
  auto parentId = FolderService->GetParentFolder(ctx, req.workspace_id());
  if (!parentId) return Fail(Status(Code::kInvalidArgument, parentId.error()));

  std::vector<int64_t> candidates;
  // When the caller has the right nowhere, the key may be absent; the candidates then stay empty
  // and the listing is still asked for.
  if (auto it = sets->find(update); it != sets->end()) {
    for (const auto& [id, folder] : it->second) {
      // Moving to the present parent would only be answered with "not moved", so it is not
      // offered.
      if (id != *parentId) candidates.push_back(id);
    }
  }
  // Search text and paging go to the service together with the full candidate list, so nothing is
  // cut here.
  auto page = FolderService->ListFoldersWithParent(ctx, candidates, req.folder(), req.page(), req.page_size());
  if (!page) return Fail(Status(Code::kInternal, page.error()));

  ws::MoveWorkspaceFolderListResponse resp;
  for (const auto& f : page->Folders) {
    auto* item = resp.add_items();
    item->set_folder_id(static_cast<int32_t>(f.Id));
    item->set_folder_alias(f.Alias);
    item->set_parent_id(static_cast<int32_t>(f.ParentId));
    item->set_parent_alias(f.ParentAlias);
  }
  auto* pg = resp.mutable_pagination();
  pg->set_total(static_cast<int32_t>(page->Total));
  pg->set_page(req.page());
  pg->set_page_size(req.page_size());
  return resp;
}

}  // namespace orvane::apiserver::handler
