// The member methods: grant, remove and change a member's roles at a node,
// list a node's bindings, and the users and groups offered as new members.
#include <algorithm>
#include <chrono>
#include <set>

#include "internal/apiserver/handler/workspace_handler.h"
#include "internal/apiserver/handler/request_check.h"
#include "internal/apiserver/handler/pagination.h"
#include "internal/infra/utils/strings.h"
#include "pkg/base/gofmt.h"

namespace orvane::apiserver::handler {

using namespace workspace_internal;  // NOLINT: the method files share these helpers
using rpc::Code;

namespace {

// The first occurrence of each name, in request order.
std::vector<std::string> Unique(const google::protobuf::RepeatedPtrField<std::string>& names) {
  // The set only answers whether a name was seen; the vector keeps the order. For "admin",
  // "editor", "admin" the third insert reports false, and the result is "admin", "editor".
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& n : names) {
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

// The binding of the request's member to `roleName` at the request's node.
template <class Req>
domain::MemberRoleFolder MemberFolderBindingOf(const Req& req, const std::string& roleName) {
  // A template because the request messages share getters but no common base that declares them.
  // The role comes in separately, since Deauthorize reads it from role_name and Reauthorize from
  // new_role_name.
  domain::MemberRoleFolder binding;
  binding.MemberId = req.member_id();
  binding.MemberName = req.member_name();
  binding.MemberType = req.member_type();
  binding.RoleName = roleName;
  binding.FolderId = req.folder_id();
  return binding;
}

// The offset of a page counted from 1. Page 0, which the users' rule
// accepts, reads the first page rather than a negative offset.
int64_t Offset(int32_t page, int32_t pageSize) {
  // Page 3 of size 20 gives (3 - 1) * 20 = 40, and page 0 is raised to 1 and gives 0. The cast
  // comes before the multiplication, so the product is formed in 64 bits and a large page times a
  // large size does not overflow 32 bits.
  return static_cast<int64_t>(std::max(page, 1) - 1) * pageSize;
}

// Appends one group to the response and returns the new item. The response owns it, so the pointer
// must be neither deleted nor used after the response is gone.
ws::Group* transferGroup(ws::FolderListGroupsResponse& resp, const domain::Group& g) {
  auto* item = resp.add_items();
  item->set_id(g.Id);
  item->set_name(g.Name);
  item->set_user_count(g.UserCount);
  item->set_description(g.Description);
  // Whole seconds since the clock's epoch, sent as decimal text; the fraction is cut off, not
  // rounded.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(g.CreatedAt.time_since_epoch()).count();
  item->set_created_at(std::to_string(seconds));
  // Whether a group can be granted a role follows from its name alone. `authorized` is a constant
  // false: no binding is looked up here, so it says nothing about roles the group already holds.
  item->set_can_authorize(utils::CheckNameIsValid(g.Name));
  item->set_authorized(false);
  return item;
}

}  // namespace

// The lookup has to precede the permission check, because the node's kind decides which of the two
// permissions is asked for. The node is returned so that the candidate lists can go on with its id
// without a second read.
Result<domain::Folder> WorkspaceHandler::authorizeFirstSteps(const Context& ctx, int64_t folderId) {
  domain::Folder filter;
  filter.Id = folderId;
  auto node = FolderService->GetFolder(ctx, filter);
  // Every lookup failure gets this one text; the error from the folder service is not passed on.
  if (!node) return Fail(Status(Code::kInvalidArgument, "folder/workspace not found"));
  if (auto c = checkNodePermission(ctx, *node, "orvane.folder.authorize", "orvane.workspace.authorize"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  return node;
}

Result<ws::AuthorizeResponse> WorkspaceHandler::Authorize(const Context& ctx, const ws::AuthorizeRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // Only success matters here: the grant below is filled from the request, not from the node.
  if (auto node = authorizeFirstSteps(ctx, req.folder_id()); !node) return Fail(node.error());
  domain::MemberRoles grant;
  grant.MemberId = req.member_id();
  grant.MemberName = req.member_name();
  grant.MemberType = req.member_type();
  grant.FolderId = req.folder_id();
  // A role named twice in the request is handed to the service once.
  grant.RoleNames = Unique(req.role_names());
  // An error of the service counts as a fault of the request here and in Deauthorize, whereas
  // Reauthorize reports Internal.
  if (auto r = FolderService->Authorize(ctx, grant); !r) return Fail(Status(Code::kInvalidArgument, r.error()));
  return ws::AuthorizeResponse();
}

Result<ws::DeauthorizeResponse> WorkspaceHandler::Deauthorize(const Context& ctx,
                                                             const ws::DeauthorizeRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto node = authorizeFirstSteps(ctx, req.folder_id()); !node) return Fail(node.error());
  // Removes one role per call; the member's other roles at the node are not part of the binding.
  const auto binding = MemberFolderBindingOf(req, req.role_name());
  if (auto r = FolderService->Deauthorize(ctx, binding); !r) return Fail(Status(Code::kInvalidArgument, r.error()));
  return ws::DeauthorizeResponse();
}

Result<ws::ReauthorizeResponse> WorkspaceHandler::Reauthorize(const Context& ctx,
                                                             const ws::ReauthorizeRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto node = authorizeFirstSteps(ctx, req.folder_id()); !node) return Fail(node.error());
  // The binding describes the state wanted afterwards, with the new role. The role to be replaced
  // travels as a separate argument, so swapping the two would ask for the opposite change.
  const auto binding = MemberFolderBindingOf(req, req.new_role_name());
  if (auto r = FolderService->Reauthorize(ctx, binding, req.old_role_name()); !r) {
    return Fail(Status(Code::kInternal, r.error()));
  }
  return ws::ReauthorizeResponse();
}

Result<ws::ListMembersRolesByWorkspaceResponse> WorkspaceHandler::ListMembersRolesByWorkspace(
    const Context& ctx, const ws::ListMembersRolesByWorkspaceRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // The right is checked before paging and existence, so a refused caller gets PermissionDenied
  // without the workspace being looked up.
  if (auto c = checkPermission(verifyWorkspace_, ctx, req.workspace_id(), "orvane.workspace.get"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  if (auto p = CheckPaging(req.page(), req.page_size()); !p) return Fail(p.error());
  domain::Folder filter;
  filter.Id = req.workspace_id();
  // Asks for a node that is a workspace, whereas ListMembersRolesByFolder looks its node up by id
  // alone.
  filter.IsWorkspace = 1;
  if (auto node = FolderService->GetFolder(ctx, filter); !node) {
    return Fail(Status(Code::kInvalidArgument, gofmt::Sprintf("workspace does not exist %v", node.error())));
  }
  domain::MemberRoleFolder bindings;
  bindings.FolderId = req.workspace_id();
  // The member name goes in as the last argument and not as part of `bindings`, unlike in
  // ListMembersRolesByFolder, which puts it in the filter. The two ways are separate inputs of the
  // service, so do not merge them.
  auto page = FolderService->ListMembersRoles(ctx, req.page(), req.page_size(), bindings, req.member_name());
  if (!page) return Fail(Status(Code::kInternal, page.error()));

  ws::ListMembersRolesByWorkspaceResponse resp;
  for (const auto& m : page->Members) {
    auto* item = resp.add_items();
    item->set_member_name(m.MemberName);
    item->set_member_type(m.MemberType);
    item->set_role_name(m.RoleName);
    item->set_workspace_id(static_cast<int32_t>(m.FolderId));
    item->set_member_id(m.MemberId);
  }
  // The total comes from the service; counting the items would give the size of this page at best.
  SetPagination(resp.mutable_pagination(), page->Total, req.page(), req.page_size());
  return resp;
}

Result<ws::ListMembersRolesByFolderResponse> WorkspaceHandler::ListMembersRolesByFolder(
    const Context& ctx, const ws::ListMembersRolesByFolderRequest& req) {
  // This method has no ValidateRequest step, so the checks on paging and id below are the ones
  // that guard the service calls. They follow the permission check: a refused caller gets
  // PermissionDenied even with a bad page or id.
  if (auto c = checkPermission(verifyFolder_, ctx, req.folder_id(), "orvane.folder.get"); !c) {
    return Fail(Status(Code::kPermissionDenied, c.error()));
  }
  if (auto p = CheckPaging(req.page(), req.page_size()); !p) return Fail(p.error());
  // Id 0 names no node; as a filter it would match every node's bindings.
  if (req.folder_id() <= 0) {
    // The not-found error is built by hand because no lookup has run yet; the message opens like
    // that of the failed lookup below.
    return Fail(Status(Code::kInvalidArgument,
                       gofmt::Sprintf("folder does not exist %v", domain::ErrFolderRecordNotFound())));
  }
  domain::Folder filter;
  filter.Id = req.folder_id();
  if (auto node = FolderService->GetFolder(ctx, filter); !node) {
    return Fail(Status(Code::kInvalidArgument, gofmt::Sprintf("folder does not exist %v", node.error())));
  }
  // Member name, type and role narrow the bindings at the folder, all in the one filter.
  domain::MemberRoleFolder bindings;
  bindings.FolderId = req.folder_id();
  bindings.MemberName = req.member_name();
  bindings.MemberType = req.member_type();
  bindings.RoleName = req.role_name();
  auto page = FolderService->ListMembersRoles(ctx, req.page(), req.page_size(), bindings, "");
  if (!page) return Fail(Status(Code::kInternal, page.error()));

  ws::ListMembersRolesByFolderResponse resp;
  for (const auto& m : page->Members) {
    auto* item = resp.add_items();
    item->set_member_name(m.MemberName);
    item->set_member_type(m.MemberType);
    item->set_role_name(m.RoleName);
    item->set_folder_id(static_cast<int32_t>(m.FolderId));
    item->set_member_id(m.MemberId);
  }
  SetPagination(resp.mutable_pagination(), page->Total, req.page(), req.page_size());
  return resp;
}

Result<ws::FolderListUsersResponse> WorkspaceHandler::FolderListUsers(const Context& ctx,
                                                                     const ws::FolderListUsersRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto node = authorizeFirstSteps(ctx, req.folder_id());
  if (!node) return Fail(node.error());
  // An error of this check counts as not holding the right.
  const bool platform = checkGlobalPermission(verifyGlobal_, ctx, "orvane.user.get").has_value();

  ws::FolderListUsersResponse resp;
  int64_t total = 0;
  // Both conditions are needed for the narrow list: with another isolation mode, or with the
  // platform right, the caller chooses from the identity server's users. The two sources page
  // differently, one by page number and the other by row offset.
  if (config.userIsolationMode == "Folder" && !platform) {
    // Only the users that already hold a role at the node or above it.
    auto members = FolderService->ListAllMembersByAncestor(ctx, node->Id, "user", req.search(),
                                                           std::max(req.page(), 1), req.page_size());
    if (!members) return Fail(Status(Code::kInvalidArgument, members.error()));
    for (const auto& m : members->Members) {
      auto* item = resp.add_items();
      item->set_id(m.MemberId);
      item->set_name(m.MemberName);
      // Only id and name are taken from a member, so the flags are set to fixed values and the
      // email, names and source stay empty.
      item->set_enabled(true);
      item->set_can_authorize(true);
    }
    total = members->Total;
  } else {
    // Calling an empty std::function throws std::bad_function_call, so it is tested first. The
    // test sits in this branch because the member list above works without the user service.
    if (!UserService) return Fail(Status(Code::kUnimplemented, "the user list is not available"));
    // Page 2 of size 50 is asked for as offset 50, limit 50.
    auto users = UserService(ctx, req.search(), Offset(req.page(), req.page_size()), req.page_size());
    if (!users) return Fail(Status(Code::kInvalidArgument, users.error()));
    for (const auto& u : users->Users) {
      auto* item = resp.add_items();
      item->set_id(u.ID);
      item->set_name(u.Name);
      item->set_email(u.Email);
      item->set_description(u.Description);
      item->set_enabled(u.Enabled);
      item->set_firstname(u.FirstName);
      item->set_lastname(u.LastName);
      item->set_source(u.Source);
      item->set_can_authorize(true);
    }
    total = users->Total;
  }
  SetPagination(resp.mutable_pagination(), total, req.page(), req.page_size());
  return resp;
}

// Follows the same course as FolderListUsers, with "group" members and the group service as its
// two sources.
Result<ws::FolderListGroupsResponse> WorkspaceHandler::FolderListGroups(const Context& ctx,
                                                                       const ws::FolderListGroupsRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto node = authorizeFirstSteps(ctx, req.folder_id());
  if (!node) return Fail(node.error());
  // Only the presence of a result counts, so an error of the check leads to the narrower list
  // under "Folder" isolation and does not fail the call.
  const bool platform = checkGlobalPermission(verifyGlobal_, ctx, "orvane.group.get").has_value();

  ws::FolderListGroupsResponse resp;
  int64_t total = 0;
  if (config.userIsolationMode == "Folder" && !platform) {
    auto members =
        FolderService->ListAllMembersByAncestor(ctx, node->Id, "group", req.search(), req.page(), req.page_size());
    if (!members) return Fail(Status(Code::kInvalidArgument, members.error()));
    for (const auto& m : members->Members) {
      auto* item = resp.add_items();
      item->set_id(m.MemberId);
      item->set_name(m.MemberName);
      // Set without the name check that transferGroup applies to groups from the group service.
      item->set_can_authorize(true);
    }
    total = members->Total;
  } else {
    if (!GroupService) return Fail(Status(Code::kUnimplemented, "the group list is not available"));
    auto groups = GroupService(ctx, req.search(), Offset(req.page(), req.page_size()), req.page_size());
    if (!groups) return Fail(Status(Code::kInvalidArgument, groups.error()));
    // The returned item is not needed here, as it is already part of the response.
    for (const auto& g : groups->Groups) transferGroup(resp, g);
    total = groups->Total;
  }
  SetPagination(resp.mutable_pagination(), total, req.page(), req.page_size());
  return resp;
}

}  // namespace orvane::apiserver::handler
