// The signing key of a test realm and the key source that hands it to the
// token verifier, for handler tests that call with realm tokens.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/infra/utils/token_verifier.h"
#include "pkg/jwt/jwt.h"

namespace orvane::apiserver::handler::testing {

// The verifier's clock in these tests and the realm that issues the tokens.
inline constexpr int64_t kNow = 1700000000;
inline constexpr const char* kRealm = "https://idp.example/realms/product";

// One 2048-bit key per test process; tokens name it as key id "realm-1".
inline const jwt::RsaPrivateKey& RealmKey() {
  static const jwt::RsaPrivateKey key = *jwt::RsaPrivateKey::Generate(2048);
  return key;
}

class RealmKeys : public utils::IKeySource {
 public:
  Result<jwt::RsaPublicKey> Lookup(const Context&, std::string_view issuer, std::string_view kid) override {
    if (issuer != kRealm || kid != "realm-1") return Fail("unknown key");
    return RealmKey().PublicKey();
  }
};

}  // namespace orvane::apiserver::handler::testing
