// Decoding and verifying the claims of a bearer token.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::utils {

// Claim name -> JSON value.
using Claims = nlohmann::json;

// The claims of the token in a whole header value ("Bearer <token>"):
//   "bearer token not found or bad format"  the value is not "Bearer" and one token
//   "jwt token cannot be format"            the token is not three dot-separated parts
//   base64 or JSON errors of the payload, unchanged
//   "jwt token cannot be verified"          the token fails verification (the
//                                           reason is the wrapped cause)
// Claims are returned only from a verified token, as the verifier gives them
// (see token_verifier.h: an open-API token carries the user's current groups).
Result<Claims> FormatPayload(std::string_view authorization, const Context& ctx = Context::Background());

// The text of the token verification failure above (compare with Error::Is).
const Error& TokenNotVerified();

}  // namespace orvane::utils
