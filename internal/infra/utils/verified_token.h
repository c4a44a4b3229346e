// Who a verified bearer token names: the claims the request readers need,
// read once from the token's verified payload. The token verifier builds it
// (token_verifier.h), the request's token scope keeps it for the rest of the
// request (token.h), and the verified-token cache keeps it for the token's
// next requests (token_cache.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "pkg/base/result.h"

namespace orvane::utils {

struct VerifiedToken {
  enum class Kind {
    kRealm,    // issued by the identity server's realm
    kOpenApi,  // a personal access token this system issued
  };
  Kind kind = Kind::kRealm;

  // Text claims; absent when not sent or not a text.
  std::optional<std::string> subject;        // "sub"
  std::optional<std::string> username;       // "preferred_username"
  std::optional<std::string> session_state;  // "session_state"
  std::optional<std::string> id;             // "id": an open-API token's own record
  std::optional<std::string> typ;            // "typ"
  // The text elements of "groups", in order. For an open-API token, the
  // user's groups as the record source gives them for this request.
  std::vector<std::string> groups;

  // What the check of the client a realm token was issued to needs:
  // "azp" (present, and a text or not) and the text values of "aud".
  bool has_azp = false;
  std::optional<std::string> azp;
  std::vector<std::string> audience;

  std::optional<int64_t> expires_at;  // "exp", Unix seconds
};

// The identity in a verified claims object (a JSON object's text).
Result<VerifiedToken> VerifiedTokenOfClaims(VerifiedToken::Kind kind, const nlohmann::json& claims);

// A genuine token (its signature passed) that still opens no route: not of a
// bearer kind, outside its times, or its account is disabled or gone. Carried
// as the payload of the refusal; `why` is what the caller is answered
// (HTTP 401, gRPC Unauthenticated).
struct BearerRefused {
  std::string why;
};
inline constexpr const char* kNotBearerToken = "not a bearer token";
inline constexpr const char* kTokenExpired = "the token has expired";
inline constexpr const char* kTokenWithoutExpiry = "the token has no expiry";
inline constexpr const char* kTokenWithoutIssueTime = "the token has no issue time";
inline constexpr const char* kTokenNotValidYet = "the token is not valid yet";
inline constexpr const char* kAccountDisabled = "the account is disabled";
Error RefuseBearer(std::string why, Error cause);

// The payload of a refused personal access token whose signature and times
// held (its record refused it): the account it speaks for, so that a token
// of a disabled or deleted account is answered as that account's own
// tokens are.
struct GenuineAccessTokenRefused {
  std::string subject;
};
// The refusal in err or its causes; null when there is none.
const BearerRefused* BearerRefusalIn(const Error& err);

// Whether a realm token is of a kind that is presented as a bearer: an ID
// token ("typ" exactly "ID") or an access token ("Bearer"). Refresh, offline
// and logout tokens, and tokens that name no kind, are not.
bool IsBearerKind(const VerifiedToken& token);

// Nothing, or why a realm token was not issued to `client_id`: its "azp"
// names the client, or, without "azp", it is an ID token whose audience
// names it.
Result<void> IssuedToClient(const VerifiedToken& token, std::string_view client_id);

}  // namespace orvane::utils
