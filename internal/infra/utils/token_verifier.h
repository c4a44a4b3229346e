// Verification of the bearer tokens that callers present. Claims are trusted
// only from a token that passed here: RS256, RS384 or RS512, a "kid" in the header, a
// valid signature and time claims. Open-API tokens (issuer "orvane.io") are
// checked against the service's own open-API key and, since such a token is
// a long-lived personal access token, against the record it was issued
// under: it is honoured only while that record exists, belongs to the
// token's subject, is enabled and has not expired. Its "groups" claim is
// replaced by the groups the record source gives for the user now, so that
// leaving a group takes the group's rights from the user's tokens too.
// Every other token is checked against the identity server's realm keys,
// found through an IKeySource, and, since the realm serves other client
// applications too, must have been issued to the product's own client: its
// "azp" names that client, or, for an ID token without "azp", its "aud" (a
// text or a list) does. The OIDC facade's own routes serve every client of
// the realm and say so with AcceptAnyRealmClient.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/infra/openapi/signing_key.h"
#include "internal/infra/utils/token_cache.h"
#include "internal/infra/utils/verified_token.h"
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

// What the check of an open-API token needs of the record it was issued
// under.
struct OpenApiTokenRecord {
  std::string user_id;
  bool enabled = false;
  std::optional<int64_t> expires_at_ms;  // Unix milliseconds; absent: never expires
  // The user's group names as they stand now (not as the token was issued
  // with); the verified claims carry these and only these.
  std::vector<std::string> groups;
};

// The records of the issued open-API tokens (the access-token store). Read on
// every check of such a token, with no cache in between, so that deleting or
// disabling a record withdraws its token at once; the groups may come from a
// cache whose bound the source states. May be called from any number of
// request tasks at once.
class IOpenApiTokenRecords {
 public:
  virtual ~IOpenApiTokenRecords() = default;
  // The record named by the token's "id" claim; std::nullopt when there is
  // none. An error means the records could not be read.
  virtual Result<std::optional<OpenApiTokenRecord>> Find(const Context& ctx, const openapi::AccessToken& token) = 0;
};

// Marks a request context whose realm tokens may have been issued to any
// client of the realm (the OIDC facade's routes), not only to the product's.
struct AnyRealmClient {};
Context AcceptAnyRealmClient(const Context& ctx);

// Nothing, or why realm token claims were not issued to `client_id`.
Result<void> IssuedToClient(const nlohmann::json& claims, std::string_view client_id);

class TokenVerifier {
 public:
  using Clock = std::function<int64_t()>;  // Unix seconds

  // Any source may be null: tokens of that kind are then refused (open-API
  // tokens need both the key and the records). `product_client_id`: the
  // client realm tokens must have been issued to; empty only where a test
  // has no client in mind (then any client of the realm passes).
  // `cache_entries`: the bound of the verified-token cache (0: none).
  TokenVerifier(std::shared_ptr<const openapi::SigningKey> open_api_key, std::shared_ptr<IKeySource> realm_keys,
                Clock clock = {}, std::shared_ptr<IOpenApiTokenRecords> open_api_records = nullptr,
                std::string product_client_id = {},
                size_t cache_entries = VerifiedTokenCache::kDefaultMaxEntries);

  // The verified claims object as JSON text, or why the token is refused.
  // For an open-API token these are the token's claims with "groups" set to
  // the user's current groups; for any other token, its payload unchanged.
  // Always checks the signature (the cache is neither read nor filled).
  Result<std::string> Verify(const Context& ctx, std::string_view token) const;

  // The same check as Verify, giving the identity the token names; a token
  // whose signature passed before (and is still in the cache) is not
  // checked again, while its record (open-API tokens) and its client
  // (realm tokens) are. For an open-API token, `groups` are the user's
  // current groups.
  Result<std::shared_ptr<const VerifiedToken>> Check(const Context& ctx, std::string_view token) const;

  // Whether `token` is genuine: its signature and time claims pass (and a
  // realm token is of a bearer kind). A token that passed before (and is
  // still in the cache) is not checked again, and one that passes now is
  // kept there, so the request's later Check does not verify it again.
  // Nothing about the holder (a record, the client) is looked at: this
  // only tells a token that some issuer of ours signed from a made-up one.
  bool Genuine(const Context& ctx, std::string_view token) const;

  // How many signature checks this verifier has made (for tests that count
  // how often a request's token is verified).
  uint64_t signature_checks() const { return signature_checks_.load(std::memory_order_relaxed); }
  const VerifiedTokenCache& cache() const { return *cache_; }

 private:
  // Signature and time claims of `token` at `now`: what the cache keeps.
  struct Fresh {
    CachedToken token;
    std::string payload_json;  // the verified payload as sent
  };
  Result<Fresh> VerifySignature(const Context& ctx, std::string_view token, int64_t now) const;
  // What is checked on every use: the record of an open-API token (its
  // groups replace the token's), the client of a realm token.
  Result<std::shared_ptr<const VerifiedToken>> Admit(const Context& ctx, std::shared_ptr<const CachedToken> token,
                                                     int64_t now) const;
  // The record check of an open-API token whose signature and times passed;
  // the live record's groups.
  Result<std::vector<std::string>> CheckRecord(const Context& ctx, const openapi::AccessToken& claims,
                                               int64_t now) const;

  std::shared_ptr<const openapi::SigningKey> open_api_key_;
  std::shared_ptr<IKeySource> realm_keys_;
  Clock clock_;
  std::shared_ptr<IOpenApiTokenRecords> open_api_records_;
  std::string product_client_id_;
  std::unique_ptr<VerifiedTokenCache> cache_;
  mutable std::atomic<uint64_t> signature_checks_{0};
};

// The verifier the token readers use. None is installed at first, and until
// one is every token is refused (no identity is read from an unchecked token).
// Installed at start-up and whenever the key sources change.
void SetTokenVerifier(std::shared_ptr<const TokenVerifier> verifier);
std::shared_ptr<const TokenVerifier> CurrentTokenVerifier();

}  // namespace orvane::utils
