// Verification of the bearer tokens that callers present. Claims are trusted
// only from a token that passed here: RS256, RS384 or RS512, a "kid" in the header, a
// valid signature and time claims. Open-API tokens (issuer "orvane.io") are
// checked against the service's own open-API key; every other token against
// the identity server's realm keys, found through an IKeySource.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/infra/openapi/signing_key.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/jwt/rsa_key.h"

namespace orvane::utils {

// Where the public keys of token issuers come from (for the identity
// server: the realm's published key set, fetched and cached). A source must
// refuse issuers it does not serve, and may be called from any number of
// request tasks at once.
class IKeySource {
 public:
  virtual ~IKeySource() = default;
  virtual Result<jwt::RsaPublicKey> Lookup(const Context& ctx, std::string_view issuer, std::string_view kid) = 0;
};

class TokenVerifier {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds

  // Either key source may be null: tokens of that kind are then refused.
  TokenVerifier(std::shared_ptr<const openapi::SigningKey> open_api_key, std::shared_ptr<IKeySource> realm_keys,
                Clock clock = {});

  // The verified claims object as JSON text, or why the token is refused.
  Result<std::string> Verify(const Context& ctx, std::string_view token) const;

 private:
  std::shared_ptr<const openapi::SigningKey> open_api_key_;
  std::shared_ptr<IKeySource> realm_keys_;
  Clock clock_;
};

// The verifier the token readers use. None is installed at first, and until
// one is every token is refused (no identity is read from an unchecked token).
// Installed at start-up and whenever the key sources change.
void SetTokenVerifier(std::shared_ptr<const TokenVerifier> verifier);
std::shared_ptr<const TokenVerifier> CurrentTokenVerifier();

}  // namespace orvane::utils
