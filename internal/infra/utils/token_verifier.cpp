#include "internal/infra/utils/token_verifier.h"

#include <atomic>

#include "pkg/jwt/jwt.h"

namespace orvane::utils {
namespace {

std::atomic<std::shared_ptr<const TokenVerifier>>& Installed() {
  static std::atomic<std::shared_ptr<const TokenVerifier>> verifier;
  return verifier;
}

}  // namespace

TokenVerifier::TokenVerifier(std::shared_ptr<const openapi::SigningKey> open_api_key,
                             std::shared_ptr<IKeySource> realm_keys, Clock clock)
    : open_api_key_(std::move(open_api_key)), realm_keys_(std::move(realm_keys)), clock_(std::move(clock)) {
  if (!clock_) clock_ = jwt::UnixNow;
}

Result<std::string> TokenVerifier::Verify(const Context& ctx, std::string_view token) const {
  auto unverified = jwt::Parse(token);
  if (!unverified) return Fail(unverified.error());
  const int64_t now = clock_();

  if (unverified->issuer == openapi::kIssuer) {
    if (!open_api_key_) return Fail("no open-api key to verify the token");
    auto checked = open_api_key_->Verify(token, now);
    if (!checked) return Fail(checked.error());
    return unverified->payload_json;
  }

  if (!realm_keys_) return Fail("no identity-server keys to verify the token");
  auto checked = jwt::Verify(
      token,
      [&](const jwt::Token& t) { return realm_keys_->Lookup(ctx, t.issuer, t.header.kid); },
      {.now = now});
  if (!checked) return Fail(checked.error());
  return checked->payload_json;
}

void SetTokenVerifier(std::shared_ptr<const TokenVerifier> verifier) { Installed().store(std::move(verifier)); }
std::shared_ptr<const TokenVerifier> CurrentTokenVerifier() { return Installed().load(); }

}  // namespace orvane::utils
