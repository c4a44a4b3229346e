// The user API's registration and its account methods: listing, checking,
// reading, creating, changing and deleting accounts, passwords,
// one-time-password credentials, groups and platform roles.
#include "internal/apiserver/handler/user_handler.h"
#include "internal/apiserver/handler/request_check.h"
#include "internal/apiserver/handler/checked_role_info.h"
#include "internal/apiserver/handler/method_registration.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/domain/configured_admin.h"
#include "internal/domain/member_life.h"
#include "internal/domain/mfa_service.h"
#include "internal/domain/ssh_service.h"
#include "internal/domain/user_certify_service.h"
#include "internal/domain/user_service.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/accept_language.h"
#include "internal/infra/utils/field_cipher.h"
#include "internal/infra/utils/token.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {

using rpc::Code;

namespace {
// Distinct names: this file is compiled in a batch with the other handlers.
namespace useracct {

Error InvalidArg(const Error& err) { return rpc::StatusError(Code::kInvalidArgument, err.text()); }
Error InvalidText(std::string text) { return rpc::StatusError(Code::kInvalidArgument, std::move(text)); }
Error InternalErr(const Error& err) { return rpc::StatusError(Code::kInternal, err.text()); }

Result<void> ValidateUserRequest(const google::protobuf::Message& req) {
  if (auto v = validate::ValidateAll(&req); !v) return Fail(InvalidArg(v.error()));
  return Ok();
}

// The rows before a page counted from 1. 64 bits hold the product of any two
// int32 values, so a far page asks for rows past the end instead of
// wrapping around; page 0 (which the rules let through) reads the first
// page rather than a negative offset.
int64_t UserPageOffset(int32_t page, int32_t pageSize) {
  const int64_t offset = (static_cast<int64_t>(page) - 1) * static_cast<int64_t>(pageSize);
  return offset < 0 ? 0 : offset;
}

void SetUserPagination(userpb::Pagination* pg, int64_t total, int32_t page, int32_t pageSize) {
  pg->set_page(page);
  pg->set_page_size(pageSize);
  pg->set_total(static_cast<int32_t>(total));
}

std::vector<std::string> RoleNames(const google::protobuf::RepeatedPtrField<std::string>& in) {
  return {in.begin(), in.end()};
}

// A field the web console may send encrypted: the plain text when it
// decrypts, otherwise the value exactly as received.
std::string TransportDecrypt(const std::string& value) {
  if (auto plain = utils::ChaCha20Decrypt(value)) return std::move(*plain);
  return value;
}

// Code points of UTF-8 text; a byte that starts no sequence counts as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  const size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

constexpr size_t kMaxUserNameRunes = 64;
constexpr size_t kMaxDescriptionRunes = 255;

void ToUserResponse(const domain::User& user, userpb::GetUserResponse* out) {
  out->set_id(user.ID);
  out->set_name(user.Name);
  out->set_email(user.Email);
  out->set_description(user.Description);
  out->set_firstname(user.FirstName);
  out->set_lastname(user.LastName);
  out->set_source(user.Source);
  out->set_enabled(user.Enabled);
  out->set_created_at(user.CreatedAt.String());
  out->set_updated_at(user.UpdatedAt.String());
  out->set_last_login_at(user.LastLoginAt);
  out->set_can_authorize(true);
}

// The steps of a clean-up that runs on after a failure: each failure is
// kept under the step's name, and the first one decides the code.
class StepFailures {
 public:
  void Add(std::string_view step, const Error& err, Code code) {
    if (failures_.empty()) code_ = code;
    failures_.push_back(std::string(step) + " (" + err.text() + ")");
  }
  bool empty() const { return failures_.empty(); }
  Error ToError(std::string_view what) const {
    std::string text = std::string(what) + ": failed steps: ";
    for (size_t i = 0; i < failures_.size(); ++i) text += (i ? "; " : "") + failures_[i];
    return rpc::StatusError(code_, std::move(text));
  }

 private:
  std::vector<std::string> failures_;
  Code code_ = Code::kInvalidArgument;
};

}  // namespace useracct
}  // namespace

std::shared_ptr<IHandler> MakeUserHandler(std::shared_ptr<domain::IUserService> users,
                                          const config::KeycloakConfig& keycloak,
                                          std::shared_ptr<domain::ILoginService> login,
                                          std::shared_ptr<domain::IMFAService> mfa,
                                          std::shared_ptr<domain::ISSHService> ssh,
                                          std::shared_ptr<domain::IUserCertifyService> certify,
                                          std::shared_ptr<domain::IFeatureGateService> gates,
                                          std::shared_ptr<domain::IMemberLifeService> memberLife) {
  return std::make_shared<UserHandler>(std::move(users), keycloak, std::move(login), std::move(mfa), std::move(ssh),
                                       std::move(certify), std::move(gates), std::move(memberLife));
}

UserHandler::UserHandler(std::shared_ptr<domain::IUserService> userService, config::KeycloakConfig keycloakConfig,
                         std::shared_ptr<domain::ILoginService> loginService,
                         std::shared_ptr<domain::IMFAService> mfaService,
                         std::shared_ptr<domain::ISSHService> sshService,
                         std::shared_ptr<domain::IUserCertifyService> certifyService,
                         std::shared_ptr<domain::IFeatureGateService> featureGateService,
                         std::shared_ptr<domain::IMemberLifeService> memberLife)
    : UserService(std::move(userService)),
      keycloakConfig(std::move(keycloakConfig)),
      LoginService(std::move(loginService)),
      MFAService(std::move(mfaService)),
      SSHService(std::move(sshService)),
      CertifyService(std::move(certifyService)),
      FeatureGateService(std::move(featureGateService)),
      MemberLife(std::move(memberLife)) {}

Result<void> UserHandler::RegisterToServer(const ServerOptions& opts) {
  if (!opts.Methods) return Fail("user handler: the server options carry no method table");
  auto self = shared_from_this();
  using H = UserHandler;
  MethodBinder<H> bind(*opts.Methods, kUsersServiceName, self);
  // In the order of the service descriptor.
  for (auto r : {
           bind("ListUsers", &H::ListUsers),
           bind("CheckUser", &H::CheckUser),
           bind("CheckUserEmail", &H::CheckUserEmail),
           bind("GetUser", &H::GetUser),
           bind("GetUserByName", &H::GetUserByName),
           bind("CreateUser", &H::CreateUser),
           bind("CreateUserWithoutPassword", &H::CreateUserWithoutPassword),
           bind("DeleteUser", &H::DeleteUser),
           bind("UpdateUser", &H::UpdateUser),
           bind("SetUserPassword", &H::SetUserPassword),
           bind("ResetUserMFA", &H::ResetUserMFA),
           bind("ListUserGroups", &H::ListUserGroups),
           bind("ListUserRoles", &H::ListUserRoles),
           bind("ListUserSubjects", &H::ListUserSubjects),
           bind("UpdateUserRoles", &H::UpdateUserRoles),
           bind("ListUserAccessTokens", &H::ListUserAccessTokens),
           bind("CreateUserAccessToken", &H::CreateUserAccessToken),
           bind("DeleteUserAccessToken", &H::DeleteUserAccessToken),
           bind("VerifyUserSSHPublicKey", &H::VerifyUserSSHPublicKey),
           bind("UpdateUserCertify", &H::UpdateUserCertify),
           bind("ListUsersSSHPublicKeys", &H::ListUsersSSHPublicKeys),
           bind("GetUserCertifyInfo", &H::GetUserCertifyInfo),
       }) {
    if (!r) return r;
  }
  // The REST routes call the methods through the gRPC server's in-process
  // path (GRPCDialOpt.server), so they pass the same interceptors as direct
  // calls.
  if (opts.GatewayMux == nullptr) return Fail("user handler: the server options carry no gateway");
  return opts.GatewayMux->RegisterFromEndpoint(kUsersServiceName, opts.GRPCAddr, opts.GRPCDialOpt);
}

Result<userpb::ListUsersResponse> UserHandler::ListUsers(const Context& ctx, const userpb::ListUsersRequest& req) {
  if (auto v = useracct::ValidateUserRequest(req); !v) return Fail(v.error());
  auto users = UserService->ListUsers(ctx, req.search(), useracct::UserPageOffset(req.page(), req.page_size()), req.page_size(),
                                      {});
  if (!users) return Fail(useracct::InvalidArg(users.error()));
  userpb::ListUsersResponse resp;
  for (const auto& u : users->Users) useracct::ToUserResponse(u, resp.add_items());
  useracct::SetUserPagination(resp.mutable_pagination(), users->Total, req.page(), req.page_size());
  return resp;
}

Result<userpb::CheckUserResponse> UserHandler::CheckUser(const Context& ctx, const userpb::CheckUserRequest& req) {
  auto existed = UserService->CheckUserName(ctx, req.username());
  if (!existed) return Fail(useracct::InvalidArg(existed.error()));
  userpb::CheckUserResponse resp;
  resp.set_existed(*existed);
  return resp;
}

Result<userpb::CheckUserEmailResponse> UserHandler::CheckUserEmail(const Context& ctx,
                                                                  const userpb::CheckUserEmailRequest& req) {
  if (auto v = useracct::ValidateUserRequest(req); !v) return Fail(v.error());
  auto existed = UserService->CheckUserEmailByNameOrEmail(ctx, req.username());
  if (!existed) return Fail(useracct::InvalidArg(existed.error()));
  userpb::CheckUserEmailResponse resp;
  resp.set_existed(*existed);
  return resp;
}

Result<userpb::GetUserResponse> UserHandler::GetUser(const Context& ctx, const userpb::GetUserRequest& req) {
  auto user = UserService->GetUser(ctx, req.id());
  if (!user) return Fail(useracct::InvalidArg(user.error()));
  userpb::GetUserResponse resp;
  useracct::ToUserResponse(*user, &resp);
  return resp;
}

Result<userpb::GetUserResponse> UserHandler::GetUserByName(const Context& ctx,
                                                          const userpb::GetUserByNameRequest& req) {
  auto user = UserService->GetUserByUsername(ctx, req.username());
  if (!user) return Fail(useracct::InvalidArg(user.error()));
  userpb::GetUserResponse resp;
  useracct::ToUserResponse(*user, &resp);
  return resp;
}

Result<userpb::CreateUserResponse> UserHandler::CreateUser(const Context& ctx, const userpb::CreateUserRequest& req) {
  if (auto v = useracct::ValidateUserRequest(req); !v) return Fail(v.error());
  // The length is checked on the decrypted name before trimming; a name of
  // blanks only is no name either.
  const std::string decrypted = useracct::TransportDecrypt(req.name());
  const std::string name = useracct::TrimSpace(decrypted);
  if (useracct::RuneCount(decrypted) > useracct::kMaxUserNameRunes || name.empty()) {
    return Fail(useracct::InvalidText("invalid CreateUserRequest.Name: value length must be between 1 and 64 runes"));
  }
  if (OnlyDots(name)) return Fail(useracct::InvalidText(std::string("invalid CreateUserRequest.Name: ") + kOnlyDots));
  // The description becomes an account attribute; UpdateUser keeps the
  // same bound, so an account never holds one it could not be given again.
  if (useracct::RuneCount(req.description()) > useracct::kMaxDescriptionRunes) {
    return Fail(useracct::InvalidText("invalid CreateUserRequest.Description: value length must be at most 255 runes"));
  }
  const std::string password = useracct::TransportDecrypt(req.password());
  auto id = UserService->CreateUser(ctx, name, password, req.description(), req.temporary(), {});
  if (!id) return Fail(useracct::InvalidArg(id.error()));
  userpb::CreateUserResponse resp;
  resp.set_id(std::move(*id));
  return resp;
}

Result<userpb::CreateUserWithoutPasswordResponse> UserHandler::CreateUserWithoutPassword(
    const Context& ctx, const userpb::CreateUserWithoutPasswordRequest& req) {
  if (auto v = useracct::ValidateUserRequest(req); !v) return Fail(v.error());
  if (OnlyDots(req.name())) {
    return Fail(useracct::InvalidText(std::string("invalid CreateUserWithoutPasswordRequest.Name: ") + kOnlyDots));
  }
  auto id = UserService->CreateUserWithoutPassword(ctx, req.name());
  if (!id) return Fail(useracct::InvalidArg(id.error()));
  userpb::CreateUserWithoutPasswordResponse resp;
  resp.set_id(std::move(*id));
  return resp;
}

namespace user_handler_steps {

// The failed steps of a member change, each with the code of its kind.
Error StepFailuresError(const domain::MemberStepFailures& failures, std::string_view what) {
  useracct::StepFailures failed;
  for (const auto& f : failures) failed.Add(f.step, f.error, f.internal ? Code::kInternal : Code::kInvalidArgument);
  return failed.ToError(what);
}

}  // namespace user_handler_steps

Result<userpb::DeleteUserResponse> UserHandler::DeleteUser(const Context& ctx, const userpb::DeleteUserRequest& req) {
  // The whole delete runs under the account's lock (see MemberLifeService):
  // tokens first, then messages, bindings and the account, then SSH keys
  // and certification data; the later steps run even when an earlier one
  // failed, and the answer names each step that did.
  auto failures = MemberLife->DeleteUser(ctx, req.id(), [&](const domain::User& user) -> Result<void> {
    if (domain::IsConfiguredAdmin(keycloakConfig, user.Name)) {
      return Fail(useracct::InvalidText("super administrator cannot be deleted"));
    }
    return Ok();
  });
  if (!failures) {
    if (rpc::StatusOf(failures.error())) return Fail(failures.error());
    return Fail(useracct::InvalidArg(failures.error()));
  }
  if (!failures->empty()) return Fail(user_handler_steps::StepFailuresError(*failures, "delete user " + req.id()));
  return userpb::DeleteUserResponse();
}

Result<userpb::UpdateUserResponse> UserHandler::UpdateUser(const Context& ctx, const userpb::UpdateUserRequest& req) {
  if (auto v = useracct::ValidateUserRequest(req); !v) return Fail(v.error());
  // The texts the request names are written, empty ones included; those it
  // leaves out are kept. The flag is always written. Under the account's
  // lock the tokens and keys end in the account's enabled state, whatever
  // other updates run at the same time.
  auto named = [](bool has, const std::string& value) { return has ? std::optional<std::string>(value) : std::nullopt; };
  domain::UserAccountFields fields{named(req.has_email(), req.email()),
                                   named(req.has_description(), req.description()),
                                   named(req.has_firstname(), req.firstname()),
                                   named(req.has_lastname(), req.lastname()), req.enabled()};
  // The configured administrator is never disabled, and their address (where
  // password-reset mail goes) and the rest of their profile are theirs alone
  // to change. Judged on the account as read under its lock, so an id in
  // any spelling the identity server resolves meets the same check.
  auto failures = MemberLife->UpdateUser(ctx, req.id(), fields, [&](const domain::User& user) -> Result<void> {
    if (!domain::IsConfiguredAdmin(keycloakConfig, user.Name)) return Ok();
    if (!req.enabled()) return Fail(useracct::InvalidText("super administrator cannot be disabled"));
    if (fields.ChangesProfileOf(user)) {
      auto caller = utils::GetUserNameAndGroupByJwt(ctx);
      if (!caller || !domain::IsConfiguredAdmin(keycloakConfig, caller->username)) {
        return Fail(useracct::InvalidText("super administrator profile cannot be changed"));
      }
    }
    return Ok();
  });
  if (!failures) {
    if (rpc::StatusOf(failures.error())) return Fail(failures.error());
    return Fail(useracct::InvalidArg(failures.error()));
  }
  if (failures->empty()) return userpb::UpdateUserResponse();
  if (req.enabled()) {
    // Enabling stops at its first failure, which is the answer.
    const auto& first = failures->front();
    return Fail(rpc::StatusError(first.internal ? Code::kInternal : Code::kInvalidArgument, first.error.text()));
  }
  return Fail(user_handler_steps::StepFailuresError(*failures, "disable user " + req.id()));
}

Result<userpb::SetUserPasswordResponse> UserHandler::SetUserPassword(const Context& ctx,
                                                                    const userpb::SetUserPasswordRequest& req) {
  if (auto v = useracct::ValidateUserRequest(req); !v) return Fail(v.error());
  // The administrator's password is changed by the administrator, with the
  // old one, not set over them.
  auto user = UserService->GetUser(ctx, req.id());
  if (!user) return Fail(useracct::InvalidArg(user.error()));
  if (domain::IsConfiguredAdmin(keycloakConfig, user->Name)) {
    return Fail(useracct::InvalidText("super administrator password cannot be set"));
  }
  if (auto r = UserService->SetUserPassword(ctx, req.id(), useracct::TransportDecrypt(req.password())); !r) {
    return Fail(useracct::InvalidArg(r.error()));
  }
  return userpb::SetUserPasswordResponse();
}

Result<userpb::ResetUserMFAResponse> UserHandler::ResetUserMFA(const Context& ctx,
                                                              const userpb::ResetUserMFARequest& req) {
  // The administrator's second factor is theirs to change.
  auto user = UserService->GetUser(ctx, req.id());
  if (!user) return Fail(useracct::InvalidArg(user.error()));
  if (domain::IsConfiguredAdmin(keycloakConfig, user->Name)) {
    return Fail(useracct::InvalidText("super administrator MFA cannot be reset"));
  }
  if (!MFAService) return Fail(rpc::StatusError(Code::kUnimplemented, "MFA reset is not available"));
  if (auto r = MFAService->UserReset2FA(ctx, req.id()); !r) return Fail(useracct::InvalidArg(r.error()));
  return userpb::ResetUserMFAResponse();
}

Result<userpb::ListUserGroupsResponse> UserHandler::ListUserGroups(const Context& ctx,
                                                                  const userpb::ListUserGroupsRequest& req) {
  if (auto v = useracct::ValidateUserRequest(req); !v) return Fail(v.error());
  // Page and page size as received: page 1 with page size -1 is every group.
  auto groups = UserService->GetUserGroups(ctx, req.id(), req.search(), req.page(), req.page_size());
  if (!groups) return Fail(useracct::InvalidArg(groups.error()));
  userpb::ListUserGroupsResponse resp;
  useracct::SetUserPagination(resp.mutable_pagination(), groups->Total, req.page(), req.page_size());
  for (const auto& g : groups->Groups) {
    auto* item = resp.add_items();
    item->set_id(g.Id);
    item->set_name(g.Name);
  }
  return resp;
}

Result<userpb::ListUserRolesResponse> UserHandler::ListUserRoles(const Context& ctx,
                                                                const userpb::ListUserRolesRequest& req) {
  if (auto v = useracct::ValidateUserRequest(req); !v) return Fail(v.error());
  auto roles = UserService->ListUserRoles(ctx, req.id(), req.search(), req.type(), req.authorized(), req.page(),
                                          req.page_size());
  if (!roles) return Fail(useracct::InvalidArg(roles.error()));
  const std::string language = utils::GetDefaultLanguage(ctx);
  userpb::ListUserRolesResponse resp;
  useracct::SetUserPagination(resp.mutable_pagination(), roles->Total, req.page(), req.page_size());
  resp.set_authorized_count(static_cast<uint32_t>(roles->Authed));
  for (const auto& r : roles->Roles) FillCheckedRoleInfo(r, language, resp.add_items());
  return resp;
}

Result<userpb::ListUserSubjectResponse> UserHandler::ListUserSubjects(const Context& ctx,
                                                                     const userpb::ListUserSubjectRequest& req) {
  if (auto v = useracct::ValidateUserRequest(req); !v) return Fail(v.error());
  auto subjects = UserService->ListUserSubjects(ctx, req.id(), req.search(), useracct::UserPageOffset(req.page(), req.page_size()),
                                                req.page_size());
  if (!subjects) return Fail(useracct::InvalidArg(subjects.error()));
  userpb::ListUserSubjectResponse resp;
  useracct::SetUserPagination(resp.mutable_pagination(), subjects->Total, req.page(), req.page_size());
  for (const auto& s : subjects->Subjects) {
    // Roles are known by name: the name is the item's id too.
    const std::string roleName = s.Role ? s.Role->Name : "";
    auto* item = resp.add_items();
    item->set_id(roleName);
    item->set_type(s.SubjectType.String());
    item->set_role_name(roleName);
    item->set_subject_name(s.SubjectName);
  }
  return resp;
}

Result<userpb::UpdateUserRolesResponse> UserHandler::UpdateUserRoles(const Context& ctx,
                                                                    const userpb::UpdateUserRolesRequest& req) {
  if (auto v = useracct::ValidateUserRequest(req); !v) return Fail(v.error());
  // The user service refuses to take "Admin" from the configured
  // administrator before any binding changes.
  if (auto r = UserService->UpdateUserRoles(ctx, req.id(), useracct::RoleNames(req.add_roles()), useracct::RoleNames(req.remove_roles()));
      !r) {
    return Fail(useracct::InvalidArg(r.error()));
  }
  return userpb::UpdateUserRolesResponse();
}

}  // namespace orvane::apiserver::handler
