/*
 * Turns verifier verdicts into the answer a handler returns, and wraps methods of the verify
 * service as function values for these checks. A check calls its verifier once and hands the
 * verdict to Answer, which maps an error, a refusal and a grant to a Result<void>.
 * checkHandlerPermissions builds on two of these checks to judge a whole table entry. The one
 * shared state is the refusal error.
 */
#include "internal/apiserver/handler/permission_check.h"

namespace orvane::apiserver::handler {
namespace {

// The error is looked at before the value, so a verifier that failed is reported as its own
// failure and never as a refusal. The argument is taken by value, which lets its error be moved
// out.
Result<void> Answer(Result<bool> granted) {
  if (!granted) return Fail(std::move(granted.error()));
  if (!*granted) return Fail(ErrPermissionDenied());
  return Ok();
}

}  // namespace

const Error& ErrPermissionDenied() {
  // Built once, on the first call, and then kept for the life of the program, so the returned
  // reference does not dangle.
  static const Error e("permission denied");
  return e;
}

Result<void> checkPermission(const NodePermissionVerifier& verifier, const Context& ctx, int64_t id,
                             const types::Permission& permission) {
  return Answer(verifier(ctx, id, permission));
}

Result<void> checkGlobalPermission(const GlobalPermissionVerifier& verifier, const Context& ctx,
                                   const types::Permission& permission) {
  return Answer(verifier(ctx, permission));
}

Result<void> checkWorkspaceAndFolderPermissions(const PermissionsVerifier& verifier, const Context& ctx,
                                                const types::Permissions& permissions, const types::VerifyMode& mode) {
  return Answer(verifier(ctx, permissions, mode));
}

types::Permissions AnyRolePermissions(const apiserver::HandlerPermissions& entry) {
  types::Permissions out;
  for (std::string_view p : entry.anyRole) out.emplace_back(std::string(p));
  return out;
}

Result<void> checkHandlerPermissions(const apiserver::HandlerPermissions& entry, const GlobalPermissionVerifier& global,
                                     const PermissionsVerifier& anyRole, const Context& ctx) {
  // Every check of the entry is asked, whatever an earlier one answered: the
  // call is allowed when any holds, and refused with the last refusal.
  Result<void> last = Fail(ErrPermissionDenied());
  // Stays true once set. With two platform permissions, the first held and the second refused,
  // last ends as a refusal but the call still passes.
  bool held = false;
  for (std::string_view p : entry.platform) {
    last = checkGlobalPermission(global, ctx, types::Permission(std::string(p)));
    held = held || last.has_value();
  }
  // An empty list is not put to the verifier, so the last platform answer stands. An entry with
  // both lists empty is refused, since last starts as the refusal.
  if (!entry.anyRole.empty()) {
    last = checkWorkspaceAndFolderPermissions(anyRole, ctx, AnyRolePermissions(entry),
                                              std::string(types::kVerifyModeOneOf));
    held = held || last.has_value();
  }
  if (held) return {};
  return last;
}

NodePermissionVerifier FolderVerifier(std::shared_ptr<domain::IAuthzVerifyService> verify) {
  // The service pointer is moved into the closure, and each copy of the function value shares its
  // ownership.
  return [verify = std::move(verify)](const Context& ctx, int64_t id, const types::Permission& p) {
    return verify->VerifyFolderPermission(ctx, id, p);
  };
}

NodePermissionVerifier WorkspaceVerifier(std::shared_ptr<domain::IAuthzVerifyService> verify) {
  return [verify = std::move(verify)](const Context& ctx, int64_t id, const types::Permission& p) {
    return verify->VerifyWorkspacesPermission(ctx, id, p);
  };
}

GlobalPermissionVerifier GlobalVerifier(std::shared_ptr<domain::IAuthzVerifyService> verify) {
  return [verify = std::move(verify)](const Context& ctx, const types::Permission& p) {
    return verify->VerifyGlobalPermission(ctx, p);
  };
}

PermissionsVerifier MemberRoleFolderAndWorkspaceVerifier(std::shared_ptr<domain::IAuthzVerifyService> verify) {
  return [verify = std::move(verify)](const Context& ctx, const types::Permissions& ps, const types::VerifyMode& mode) {
    return verify->VerifyMemberRoleFolderAndWorkspacePermissions(ctx, ps, mode);
  };
}

}  // namespace orvane::apiserver::handler
