// The claims of an open-API access token and their checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::openapi {

// The issuer of every open-API token.
inline constexpr std::string_view kIssuer = "orvane.io";

struct AccessToken {
  // Registered claims (RFC 7519), left out of the JSON when empty or 0.
  std::string audience;     // "aud"
  int64_t expires_at = 0;   // "exp", Unix seconds
  std::string jwt_id;       // "jti"
  int64_t issued_at = 0;    // "iat"
  std::string issuer;       // "iss"
  int64_t not_before = 0;   // "nbf"
  std::string subject;      // "sub": the user's id
  // The system's own claims, always written.
  std::string preferred_username;  // "preferred_username"
  std::vector<std::string> groups;  // "groups", [] when none
  std::string id;                   // "id": the token's own id

  // The claims as JSON, members in the order above.
  std::string ToJson() const;
  // Reads claims written by ToJson (or by anyone else; unknown members are ignored).
  static Result<AccessToken> FromJson(std::string_view json);

  // The time checks against `now` (Unix seconds): "exp" not passed, "iat"
  // not in the future, "nbf" reached; a claim of 0 passes its check.
  Result<void> Valid(int64_t now) const;
  Result<void> Valid() const;

  // Empty claim: !required; else an exact, constant-time comparison.
  bool VerifyAudience(std::string_view cmp, bool required) const;
  bool VerifyIssuer(std::string_view cmp, bool required) const;
  // Claim of 0: !required; else now <= exp, now >= iat, now >= nbf.
  bool VerifyExpiresAt(int64_t now, bool required) const;
  bool VerifyIssuedAt(int64_t now, bool required) const;
  bool VerifyNotBefore(int64_t now, bool required) const;
};

}  // namespace orvane::openapi
