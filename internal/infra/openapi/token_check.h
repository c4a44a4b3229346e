// The request side of the open-API token check: the access-token id of the
// bearer token a request presents, read only from a token this system
// issued (RS256 under the loaded signing key, key id kKeyId, issuer
// kIssuer, "exp" not passed; a token without "exp" does not expire).
//
// Nothing here reads the token's record; the caller checks that next.
#pragma once

#include <cstdint>
#include <string>

#include "internal/infra/openapi/signing_key.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::openapi {

// The claim "id" of the first "authorization" value of the incoming
// metadata. Failures, in the order checked:
//   "metadata does not exist"               no incoming metadata
//   "metadata does not have authorization"  no "authorization" value
//   "bearer token not found or bad format"  not "Bearer" and one token
//   "jwt token cannot be format"            not three dot-separated parts
//   the base64url or JSON decoder's text    an unreadable payload
//   "jwt token cannot be verified: <why>"   signature, key id, issuer or times
//   "jwt token does not exist id"           no text claim "id"
Result<std::string> AccessTokenIdOfRequest(const Context& ctx, const SigningKey& key, int64_t now);

}  // namespace orvane::openapi
