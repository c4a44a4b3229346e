/*
 * Serves the role API by translating between protobuf messages and the domain's role records, and
 * leaves storage and lookup to the role service. A call is first checked where its method needs it
 * (field rules, paging values or the caller's permissions), then handed to the service, and the
 * result is copied into a response message. The two role-name lists share one path that differs
 * only in scope and permission entry. The services and the verifiers built from them are set in
 * the constructor and shared by the calls. Registration binds the methods to the server's method
 * table first and then connects the REST gateway to the same service name.
 */
#include "internal/apiserver/handler/role_handler.h"
#include "internal/apiserver/handler/request_check.h"
#include "internal/apiserver/handler/method_registration.h"
#include "internal/apiserver/handler/pagination.h"

#include <cstdint>

#include "internal/infra/log/log.h"
#include "internal/infra/utils/accept_language.h"
#include "pkg/base/gofmt.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {

using rpc::Code;

namespace {

// Every failure of this API but a refusal: InvalidArgument with the text.
Error Denied(const Error& err) { return rpc::StatusError(Code::kPermissionDenied, err.text()); }

// One text for two different checks: ListRoles and the role-name lists accept different paging
// values but answer a bad one alike.
const char* const kPagingError = "data paging parameter error";

// --- Catalogue records to messages.

void ToProto(const domain::roleapi::QProduct& in, rl::QProduct* out) {
  out->set_qproduct(in.qproduct);
  out->set_localized_name(in.localized_name);
}
void ToProto(const domain::roleapi::Category& in, rl::Category* out) {
  out->set_name(in.name);
  out->set_localized_name(in.localized_name);
}
void ToProto(const domain::roleapi::ResourceType& in, rl::ResourceType* out) {
  out->set_name(in.name);
  out->set_localized_name(in.localized_name);
}
// Tips are a repeated field, so they are appended one by one and keep the order of the record.
void ToProto(const domain::roleapi::ResourceAction& in, rl::ResourceAction* out) {
  out->set_name(in.name);
  out->set_localized_name(in.localized_name);
  for (const auto& tip : in.tips) out->add_tips(tip);
}
// A permission is the triple of action, resource type and product; the same form serves granted
// permissions and the dependencies of an action.
void ToProto(const domain::roleapi::Permission& in, rl::Permission* out) {
  out->set_action(in.action);
  out->set_resource_type(in.resource_type);
  out->set_qproduct(in.qproduct);
}

// Walks the catalogue from product through scope, category and resource type down to action. Each
// add_ call creates the element inside its parent and returns a pointer to fill, so nothing is
// built aside and copied in, and the order of the records is kept.
rl::ListAllPermissionsResponse ToProto(const domain::roleapi::ListAllPermissionsResponse& in) {
  rl::ListAllPermissionsResponse out;
  for (const auto& product : in.qproduct_perms) {
    auto* p = out.add_qproduct_perms();
    ToProto(product.qproduct, p->mutable_qproduct());
    for (const auto& scope : product.authscope_perms) {
      auto* s = p->add_authscope_perms();
      // The cast keeps the number and checks nothing, so the domain's scope values have to match
      // those of the message enum.
      s->set_auth_scope(static_cast<rl::AuthScope>(scope.auth_scope));
      for (const auto& category : scope.category_perms) {
        auto* c = s->add_category_perms();
        ToProto(category.category, c->mutable_category());
        for (const auto& resource : category.resource_perms) {
          auto* r = c->add_resource_perms();
          ToProto(resource.resource_type, r->mutable_resource_type());
          for (const auto& action : resource.actions) {
            auto* a = r->add_actions();
            ToProto(action.action, a->mutable_action());
            // Dependencies are listed flat beside the action, as plain permission triples without
            // localized names; a client has to look those up elsewhere in the catalogue.
            for (const auto& dep : action.depend_perms) ToProto(dep, a->add_depend_perms());
          }
        }
      }
    }
  }
  return out;
}

// The tree here is one level shallower than the catalogue's: a role has a single scope, set once
// at the top, so categories hang directly under the product. Actions come without their
// dependencies.
rl::GetRoleResponse ToProto(const domain::roleapi::GetRoleResponse& in) {
  rl::GetRoleResponse out;
  out.set_name(in.name);
  out.set_type(static_cast<rl::globalRoleType>(in.type));
  // The description goes out as the service returned it; no language is chosen here, while the
  // rows of ListRoles get theirs through DescriptionIn.
  out.set_description(in.description);
  out.set_scope(static_cast<rl::AuthScope>(in.scope));
  out.set_created_at(in.created_at);
  out.set_updated_at(in.updated_at);
  for (const auto& product : in.qproduct_perms) {
    auto* p = out.add_qproduct_perms();
    ToProto(product.qproduct, p->mutable_qproduct());
    for (const auto& category : product.category_perms) {
      auto* c = p->add_category_perms();
      ToProto(category.category, c->mutable_category());
      for (const auto& resource : category.resource_perms) {
        auto* r = c->add_resource_perms();
        ToProto(resource.resource_type, r->mutable_resource_type());
        for (const auto& action : resource.actions) ToProto(action, r->add_actions());
      }
    }
  }
  return out;
}

std::vector<domain::roleapi::Permission> FromProto(
    const google::protobuf::RepeatedPtrField<rl::Permission>& perms) {
  std::vector<domain::roleapi::Permission> out;
  out.reserve(perms.size());
  // The values are matched by position, so their order must follow that of the domain's
  // Permission: action, resource type, product.
  for (const auto& p : perms) out.push_back({p.action(), p.resource_type(), p.qproduct()});
  return out;
}

// The stored form of a request's description; an empty one stays empty.
Result<std::string> StoredDescription(const std::string& description) {
  // Without this return an empty description would be stored as an object holding two empty texts,
  // and would no longer be empty to whoever reads it.
  if (description.empty()) return std::string();
  // A request carries one text and no language, so the same text is stored for both languages.
  return role_internal::getRoleDescription(description, description);
}

// Appends the JSON string literal of `s` as encoding/json writes it: quotes,
// backslashes and control characters escaped, <, > and & as \u00XX so the
// text is safe inside HTML, U+2028 and U+2029 escaped, and every byte that
// belongs to no valid UTF-8 sequence written as U+FFFD.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A multi-byte sequence: its length from the lead byte, then the rules
    // of well-formed UTF-8 (no overlong forms, no surrogates, <= U+10FFFF).
    size_t len = 0;
    // Collects the code point: the payload bits of the lead byte first, then six bits from each
    // following byte. E2 82 AC starts with 0x2, becomes 0x82 and ends as 0x20AC.
    uint32_t cp = 0;
    // The range starts at C2 because C0 and C1 could only begin overlong forms of ASCII. Those
    // two, stray continuation bytes (80 to BF) and F5 to FF match no branch, leave len at 0 and
    // are treated as invalid.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test has to come before the loop: a sequence cut off at the end of the text is
    // invalid, and its missing bytes must not be read.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      // A continuation byte has the form 10xxxxxx. The first byte that does not ends the loop
      // through `ok`, and the half-built cp is then not used.
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok) {
      // These forms pass the byte pattern but are not valid: E0 80 80 decodes to 0, which is
      // overlong, and ED A0 80 to the surrogate 0xD800. Two-byte forms need no such test, since
      // their lead byte already rules out overlong ones.
      if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      // F0 80 80 80 would be an overlong 0, and F4 90 80 80 gives 0x110000, just past the last
      // code point.
      if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Both are legal inside JSON strings but were line terminators in older JavaScript, where the
    // raw characters would break a script that embeds the text.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace

// Built on first use and kept for the life of the process. ListRoles recognises this error and the
// next with Is to tell a row it may skip from a real failure, so transferRole must go on returning
// these very errors.
const Error& ErrAuthScopeNotFound() {
  static const Error e("cannot match AuthScope");
  return e;
}

const Error& ErrRoleTypeNotFound() {
  static const Error e("cannot match RoleType");
  return e;
}

// The verifiers are built from the member AuthzVerifyService, because the parameter of nearly the
// same name has been moved from by then. Members are initialised in the order of their declaration
// in the class, so the service has to stay declared before both verifiers.
RoleHandler::RoleHandler(std::shared_ptr<domain::IRoleService> roleService,
                         std::shared_ptr<domain::IAuthzVerifyService> authzVerifyService)
    : RoleService(std::move(roleService)),
      AuthzVerifyService(std::move(authzVerifyService)),
      verifyGlobal_(GlobalVerifier(AuthzVerifyService)),
      verifyAnyNode_(MemberRoleFolderAndWorkspaceVerifier(AuthzVerifyService)) {}

// The handler has to be owned by a shared_ptr, since RegisterToServer calls shared_from_this,
// which throws std::bad_weak_ptr on an object that is not.
std::shared_ptr<RoleHandler> NewRoleHandler(std::shared_ptr<domain::IRoleService> roleService,
                                            std::shared_ptr<domain::IAuthzVerifyService> authzVerifyService) {
  return std::make_shared<RoleHandler>(std::move(roleService), std::move(authzVerifyService));
}

std::shared_ptr<IHandler> MakeRoleHandler(std::shared_ptr<domain::IRoleService> roles,
                                          std::shared_ptr<domain::IAuthzVerifyService> verify) {
  return NewRoleHandler(std::move(roles), std::move(verify));
}

Result<void> RoleHandler::RegisterToServer(const ServerOptions& opts) {
  // Both option checks turn a missing part of the server into an error instead of a null
  // dereference. The gateway is checked only after binding, so a failure there leaves the methods
  // already bound in the table.
  if (!opts.Methods) return Fail("role handler: the server options carry no method table");
  auto self = shared_from_this();
  using H = RoleHandler;
  MethodBinder<H> bind(*opts.Methods, kRoleServiceName, self);
  // In the order of the service descriptor.
  for (auto r : {
           bind("ListAllPermissions", &H::ListAllPermissions),
           bind("ListRoles", &H::ListRoles),
           bind("GetRole", &H::GetRole),
           bind("CreateRole", &H::CreateRole),
           bind("UpdateRole", &H::UpdateRole),
           bind("DeleteRole", &H::DeleteRole),
           bind("ListFolderRoleNames", &H::ListFolderRoleNames),
           bind("ListWorkspaceRoleNames", &H::ListWorkspaceRoleNames),
           bind("ListMembersByPlatformRole", &H::ListMembersByPlatformRole),
           bind("ListMembersWorkspacesByWorkspaceRole", &H::ListMembersWorkspacesByWorkspaceRole),
           bind("ListMembersFoldersByFolderRole", &H::ListMembersFoldersByFolderRole),
           bind("CheckRoleName", &H::CheckRoleName),
           bind("GetRoleMemberCount", &H::GetRoleMemberCount),
       }) {
    // The braced list is evaluated in full before the loop starts, so every bind has been tried by
    // now; the first failure in list order is the one returned.
    if (!r) return r;
  }
  // The REST routes call the methods through the gRPC server's in-process
  // path (GRPCDialOpt.server), so they pass the same interceptors as direct
  // calls.
  if (opts.GatewayMux == nullptr) return Fail("role handler: the server options carry no gateway");
  return opts.GatewayMux->RegisterFromEndpoint(kRoleServiceName, opts.GRPCAddr, opts.GRPCDialOpt);
}

// The request carries nothing that is used: the whole catalogue is returned, without filter or
// paging.
Result<rl::ListAllPermissionsResponse> RoleHandler::ListAllPermissions(const Context& ctx,
                                                                      const rl::ListAllPermissionsRequest&) {
  auto all = RoleService->ListAllPermissions(ctx);
  if (!all) return Fail(Invalid(all.error()));
  return ToProto(*all);
}

Result<rl::ListRolesResponse> RoleHandler::ListRoles(const Context& ctx, const rl::ListRolesRequest& req) {
  // Checked before the service is asked, so paging values outside the accepted ones never reach
  // it.
  if (!role_internal::ListRolesPagingOk(req.page(), req.page_size())) return Fail(Invalid(kPagingError));
  // The type and scope filters arrive as query enums and are passed on as the domain's texts; a
  // value that names no particular type or scope becomes an empty text.
  auto roles = RoleService->ListRoles(ctx, role_internal::RoleTypeText(req.role_type()),
                                      role_internal::AuthScopeText(req.scope()), req.search(), req.page(),
                                      req.page_size());
  if (!roles) return Fail(Invalid(roles.error()));

  // Read once per call, so that all descriptions of the page are chosen for the same language.
  const std::string language = utils::GetDefaultLanguage(ctx);
  rl::ListRolesResponse resp;
  for (const auto& role : roles->Roles) {
    auto info = role_internal::transferRole(role, language);
    if (!info) {
      // A row this API cannot show is left out (still counted in the total).
      if (info.error().Is(ErrAuthScopeNotFound()) || info.error().Is(ErrRoleTypeNotFound())) {
        log::Warn(info.error().text());
        continue;
      }
      return Fail(Invalid(info.error()));
    }
    *resp.add_items() = std::move(*info);
  }
  // The total is the service's count, so a page may hold fewer items than its numbers suggest:
  // with 10 rows fetched and one skipped above, 9 items go out and the total stays as it was.
  SetPagination(resp.mutable_pagination(), roles->Total, req.page(), req.page_size());
  return resp;
}

Result<rl::GetRoleResponse> RoleHandler::GetRole(const Context& ctx, const rl::GetRoleRequest& req) {
  // Readers of any role: the platform right to read roles, or the right to
  // grant roles at some folder or workspace (the shared table's entry). The
  // call is refused only when neither is held (or neither can be checked).
  if (!checkHandlerPermissions(*apiserver::HandlerPermissionsOf(apiserver::kGetRoleMethod), verifyGlobal_,
                               verifyAnyNode_, ctx)) {
    // Answers with the general refusal and drops the check's own error, unlike listRoleNames,
    // which passes that text on.
    return Fail(Denied(ErrPermissionDenied()));
  }

  // Asked only after the permission check, so a refused caller cannot tell from the answer whether
  // the role exists.
  auto role = RoleService->GetRole(ctx, req.name());
  if (!role) return Fail(Invalid(role.error()));
  return ToProto(*role);
}

Result<rl::CreateRoleResponse> RoleHandler::CreateRole(const Context& ctx, const rl::CreateRoleRequest& req) {
  // ValidateRequest already returns an InvalidArgument status, so its error is passed on without
  // another wrapping.
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // An enum field can arrive with a number the enum does not declare. It is refused here because
  // the cast to the domain's scope below would let any number through.
  if (!rl::AuthScope_IsValid(req.scope())) return Fail(Invalid(ErrAuthScopeNotFound()));
  auto description = StoredDescription(req.description());
  if (!description) return Fail(Invalid(description.error()));

  domain::roleapi::CreateRoleRequest create;
  create.name = req.name();
  create.description = std::move(*description);
  create.scope = static_cast<domain::AuthScope>(req.scope());
  create.perms = FromProto(req.perms());
  if (auto r = RoleService->CreateRole(ctx, create); !r) return Fail(Invalid(r.error()));
  return rl::CreateRoleResponse();
}

// The request to the service holds name, description and permissions but no scope, so a role's
// scope is not changed by this call. The name selects the role to update.
Result<rl::UpdateRoleResponse> RoleHandler::UpdateRole(const Context& ctx, const rl::UpdateRoleRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // The service writes the description always: an empty one clears it.
  auto description = StoredDescription(req.description());
  if (!description) return Fail(Invalid(description.error()));

  domain::roleapi::UpdateRoleRequest update;
  update.name = req.name();
  update.description = std::move(*description);
  update.perms = FromProto(req.perms());
  if (auto r = RoleService->UpdateRole(ctx, update); !r) return Fail(Invalid(r.error()));
  return rl::UpdateRoleResponse();
}

Result<rl::DeleteRoleResponse> RoleHandler::DeleteRole(const Context& ctx, const rl::DeleteRoleRequest& req) {
  if (auto r = RoleService->DeleteRole(ctx, req.name()); !r) return Fail(Invalid(r.error()));
  return rl::DeleteRoleResponse();
}

// Shared by the folder and workspace lists: checks the permission, then the paging, then asks the
// service. `method` must have an entry in the permission table, because the looked-up result is
// dereferenced directly. Errors leave here with their final status, so callers must not wrap them
// again.
Result<domain::RoleNamePage> RoleHandler::listRoleNames(const Context& ctx, std::string_view method, int32_t page,
                                                        int32_t pageSize, const std::string& search,
                                                        std::string_view scope) {
  if (auto c = checkHandlerPermissions(*apiserver::HandlerPermissionsOf(method), verifyGlobal_, verifyAnyNode_, ctx);
      !c) {
    return Fail(Denied(c.error()));
  }
  // Comes after the permission check, so a caller without the right is told of the refusal even
  // when the paging is wrong too.
  if (!role_internal::RoleNamesPagingOk(page, pageSize)) return Fail(Invalid(kPagingError));
  auto names = RoleService->ListRoleNames(ctx, search, page, pageSize, std::string(scope));
  if (!names) return Fail(Invalid(names.error()));
  return names;
}

namespace {

// The two lists answer with different message types of the same shape. The template needs only
// `items` with name, scope and description, and a `pagination` field. `page` and `pageSize` are
// those of the request, echoed beside the total.
template <class Resp>
Resp RoleNamesResponse(const domain::RoleNamePage& names, int32_t page, int32_t pageSize) {
  Resp resp;
  for (const auto& n : names.Roles) {
    auto* item = resp.add_items();
    item->set_name(n.Name);
    // The scope is already a number in these records and is only cast, whereas ListRoles has to
    // parse it from the role's text in transferRole.
    item->set_auth_scope(static_cast<rl::AuthScope>(n.AuthScope));
    item->set_description(n.Description);
  }
  SetPagination(resp.mutable_pagination(), names.Total, page, pageSize);
  return resp;
}

}  // namespace

Result<rl::ListFolderRoleNamesResponse> RoleHandler::ListFolderRoleNames(const Context& ctx,
                                                                        const rl::ListFolderRoleNamesRequest& req) {
  auto names = listRoleNames(ctx, apiserver::kListFolderRoleNamesMethod, req.page(), req.page_size(), req.search(),
                             domain::kAuthScopeFolder);
  // Passed on unchanged: wrapping it in Invalid would turn a PermissionDenied into an
  // InvalidArgument.
  if (!names) return Fail(std::move(names.error()));
  return RoleNamesResponse<rl::ListFolderRoleNamesResponse>(*names, req.page(), req.page_size());
}

Result<rl::ListWorkspaceRoleNamesResponse> RoleHandler::ListWorkspaceRoleNames(
    const Context& ctx, const rl::ListWorkspaceRoleNamesRequest& req) {
  auto names = listRoleNames(ctx, apiserver::kListWorkspaceRoleNamesMethod, req.page(), req.page_size(),
                             req.search(), domain::kAuthScopeWorkspace);
  if (!names) return Fail(std::move(names.error()));
  return RoleNamesResponse<rl::ListWorkspaceRoleNamesResponse>(*names, req.page(), req.page_size());
}

// The name picks the role and `search` is handed to the service, which also does the paging; the
// rows come back ready to copy, with no folder or workspace to show beside the member.
Result<rl::ListMembersByPlatformRoleResponse> RoleHandler::ListMembersByPlatformRole(
    const Context& ctx, const rl::ListMembersByPlatformRoleRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto members = RoleService->ListMembersByPlatformRole(ctx, req.name(), req.search(), req.page(), req.page_size());
  if (!members) return Fail(Invalid(members.error()));
  rl::ListMembersByPlatformRoleResponse resp;
  for (const auto& m : members->Members) {
    auto* item = resp.add_items();
    item->set_id(m.MemberId);
    item->set_name(m.MemberName);
    item->set_type(m.MemberType);
  }
  SetPagination(resp.mutable_pagination(), members->Total, req.page(), req.page_size());
  return resp;
}

namespace {

// The binding and its node of one detail row; a row without either (which
// the store does not produce) shows empty fields rather than failing.
const domain::MemberRoleFolder& BindingOf(const domain::MemberRoleFolderDetail& d) {
  // Static because the function returns a reference: a local object would be gone by the time the
  // caller reads it. In the other case the reference leads to the row's own binding, so it is good
  // only while that row is held.
  static const domain::MemberRoleFolder none;
  return d.MemberRoleFolder ? *d.MemberRoleFolder : none;
}
const domain::Folder& NodeOf(const domain::MemberRoleFolderDetail& d) {
  static const domain::Folder none;
  return d.Folder ? *d.Folder : none;
}

}  // namespace

Result<rl::ListMembersWorkspacesByWorkspaceRoleResponse> RoleHandler::ListMembersWorkspacesByWorkspaceRole(
    const Context& ctx, const rl::ListMembersWorkspacesByWorkspaceRoleRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto details =
      RoleService->ListMembersWorkspacesByWorkspaceRole(ctx, req.name(), req.search(), req.page(), req.page_size());
  if (!details) return Fail(Invalid(details.error()));
  rl::ListMembersWorkspacesByWorkspaceRoleResponse resp;
  // Each detail row becomes one item, so a member with rows for two workspaces appears twice, once
  // with each workspace.
  for (const auto& d : details->Details) {
    const auto& binding = BindingOf(d);
    const auto& node = NodeOf(d);
    auto* item = resp.add_items();
    item->set_member_id(binding.MemberId);
    item->set_member_name(binding.MemberName);
    item->set_member_type(binding.MemberType);
    // The message holds the id as int32, so an id has to be at most 2147483647 to arrive
    // unchanged.
    item->set_workspace_id(static_cast<int32_t>(node.Id));
    item->set_workspace_alias(node.Alias);
  }
  SetPagination(resp.mutable_pagination(), details->Total, req.page(), req.page_size());
  return resp;
}

// The same steps as for workspaces, on rows whose node is a folder; the id and alias go into the
// folder fields of the message.
Result<rl::ListMembersFoldersByFolderRoleResponse> RoleHandler::ListMembersFoldersByFolderRole(
    const Context& ctx, const rl::ListMembersFoldersByFolderRoleRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto details =
      RoleService->ListMembersFoldersByFolderRole(ctx, req.name(), req.search(), req.page(), req.page_size());
  if (!details) return Fail(Invalid(details.error()));
  rl::ListMembersFoldersByFolderRoleResponse resp;
  for (const auto& d : details->Details) {
    const auto& binding = BindingOf(d);
    const auto& node = NodeOf(d);
    auto* item = resp.add_items();
    item->set_member_id(binding.MemberId);
    item->set_member_name(binding.MemberName);
    item->set_member_type(binding.MemberType);
    item->set_folder_id(static_cast<int32_t>(node.Id));
    item->set_folder_alias(node.Alias);
  }
  SetPagination(resp.mutable_pagination(), details->Total, req.page(), req.page_size());
  return resp;
}

Result<rl::CheckRoleNameResponse> RoleHandler::CheckRoleName(const Context& ctx,
                                                            const rl::CheckRoleNameRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  // The full read: a role that exists but cannot be shown is an error, not
  // a taken name.
  rl::CheckRoleNameResponse resp;
  auto role = RoleService->GetRole(ctx, req.name());
  if (!role) {
    // Only the not-found error means that the name is free. Any other failure is reported, since
    // answering false to a failed read would tell the caller that a taken name is available.
    if (!role.error().Is(domain::ErrRoleRecordNotFound())) return Fail(Invalid(role.error()));
    resp.set_exist(false);
    return resp;
  }
  resp.set_exist(true);
  return resp;
}

// Users and groups are counted apart; the group count is the number of groups and says nothing of
// how many users they contain.
Result<rl::GetRoleMemberCountResponse> RoleHandler::GetRoleMemberCount(const Context& ctx,
                                                                      const rl::GetRoleMemberCountRequest& req) {
  if (auto v = ValidateRequest(req); !v) return Fail(v.error());
  auto count = RoleService->GetRoleMemberCount(ctx, req.name());
  if (!count) return Fail(Invalid(count.error()));
  rl::GetRoleMemberCountResponse resp;
  resp.set_user_count(count->user_count);
  resp.set_group_count(count->group_count);
  return resp;
}

namespace role_internal {

// Maps the query enum of ListRoles, which is separate from the globalRoleType used in responses,
// to the domain's text. A value other than the two named gives an empty text, not an error.
std::string RoleTypeText(int roleType) {
  switch (roleType) {
    case rl::query_system: return std::string(domain::kRoleTypeInternal);
    case rl::query_custom: return std::string(domain::kRoleTypeCustom);
    default: return "";
  }
}

std::string AuthScopeText(int scope) {
  switch (scope) {
    case rl::query_platform: return std::string(domain::kAuthScopePlatform);
    case rl::query_folder: return std::string(domain::kAuthScopeFolder);
    case rl::query_workspace: return std::string(domain::kAuthScopeWorkspace);
    default: return "";
  }
}

// Turns one stored role into a list item. The scope is parsed before the type, so a row with both
// unknown reports the scope. The parsers' own results are replaced by the two shared errors, which
// is what lets ListRoles skip such a row.
Result<rl::RoleInfo> transferRole(const domain::Role& role, std::string_view language) {
  auto scope = domain::ParseAuthScope(role.AuthScope);
  if (!scope) return Fail(ErrAuthScopeNotFound());
  auto type = domain::ParseGlobalRoleType(role.Type);
  if (!type) return Fail(ErrRoleTypeNotFound());

  rl::RoleInfo info;
  info.set_name(role.Name);
  info.set_type(static_cast<rl::globalRoleType>(*type));
  // Picks the text for the caller's language out of the description stored with the role.
  info.set_description(role.DescriptionIn(language));
  info.set_scope(static_cast<rl::AuthScope>(*scope));
  info.set_created_at(role.CreatedAt.String());
  info.set_updated_at(role.UpdatedAt.String());
  return info;
}

Result<std::string> getRoleDescription(std::string_view zh, std::string_view en) {
  std::string out = "{\"zh-CN\":";
  AppendJSONString(out, zh);
  out += ",\"en-US\":";
  AppendJSONString(out, en);
  out.push_back('}');
  return out;
}

// Pages count from 1, and a size of -1 is accepted with page 1 alone. So (1, -1) and (3, 20) pass,
// while (2, -1), (1, 0) and (0, 10) fail.
bool ListRolesPagingOk(int32_t page, int32_t pageSize) {
  if (page == 1 && pageSize == -1) return true;
  return page >= 1 && pageSize >= 1;
}

// Looser than ListRolesPagingOk in one point: a size of 0 passes with any page, since the page is
// looked at only for positive sizes. So (0, 0) and (1, -1) pass, while (0, 10) and (2, -1) fail.
bool RoleNamesPagingOk(int32_t page, int32_t pageSize) {
  if (page == 1 && pageSize == -1) return true;
  if (pageSize > 0 && page < 1) return false;
  return pageSize >= 0;
}

}  // namespace role_internal

}  // namespace orvane::apiserver::handler
