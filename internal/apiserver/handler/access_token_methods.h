// The personal access-token methods of both user APIs, apart from their
// handler classes: the current user's act on the caller of the bearer token,
// the administrators' on the user named in the request. The handlers'
// methods (user_handler_tokens.cpp, current_user_handler_tokens.cpp) call
// these.
//
// The token text leaves the system only in the answer of a creation; it is
// never stored, logged or put into an error.
#pragma once

#include <cstdint>
#include <string_view>

#include "api/protogen/v1alpha1/currentuser/currentuser.pb.h"
#include "api/protogen/v1alpha1/user/user.pb.h"
#include "internal/domain/user_service.h"
#include "internal/infra/config/config.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::apiserver::handler::access_tokens {

namespace cupb = ::v1alpha1::currentuser;
namespace userpb = ::v1alpha1::user;

// The expiry text of a creation request as Unix milliseconds: empty text is
// 0 (no expiry); otherwise a base-10 signed 64-bit integer (an optional "+"
// or "-", then digits only). Anything else is the CodeError AT002 "can not
// format expired time", returned as it is (callers see gRPC Unknown).
Result<int64_t> ParseExpiry(std::string_view text);

Result<cupb::ListAccessTokensResponse> ListOwn(domain::IUserService& users, const Context& ctx,
                                               const cupb::ListAccessTokensRequest& req);
Result<cupb::CreateAccessTokenResponse> CreateOwn(domain::IUserService& users, const Context& ctx,
                                                  const cupb::CreateAccessTokenRequest& req);
Result<cupb::DeleteAccessTokenResponse> DeleteOwn(domain::IUserService& users, const Context& ctx,
                                                  const cupb::DeleteAccessTokenRequest& req);

Result<userpb::ListUserAccessTokensResponse> ListForUser(domain::IUserService& users, const Context& ctx,
                                                         const userpb::ListUserAccessTokensRequest& req);
// Tokens for the configured administrator are issued only to that
// administrator: anyone else allowed to create tokens would otherwise get one
// that acts as the administrator (PermissionDenied).
Result<userpb::CreateUserAccessTokenResponse> CreateForUser(domain::IUserService& users,
                                                            const config::KeycloakConfig& kconfig, const Context& ctx,
                                                            const userpb::CreateUserAccessTokenRequest& req);
Result<userpb::DeleteUserAccessTokenResponse> DeleteForUser(domain::IUserService& users, const Context& ctx,
                                                            const userpb::DeleteUserAccessTokenRequest& req);

}  // namespace orvane::apiserver::handler::access_tokens
