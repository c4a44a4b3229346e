// Who is calling, as the audit client library names the acting user: the
// bearer token under the incoming metadata key "authorization" and the
// identity claims of its payload.
//
// The token's signature and expiry are not examined here: a process that
// wants only verified identities passes a TokenCheck (for instance its own
// token verifier), and a token the check refuses counts as unreadable.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::api::utils {

// Accepts or refuses the raw token (no "Bearer " in front).
using TokenCheck = std::function<Result<void>(const Context& ctx, std::string_view token)>;

struct TokenInfo {
  std::string UserId;    // claim "sub"
  std::string Username;  // claim "preferred_username"
  // The string elements of the list claim "groups", in order; not set when
  // the token has no such claim.
  std::optional<std::vector<std::string>> Groups;
};

// The caller of the request in ctx. Errors: MetadataNotExits, ErrorTokenNotFound,
// BadToken (not "Bearer <a.b.c>"), the decoding error of the payload, the
// check's error, TokenNoUsername, TokenNoUserId and TokenGroupsError. The last
// two carry what was read before them as a TokenInfo payload
// (err.As<TokenInfo>()).
Result<TokenInfo> ExtractInfoFromCtx(const Context& ctx, const TokenCheck& check = {});

// The claims of the bearer token in a whole "authorization" value, as a JSON
// object (an empty one for a payload of JSON null). BadToken for another shape,
// the base64url or JSON error of the payload unchanged.
Result<nlohmann::json> FormatPayload(std::string_view authorization, const Context& ctx = Context::Background(),
                                     const TokenCheck& check = {});

}  // namespace orvane::api::utils
