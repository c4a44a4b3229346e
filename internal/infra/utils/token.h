// Who is calling: the bearer token of the incoming request metadata and the
// identity claims in it. Metadata keys are lower case; the first value of a
// key is used. REST requests reach these helpers with the same metadata (the
// gateway forwards Authorization as "authorization").
//
// A token that fails verification counts as absent: the readers then report
// "metadata does not have authorization".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::utils {

// The raw token of "authorization": exactly two white-space separated
// fields, the first exactly "Bearer". Errors are gRPC InvalidArgument status
// errors: "metadata does not exist", "metadata does not have authorization",
// "bearer token not found or bad format". The token is not verified here.
Result<std::string> GetBearerToken(const Context& ctx);

// Claim "sub"; else "jwt token does not exist sub".
Result<std::string> GetUidByJwtToken(const Context& ctx);

struct UserNameAndGroups {
  std::string username;
  std::vector<std::string> groups;  // the string elements of "groups", in order
};
// Claim "preferred_username" (else "jwt token does not exist username") and
// the string elements of the list claim "groups" (empty when missing).
Result<UserNameAndGroups> GetUserNameAndGroupByJwt(const Context& ctx);

struct CallerIdentity {
  std::string id;                   // claim "sub": the account id rights are matched by
  std::string username;             // claim "preferred_username"
  std::vector<std::string> groups;  // group names, as GetUserNameAndGroupByJwt reads them
};
// The three from one read of the verified claims: as GetUserNameAndGroupByJwt,
// and claim "sub" (else "jwt token does not exist sub").
Result<CallerIdentity> GetCallerIdentityByJwt(const Context& ctx);

// Claim "session_state"; else "jwt token does not exist session_state".
Result<std::string> GetSessionStateByJwtToken(const Context& ctx);

// Claim "id" of an open-API token; else "jwt token does not exist sub".
Result<std::string> GetJwtIdFromOpenApiJwtToken(const Context& ctx);

// Whether the request's bearer token (the first "authorization" value) is an
// open-API token, a personal access token: its claims, read without
// verification, name the open-API issuer. For refusing what such a token may
// never do, whether or not it would verify; who the caller is comes only
// from the verified readers.
bool PresentsOpenApiToken(const Context& ctx);

// Readers for a raw token string (no "Bearer " in front). When the second
// claim is missing the first is still known: the error then carries the
// partial result as its payload (err.As<UserNameAndId>()).
struct UserNameAndId {
  std::string username;
  std::string id;
};
Result<UserNameAndId> GetUserNameAndIdByJwt(std::string_view jwt_token, const Context& ctx = Context::Background());

struct UserIdAndSessionState {
  std::string id;
  std::string session_state;
};
Result<UserIdAndSessionState> GetUserIdAndSessionStateByJwt(std::string_view jwt_token,
                                                           const Context& ctx = Context::Background());

// The client a token was issued to: its "azp" claim (verified like the
// readers above).
Result<std::string> GetAuthorizedPartyByJwt(std::string_view jwt_token, const Context& ctx = Context::Background());

// A context whose incoming metadata is a copy of ctx's (empty when it has
// none) with "authorization" set to "Bearer <token>", replacing any earlier
// value so that the token readers see this token.
Context SetTokenToCtx(const Context& ctx, std::string_view id_token);

}  // namespace orvane::utils
