/*
 * Checks a bearer token in two stages. VerifySignature picks the key by the issuer, checks
 * signature and times, and returns a result that depends only on the token, the keys and the time.
 * Admit then applies what may differ between uses: the stored record of an open-API token, or the
 * client a realm token was issued to. Check and Genuine share a cache of first-stage results keyed
 * by the token's digest, while Verify runs both stages afresh. Each of the three reads the clock
 * once, so that its steps all judge the same moment.
 */
#include "internal/infra/utils/token_verifier.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "pkg/base/process_wide.h"
#include "pkg/jwt/jwt.h"

namespace orvane::utils {
namespace {

// The payload of a verified open-API token with its "groups" replaced; the
// other claims stay exactly as signed.
Result<std::string> ClaimsWithLiveGroups(const std::string& payload_json, const std::vector<std::string>& groups) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line
  // refuses.
  nlohmann::json claims = nlohmann::json::parse(payload_json, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return Fail("the token's claims are not a JSON object");
  // Set even when empty: a token issued with "dev" and "ops" whose user is now in no group comes
  // out with an empty list.
  claims["groups"] = groups;
  // Group names come from the record, not from parsed JSON, so they may hold invalid UTF-8; the
  // replace handler substitutes those bytes where the default one would throw.
  return claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A refusal by the time checks of a token whose signature passed (jwt::Verify
// checks the times only after the signature) becomes a refusal the caller
// is told the reason of; any other refusal stays as it is.
Error WithTimeReason(Error err, const std::optional<int64_t>& expires_at) {
  const auto* fault = err.As<jwt::ValidationError>();
  if (fault == nullptr) return err;
  switch (fault->fault) {
    case jwt::Fault::kExpired:
      // A required but missing expiry is also reported as kExpired, so the presence of the claim
      // decides the reason: no "exp" gives kTokenWithoutExpiry, while an "exp" of 0 is present and
      // gives kTokenExpired.
      return RefuseBearer(expires_at ? kTokenExpired : kTokenWithoutExpiry, std::move(err));
    case jwt::Fault::kUsedBeforeIssued:
    case jwt::Fault::kNotValidYet:
      return RefuseBearer(kTokenNotValidYet, std::move(err));
    default:
      return err;
  }
}

}  // namespace

Context AcceptAnyRealmClient(const Context& ctx) { return ctx.WithValue(AnyRealmClient{}); }

// Checks no signature: the claims must come from a token already verified. They are read as a
// realm token's, then judged by the same rule Admit uses.
Result<void> IssuedToClient(const nlohmann::json& claims, std::string_view client_id) {
  auto token = VerifiedTokenOfClaims(VerifiedToken::Kind::kRealm, claims);
  if (!token) return Fail(token.error());
  return IssuedToClient(*token, client_id);
}

TokenVerifier::TokenVerifier(std::shared_ptr<const openapi::SigningKey> open_api_key,
                             std::shared_ptr<IKeySource> realm_keys, Clock clock,
                             std::shared_ptr<IOpenApiTokenRecords> open_api_records, std::string product_client_id,
                             size_t cache_entries)
    : open_api_key_(std::move(open_api_key)),
      realm_keys_(std::move(realm_keys)),
      clock_(std::move(clock)),
      open_api_records_(std::move(open_api_records)),
      product_client_id_(std::move(product_client_id)),
      cache_(std::make_unique<VerifiedTokenCache>(cache_entries)) {
  // The default argument is an empty function, and calling one would throw.
  if (!clock_) clock_ = jwt::UnixNow;
}

Result<std::vector<std::string>> TokenVerifier::CheckRecord(const Context& ctx, const openapi::AccessToken& claims,
                                                            int64_t now) const {
  if (!open_api_records_) return Fail("no access-token records to check the token against");
  // Refused before the lookup, so that a row stored under an empty id cannot vouch for a token.
  if (claims.id.empty()) return Fail("the token names no access-token record");
  // Two layers: the outer result says whether the store could be read, the inner optional whether
  // the record exists. An outage is thus not reported as a revocation.
  auto record = open_api_records_->Find(ctx, claims);
  if (!record) return Fail(Error("the access-token record cannot be read", record.error()));
  if (!record->has_value()) return Fail("the access token has been revoked");
  const OpenApiTokenRecord& r = **record;
  // A record of another user never vouches for this token's subject.
  if (r.user_id.empty() || r.user_id != claims.subject) return Fail("the access token does not belong to its subject");
  if (!r.enabled) return Fail("the access token is disabled");
  // The record's expiry holds even where the token's own "exp" says later
  // or nothing (now is whole seconds, far from overflowing in milliseconds).
  if (r.expires_at_ms && now * 1000 >= *r.expires_at_ms) {
    // The bound is inclusive: at now = 1700000000 a record expiring at 1700000000000 ms is already
    // refused. Unlike the other refusals here, this one carries a reason for the caller.
    return Fail(RefuseBearer(kTokenExpired, Error("the access token has expired")));
  }
  return r.groups;
}

Result<TokenVerifier::Fresh> TokenVerifier::VerifySignature(const Context& ctx, std::string_view token,
                                                           int64_t now) const {
  // Nothing read here is proven yet. The issuer only selects the key, so a token that lies about
  // it fails against that key.
  auto unverified = jwt::Parse(token);
  if (!unverified) return Fail(unverified.error());

  if (unverified->issuer == openapi::kIssuer) {
    if (!open_api_key_) return Fail("no open-api key to verify the token");
    // Counted before the outcome is known, so failed checks count too. Relaxed order is enough, as
    // no other data depends on the counter.
    signature_checks_.fetch_add(1, std::memory_order_relaxed);
    auto checked = open_api_key_->Verify(token, now);
    if (!checked) return Fail(WithTimeReason(std::move(checked.error()), unverified->expires_at));
    // The payload of the first parse may be used now, because the same token text has just passed
    // Verify.
    const nlohmann::json claims = nlohmann::json::parse(unverified->payload_json, nullptr, false);
    auto identity = VerifiedTokenOfClaims(VerifiedToken::Kind::kOpenApi, claims);
    if (!identity) return Fail(identity.error());
    // Zero or less becomes "no expiry"; passed on as a number, it would give the cache a time long
    // past.
    identity->expires_at = checked->expires_at > 0 ? std::optional<int64_t>(checked->expires_at) : std::nullopt;
    // A filled access member marks an open-API token; Admit and Verify branch on it.
    return Fresh{CachedToken{std::move(*identity), std::move(*checked)}, std::move(unverified->payload_json)};
  }

  if (!realm_keys_) return Fail("no identity-server keys to verify the token");
  signature_checks_.fetch_add(1, std::memory_order_relaxed);
  // A realm token always carries its expiry and issue time: one without
  // would be honoured for ever.
  auto checked = jwt::Verify(
      token,
      [&](const jwt::Token& t) { return realm_keys_->Lookup(ctx, t.issuer, t.header.kid); },
      {.now = now, .require_expiry = true});
  if (!checked) return Fail(WithTimeReason(std::move(checked.error()), unverified->expires_at));
  // The options above insist on the expiry only, so the issue time needs its own test.
  if (!checked->issued_at) return Fail(RefuseBearer(kTokenWithoutIssueTime, Error("token has no issue time")));
  const nlohmann::json claims = nlohmann::json::parse(checked->payload_json, nullptr, false);
  auto identity = VerifiedTokenOfClaims(VerifiedToken::Kind::kRealm, claims);
  if (!identity) return Fail(identity.error());
  // Only the kinds a client presents as its bearer; a refresh, offline or
  // logout token is genuine but opens nothing.
  if (!IsBearerKind(*identity)) return Fail(RefuseBearer(kNotBearerToken, Error("the token is not of a bearer kind")));
  identity->expires_at = checked->expires_at;
  return Fresh{CachedToken{std::move(*identity), std::nullopt}, std::move(checked->payload_json)};
}

Result<std::shared_ptr<const VerifiedToken>> TokenVerifier::Admit(const Context& ctx,
                                                                  std::shared_ptr<const CachedToken> token,
                                                                  int64_t now) const {
  if (token->access) {
    auto groups = CheckRecord(ctx, *token->access, now);
    if (!groups) {
      // Copied first, because the error it belongs to is moved away in the call below.
      std::string text = groups.error().text();
      return Fail(Error::WithPayload(std::move(text), GenuineAccessTokenRefused{token->access->subject},
                                     std::move(groups.error())));
    }
    // The cached entry is shared between requests, so the live groups go into a copy.
    auto live = std::make_shared<VerifiedToken>(token->identity);
    live->groups = std::move(*groups);
    return std::shared_ptr<const VerifiedToken>(std::move(live));
  }
  // Tested on each use, not cached: a token of "shop-app" accepted on a facade route is still
  // refused on a console route.
  if (!product_client_id_.empty() && ctx.Value<AnyRealmClient>() == nullptr) {
    if (auto issued = IssuedToClient(token->identity, product_client_id_); !issued) return Fail(issued.error());
  }
  // The identity lives as long as the entry it came from.
  const VerifiedToken* identity = &token->identity;
  // Shares ownership of the whole entry while pointing at its identity, which avoids a copy. The
  // raw pointer is taken first, since the move may empty token.
  return std::shared_ptr<const VerifiedToken>(std::move(token), identity);
}

bool TokenVerifier::Genuine(const Context& ctx, std::string_view token) const {
  const int64_t now = clock_();
  const TokenDigest digest = DigestOfToken(token);
  if (cache_->Find(digest, now)) return true;
  auto fresh = VerifySignature(ctx, token, now);
  // Failures are not kept, so made-up tokens take no room in the cache.
  if (!fresh) return false;
  // Read before the call below, which moves the token it is part of.
  const std::optional<int64_t> expires_at = fresh->token.identity.expires_at;
  cache_->Insert(digest, std::move(fresh->token), expires_at, now);
  return true;
}

Result<std::string> TokenVerifier::Verify(const Context& ctx, std::string_view token) const {
  const int64_t now = clock_();
  auto fresh = VerifySignature(ctx, token, now);
  if (!fresh) return Fail(fresh.error());
  // Admit gets a copy, as fresh->token is still read afterwards.
  auto admitted = Admit(ctx, std::make_shared<const CachedToken>(fresh->token), now);
  if (!admitted) return Fail(admitted.error());
  if (fresh->token.access) return ClaimsWithLiveGroups(fresh->payload_json, (*admitted)->groups);
  return std::move(fresh->payload_json);
}

Result<std::shared_ptr<const VerifiedToken>> TokenVerifier::Check(const Context& ctx, std::string_view token) const {
  const int64_t now = clock_();
  const TokenDigest digest = DigestOfToken(token);
  // A hit skips only the signature: a record disabled since then still refuses the token here.
  if (auto kept = cache_->Find(digest, now)) return Admit(ctx, std::move(kept), now);
  auto fresh = VerifySignature(ctx, token, now);
  if (!fresh) return Fail(fresh.error());
  // Kept before the checks of each use: those are made again every time.
  const std::optional<int64_t> expires_at = fresh->token.identity.expires_at;
  // This request's own copy, so admission does not depend on the cache keeping the entry.
  auto entry = std::make_shared<const CachedToken>(fresh->token);
  cache_->Insert(digest, std::move(fresh->token), expires_at, now);
  return Admit(ctx, std::move(entry), now);
}

// Read on every authenticated request.
void SetTokenVerifier(std::shared_ptr<const TokenVerifier> verifier) {
  // A null pointer uninstalls the current verifier.
  ProcessWide<const TokenVerifier>::Set(std::move(verifier));
}
// May be null. A caller holding the result keeps that verifier and its cache alive even if another
// is installed meanwhile.
std::shared_ptr<const TokenVerifier> CurrentTokenVerifier() { return ProcessWide<const TokenVerifier>::Get(); }

}  // namespace orvane::utils
