// The permission checks the API handlers refuse a caller with. Each takes the
// question as a function value, so one check serves several verifiers
// (VerifyFolderPermission and VerifyWorkspacesPermission of the verify
// service take the same arguments, for instance).
//
// All three answer the same way: the verifier's error unchanged, the plain
// error "permission denied" when the permission is not held, nothing when it
// is. The handler decides which status the caller then sees.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/apiserver/handler_permissions.h"
#include "internal/domain/authz_verify.h"
#include "internal/infra/types/permission.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::apiserver::handler {

// The refusal of the three checks below.
const Error& ErrPermissionDenied();

// A question about one folder or workspace node.
using NodePermissionVerifier = std::function<Result<bool>(const Context&, int64_t, const types::Permission&)>;
// A question about a platform permission.
using GlobalPermissionVerifier = std::function<Result<bool>(const Context&, const types::Permission&)>;
// A question about a list of permissions under a mode ("oneOf" or all).
using PermissionsVerifier =
    std::function<Result<bool>(const Context&, const types::Permissions&, const types::VerifyMode&)>;

Result<void> checkPermission(const NodePermissionVerifier& verifier, const Context& ctx, int64_t id,
                             const types::Permission& permission);
Result<void> checkGlobalPermission(const GlobalPermissionVerifier& verifier, const Context& ctx,
                                   const types::Permission& permission);
Result<void> checkWorkspaceAndFolderPermissions(const PermissionsVerifier& verifier, const Context& ctx,
                                                const types::Permissions& permissions, const types::VerifyMode& mode);

// The check of a handler's entry in the shared table (handler_permissions.h):
// passes when any of the entry's platform permissions is held, or any of its
// any-role permissions through any role of the caller; otherwise the last
// verifier error, or ErrPermissionDenied.
Result<void> checkHandlerPermissions(const apiserver::HandlerPermissions& entry, const GlobalPermissionVerifier& global,
                                     const PermissionsVerifier& anyRole, const Context& ctx);
// The entry's any-role permissions as the verifiers take them.
types::Permissions AnyRolePermissions(const apiserver::HandlerPermissions& entry);

// The verifiers of the verify service as function values; each keeps the
// service alive.
NodePermissionVerifier FolderVerifier(std::shared_ptr<domain::IAuthzVerifyService> verify);
NodePermissionVerifier WorkspaceVerifier(std::shared_ptr<domain::IAuthzVerifyService> verify);
GlobalPermissionVerifier GlobalVerifier(std::shared_ptr<domain::IAuthzVerifyService> verify);
PermissionsVerifier MemberRoleFolderAndWorkspaceVerifier(std::shared_ptr<domain::IAuthzVerifyService> verify);

}  // namespace orvane::apiserver::handler
