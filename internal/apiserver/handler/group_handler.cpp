/*
 * Serves the group API by translating between protobuf messages and the group service. A call is
 * validated, passed to the service, and the records that come back are copied into the response.
 * Page numbers become row offsets on the way, except for the role listing, which hands the page
 * number on. Registration first puts the methods into the server's table and then attaches the
 * REST routes, which lead back to those methods. The handler's one field is the service pointer,
 * fixed at construction, so it keeps no data between calls.
 */
#include "internal/apiserver/handler/group_handler.h"
#include "internal/apiserver/handler/request_check.h"
#include "internal/apiserver/handler/checked_role_info.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/pagination.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/infra/errs/i18n_error.h"
#include "internal/infra/keycloak/keycloak.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/accept_language.h"
#include "internal/infra/utils/strings.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {

using rpc::Code;

namespace {

// The rows to skip before a page counted from 1. Validation keeps page and
// page size at 1 or more; 64 bits hold the product of any two int32 values,
// so a far page asks for rows beyond the end instead of wrapping around.
int64_t Offset(int32_t page, int32_t pageSize) {
  // Page 3 of size 10 skips (3 - 1) * 10 = 20 rows, page 1 skips none. The casts come before the
  // subtraction and the product, so neither is done in 32 bits.
  return (static_cast<int64_t>(page) - 1) * static_cast<int64_t>(pageSize);
}

// Copies the strings in their order, duplicates included; an empty field gives an empty vector.
std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<std::string>& in) {
  return {in.begin(), in.end()};
}

}  // namespace

GroupHandler::GroupHandler(std::shared_ptr<domain::IGroupService> groupService)
    : GroupService(std::move(groupService)) {}

// The handler is owned by a shared_ptr from the start, which RegisterToServer needs for
// shared_from_this.
std::shared_ptr<GroupHandler> NewGroupHandler(std::shared_ptr<domain::IGroupService> groupService) {
  return std::make_shared<GroupHandler>(std::move(groupService));
}

std::shared_ptr<IHandler> MakeGroupHandler(std::shared_ptr<domain::IGroupService> groups) {
  return NewGroupHandler(std::move(groups));
}

Result<void> GroupHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods) return Fail("group handler: the server options carry no method table");
  // Throws std::bad_weak_ptr if no shared_ptr owns the handler, so a handler on the stack cannot
  // be registered.
  auto self = shared_from_this();
  using H = GroupHandler;
  MethodBinder<H> bind(*opts.Methods, kGroupServiceName, self);
  // In the order of the service descriptor.
  for (auto r : {
           bind("CreateGroup", &H::CreateGroup),
           bind("ListGroups", &H::ListGroups),
           bind("GetGroup", &H::GetGroup),
           bind("DeleteGroup", &H::DeleteGroup),
           bind("UpdateGroup", &H::UpdateGroup),
           bind("GroupMembers", &H::GroupMembers),
           bind("AddUserToGroup", &H::AddUserToGroup),
           bind("DeleteUserFromGroup", &H::DeleteUserFromGroup),
           bind("ListGroupRoles", &H::ListGroupRoles),
           bind("ListGroupSubjects", &H::ListGroupSubjects),
           bind("UpdateGroupRoles", &H::UpdateGroupRoles),
       }) {
    // The braced list is complete before the loop starts, so each bind has been tried by now. The
    // first failure in list order is returned, and the binds that succeeded are not undone.
    if (!r) return r;
  }
  // The REST routes call the methods through the gRPC server's in-process
  // path (GRPCDialOpt.server), so they pass the same interceptors as direct
  // calls.
  if (opts.GatewayMux == nullptr) return Fail("group handler: the server options carry no gateway");
  return opts.GatewayMux->RegisterFromEndpoint(kGroupServiceName, opts.GRPCAddr, opts.GRPCDialOpt);
}

Result<gp::CreateGroupResponse> GroupHandler::CreateGroup(const Context& ctx, const gp::CreateGroupRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // The validator limits the name by length, 1 to 64 runes, so ".." passes it and is turned away
  // here. The text is built in the validator's own form, so callers see one style of message.
  if (OnlyDots(req.name())) return Fail(Invalid(std::string("invalid CreateGroupRequest.Name: ") + kOnlyDots));
  auto id = GroupService->CreateGroup(ctx, req.name(), req.description());
  if (!id) {
    // The identity server says so in its own words; the caller gets the
    // translated text of the request's language.
    if (keycloak::IsAlreadyExists(id.error())) {
      // The code stays InvalidArgument as for the other failures; what differs is that the text
      // can be translated.
      return Fail(errs::NewI18n(errs::ErrType::GroupExistsErr, Code::kInvalidArgument));
    }
    return Fail(Invalid(id.error()));
  }
  gp::CreateGroupResponse resp;
  resp.set_id(std::move(*id));
  return resp;
}

Result<gp::ListGroupsResponse> GroupHandler::ListGroups(const Context& ctx, const gp::ListGroupsRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto groups = GroupService->ListGroups(ctx, req.search(), Offset(req.page(), req.page_size()), req.page_size());
  if (!groups) return Fail(Invalid(groups.error()));
  gp::ListGroupsResponse resp;
  // Page and size are echoed from the request, while the total comes from the service. A page
  // beyond the end therefore still reports the full total beside an empty list.
  SetPagination(resp.mutable_pagination(), groups->Total, req.page(), req.page_size());
  // add_items returns a new element owned by the response, which the conversion fills in place.
  for (const auto& g : groups->Groups) group_internal::transferGroup(g, resp.add_items());
  return resp;
}

Result<gp::GetGroupResponse> GroupHandler::GetGroup(const Context& ctx, const gp::GroupRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto group = GroupService->GetGroup(ctx, req.id());
  if (!group) return Fail(Invalid(group.error()));
  gp::GetGroupResponse resp;
  group_internal::transferGroup(*group, resp.mutable_group());
  return resp;
}

Result<gp::DeleteGroupResponse> GroupHandler::DeleteGroup(const Context& ctx, const gp::GroupRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // The group's bindings are found by its current name.
  auto group = GroupService->GetGroup(ctx, req.id());
  // A failed lookup ends the call before anything is deleted, and the caller gets the lookup's own
  // text.
  if (!group) return Fail(Invalid(group.error()));
  if (auto r = GroupService->DeleteGroup(ctx, req.id(), group->Name); !r) return Fail(Invalid(r.error()));
  return gp::DeleteGroupResponse();
}

Result<gp::UpdateGroupResponse> GroupHandler::UpdateGroup(const Context& ctx, const gp::UpdateGroupRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // The same check as on creation, so a rename cannot bring in a name that creation refuses.
  if (OnlyDots(req.name())) return Fail(Invalid(std::string("invalid UpdateGroupRequest.Name: ") + kOnlyDots));
  // Both are written: an empty description clears the stored one.
  if (auto r = GroupService->UpdateGroup(ctx, req.id(), req.name(), req.description()); !r) {
    return Fail(Invalid(r.error()));
  }
  return gp::UpdateGroupResponse();
}

Result<gp::GroupMembersResponse> GroupHandler::GroupMembers(const Context& ctx, const gp::GroupMembersRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto users =
      GroupService->GroupMembers(ctx, req.id(), req.search(), Offset(req.page(), req.page_size()), req.page_size());
  if (!users) return Fail(Invalid(users.error()));
  gp::GroupMembersResponse resp;
  SetPagination(resp.mutable_pagination(), users->Total, req.page(), req.page_size());
  for (const auto& u : users->Users) group_internal::transferUser(u, resp.add_items());
  return resp;
}

Result<gp::AddUserToGroupResponse> GroupHandler::AddUserToGroup(const Context& ctx,
                                                               const gp::AddUserToGroupRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto r = GroupService->AddUserToGroup(ctx, req.id(), req.user_id()); !r) return Fail(Invalid(r.error()));
  return gp::AddUserToGroupResponse();
}

Result<gp::DeleteUserFromGroupResponse> GroupHandler::DeleteUserFromGroup(const Context& ctx,
                                                                         const gp::DeleteUserFromGroupRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  if (auto r = GroupService->DeleteUserFromGroup(ctx, req.id(), req.user_id()); !r) return Fail(Invalid(r.error()));
  return gp::DeleteUserFromGroupResponse();
}

Result<gp::ListGroupRolesResponse> GroupHandler::ListGroupRoles(const Context& ctx,
                                                               const gp::ListGroupRolesRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // The service pages by page number here.
  auto roles = GroupService->ListGroupRoles(ctx, req.id(), req.search(), req.type(), req.authorized(), req.page(),
                                            req.page_size());
  if (!roles) return Fail(Invalid(roles.error()));
  // Role descriptions can hold texts in several languages. The request's language is worked out
  // once and used for each row of the page.
  const std::string language = utils::GetDefaultLanguage(ctx);
  gp::ListGroupRolesResponse resp;
  SetPagination(resp.mutable_pagination(), roles->Total, req.page(), req.page_size());
  // This count comes from the service and not from the rows below, so it can be larger than the
  // number of authorized roles on this page.
  resp.set_authorized_count(static_cast<uint32_t>(roles->Authed));
  for (const auto& r : roles->Roles) FillCheckedRoleInfo(r, language, resp.add_items());
  return resp;
}

Result<gp::ListGroupSubjectResponse> GroupHandler::ListGroupSubjects(const Context& ctx,
                                                                    const gp::ListGroupSubjectRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto subjects = GroupService->ListGroupSubjects(ctx, req.id(), req.search(), Offset(req.page(), req.page_size()),
                                                  req.page_size());
  if (!subjects) return Fail(Invalid(subjects.error()));
  gp::ListGroupSubjectResponse resp;
  SetPagination(resp.mutable_pagination(), subjects->Total, req.page(), req.page_size());
  for (const auto& s : subjects->Subjects) group_internal::transferSubject(s, resp.add_items());
  return resp;
}

Result<gp::UpdateGroupRolesResponse> GroupHandler::UpdateGroupRoles(const Context& ctx,
                                                                   const gp::UpdateGroupRolesRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // Additions and removals go to the service in one call. Either list may be empty, even both: a
  // body of {} passes validation and still reaches the service.
  if (auto r = GroupService->UpdateGroupRoles(ctx, req.id(), Strings(req.add_roles()), Strings(req.remove_roles()));
      !r) {
    return Fail(Invalid(r.error()));
  }
  return gp::UpdateGroupRolesResponse();
}

namespace group_internal {

void transferGroup(const domain::Group& group, gp::GroupInfo* out) {
  out->set_id(group.Id);
  out->set_name(group.Name);
  out->set_user_count(group.UserCount);
  out->set_description(group.Description);
  // A default time_point equals the clock's epoch and is taken as "no creation time", so it must
  // not be printed as "0".
  if (group.CreatedAt == std::chrono::system_clock::time_point{}) {
    out->set_created_at("");
  } else {
    // Whole seconds, rounded down also before the epoch.
    auto seconds = std::chrono::floor<std::chrono::seconds>(group.CreatedAt.time_since_epoch()).count();
    // With floor, -1500 ms becomes "-2"; a plain duration_cast would cut toward zero and give
    // "-1".
    out->set_created_at(std::to_string(seconds));
  }
  // Derived from the name on each conversion: "dev-team" gives true, "Dev Team" false. Creation
  // does not apply this rule, so groups with false do occur.
  out->set_can_authorize(utils::CheckNameIsValid(group.Name));
}

void transferUser(const domain::User& user, gp::User* out) {
  out->set_id(user.ID);
  out->set_name(user.Name);
  out->set_email(user.Email);
  out->set_description(user.Description);
  // Milliseconds here, but seconds for groups: a member shows "1700000000123" where a group shows
  // "1700000000".
  out->set_created_at(user.CreatedAt.String());
  out->set_updated_at(user.UpdatedAt.String());
}

void transferSubject(const domain::RoleSubject& subject, gp::GroupSubject* out) {
  // A binding without a role gives an empty name instead of a null dereference. The name also
  // serves as role_id below, so both fields always hold the same text.
  const std::string roleName = subject.Role ? subject.Role->Name : "";
  out->set_id(subject.SubjectId);
  out->set_role_id(roleName);
  out->set_type(subject.SubjectType.String());
  out->set_role_name(roleName);
  out->set_subject_name(subject.SubjectName);
}

}  // namespace group_internal

}  // namespace orvane::apiserver::handler
