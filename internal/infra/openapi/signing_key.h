// The open-API signing key: an RSA key the deployment provides as a PEM file
// (fixturePath/openapi/jwk.pem), its public half as a JSON Web Key, and the
// issuing and checking of open-API tokens with it.
//
// Loaded once at start; the loaded key is immutable and shared by pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infra/openapi/access_token.h"
#include "pkg/base/result.h"
#include "pkg/jwt/jwk.h"
#include "pkg/jwt/rsa_key.h"

namespace orvane::openapi {

// The key id in every open-API token header and in the published key. It is
// a fixed public name, independent of the key file.
inline constexpr std::string_view kKeyId = "b3J2YW5lLW9wZW4tYXBpLXNpZ25pbmcta2V5LXYwMDE";

class SigningKey {
 public:
  // Reads the key file: the first PEM block must hold a PKCS #1 RSA private
  // key (a PKCS #8 block is refused). Fails with the read or parse error, or
  // "failed to get jwk key 'n'" ('e', 'kty') when a member is missing.
  static Result<std::shared_ptr<const SigningKey>> GenJwk(const std::string& path);
  // The same from PEM text already in memory.
  static Result<std::shared_ptr<const SigningKey>> FromPem(std::string pem);

  // The key file's bytes exactly as read.
  const std::string& PrivateKey() const { return private_key_; }
  const std::string& JwkN() const { return jwk_n_; }
  const std::string& JwkE() const { return jwk_e_; }
  const std::string& JwkKty() const { return jwk_kty_; }
  const jwt::RsaPublicKey& PublicKey() const { return public_key_; }
  // The published key: kty, kid (kKeyId), use "sig", alg "RS256", n, e.
  jwt::Jwk PublicJwk() const;

  // Issues an open-API token for a user. `expired_at` is Unix seconds, or
  // milliseconds when its decimal text is longer than 9 characters; 0 means
  // the token never expires. "iat" is `now` (Unix seconds).
  Result<std::string> GenOpenApiUserToken(const std::string& user_id, const std::string& user_name,
                                          const std::string& id, const std::vector<std::string>& groups,
                                          int64_t expired_at, int64_t now) const;
  Result<std::string> GenOpenApiUserToken(const std::string& user_id, const std::string& user_name,
                                          const std::string& id, const std::vector<std::string>& groups,
                                          int64_t expired_at) const;

  // Checks a presented open-API token: RS256, kid kKeyId, a signature by this
  // key, the time claims at `now` and the issuer kIssuer. Returns its claims.
  Result<AccessToken> Verify(std::string_view token, int64_t now) const;

 private:
  SigningKey() = default;
  std::string private_key_;
  std::string jwk_n_, jwk_e_, jwk_kty_;
  jwt::RsaPublicKey public_key_;
};

// The expiry claim for `expired_at` as the token issue takes it.
int64_t ExpirySeconds(int64_t expired_at);

// A random (version 4) UUID in canonical lower-case form; the OS random
// source failing is fatal.
std::string GenUuid();

}  // namespace orvane::openapi
