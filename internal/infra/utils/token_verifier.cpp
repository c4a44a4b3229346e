#include "internal/infra/utils/token_verifier.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "pkg/jwt/jwt.h"

namespace orvane::utils {
namespace {

std::atomic<std::shared_ptr<const TokenVerifier>>& Installed() {
  static std::atomic<std::shared_ptr<const TokenVerifier>> verifier;
  return verifier;
}

// The payload of a verified open-API token with its "groups" replaced; the
// other claims stay exactly as signed.
Result<std::string> ClaimsWithLiveGroups(const std::string& payload_json, const std::vector<std::string>& groups) {
  nlohmann::json claims = nlohmann::json::parse(payload_json, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return Fail("the token's claims are not a JSON object");
  claims["groups"] = groups;
  return claims.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool AudienceNames(const nlohmann::json& aud, std::string_view client_id) {
  if (aud.is_string()) return aud.get_ref<const std::string&>() == client_id;
  if (!aud.is_array()) return false;
  for (const auto& a : aud) {
    if (a.is_string() && a.get_ref<const std::string&>() == client_id) return true;
  }
  return false;
}

}  // namespace

Context AcceptAnyRealmClient(const Context& ctx) { return ctx.WithValue(AnyRealmClient{}); }

Result<void> IssuedToClient(const nlohmann::json& claims, std::string_view client_id) {
  if (!claims.is_object()) return Fail("the token's claims are not a JSON object");
  // The authorized party is the client the token was issued to; where it is
  // named, it alone decides.
  if (auto azp = claims.find("azp"); azp != claims.end()) {
    if (azp->is_string() && azp->get_ref<const std::string&>() == client_id) return Ok();
    return Fail("the token was issued to another client");
  }
  // Without one, an ID token is issued to its audience.
  auto typ = claims.find("typ");
  auto aud = claims.find("aud");
  if (typ != claims.end() && typ->is_string() && typ->get_ref<const std::string&>() == "ID" && aud != claims.end() &&
      AudienceNames(*aud, client_id)) {
    return Ok();
  }
  return Fail("the token was issued to another client");
}

TokenVerifier::TokenVerifier(std::shared_ptr<const openapi::SigningKey> open_api_key,
                             std::shared_ptr<IKeySource> realm_keys, Clock clock,
                             std::shared_ptr<IOpenApiTokenRecords> open_api_records, std::string product_client_id)
    : open_api_key_(std::move(open_api_key)),
      realm_keys_(std::move(realm_keys)),
      clock_(std::move(clock)),
      open_api_records_(std::move(open_api_records)),
      product_client_id_(std::move(product_client_id)) {
  if (!clock_) clock_ = jwt::UnixNow;
}

Result<std::vector<std::string>> TokenVerifier::CheckRecord(const Context& ctx, const openapi::AccessToken& claims,
                                                            int64_t now) const {
  if (!open_api_records_) return Fail("no access-token records to check the token against");
  if (claims.id.empty()) return Fail("the token names no access-token record");
  auto record = open_api_records_->Find(ctx, claims);
  if (!record) return Fail(Error("the access-token record cannot be read", record.error()));
  if (!record->has_value()) return Fail("the access token has been revoked");
  const OpenApiTokenRecord& r = **record;
  // A record of another user never vouches for this token's subject.
  if (r.user_id.empty() || r.user_id != claims.subject) return Fail("the access token does not belong to its subject");
  if (!r.enabled) return Fail("the access token is disabled");
  // The record's expiry holds even where the token's own "exp" says later
  // or nothing (now is whole seconds, far from overflowing in milliseconds).
  if (r.expires_at_ms && now * 1000 >= *r.expires_at_ms) return Fail("the access token has expired");
  return r.groups;
}

Result<std::string> TokenVerifier::Verify(const Context& ctx, std::string_view token) const {
  auto unverified = jwt::Parse(token);
  if (!unverified) return Fail(unverified.error());
  const int64_t now = clock_();

  if (unverified->issuer == openapi::kIssuer) {
    if (!open_api_key_) return Fail("no open-api key to verify the token");
    auto checked = open_api_key_->Verify(token, now);
    if (!checked) return Fail(checked.error());
    auto groups = CheckRecord(ctx, *checked, now);
    if (!groups) return Fail(groups.error());
    return ClaimsWithLiveGroups(unverified->payload_json, *groups);
  }

  if (!realm_keys_) return Fail("no identity-server keys to verify the token");
  auto checked = jwt::Verify(
      token,
      [&](const jwt::Token& t) { return realm_keys_->Lookup(ctx, t.issuer, t.header.kid); },
      {.now = now});
  if (!checked) return Fail(checked.error());
  if (!product_client_id_.empty() && ctx.Value<AnyRealmClient>() == nullptr) {
    const nlohmann::json claims = nlohmann::json::parse(checked->payload_json, nullptr, false);
    if (auto issued = IssuedToClient(claims, product_client_id_); !issued) return Fail(issued.error());
  }
  return checked->payload_json;
}

void SetTokenVerifier(std::shared_ptr<const TokenVerifier> verifier) { Installed().store(std::move(verifier)); }
std::shared_ptr<const TokenVerifier> CurrentTokenVerifier() { return Installed().load(); }

}  // namespace orvane::utils
