#include "internal/infra/openapi/signing_key.h"

#include <openssl/rand.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/jwt/jwt.h"

namespace orvane::openapi {

Result<std::shared_ptr<const SigningKey>> SigningKey::GenJwk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(gofmt::Sprintf("open %s: no such file or directory", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Fail(gofmt::Sprintf("read %s: input/output error", path));
  return FromPem(buf.str());
}

Result<std::shared_ptr<const SigningKey>> SigningKey::FromPem(std::string pem) {
  auto key = jwt::RsaPrivateKey::FromPkcs1Pem(pem);
  if (!key) return Fail(key.error());
  std::shared_ptr<SigningKey> out(new SigningKey());
  out->private_key_ = std::move(pem);
  out->public_key_ = key->PublicKey();

  // Read the members back from the key's JSON form, as a verifier would.
  nlohmann::json members = nlohmann::json::parse(jwt::EncodeJwk(jwt::JwkFromPublicKey(out->public_key_)), nullptr, false);
  auto member = [&](const char* name, std::string& into) {
    if (auto it = members.find(name); it != members.end() && it->is_string()) into = it->get<std::string>();
    return !into.empty();
  };
  if (!member("n", out->jwk_n_)) return Fail("failed to get jwk key 'n'");
  if (!member("e", out->jwk_e_)) return Fail("failed to get jwk key 'e'");
  if (!member("kty", out->jwk_kty_)) return Fail("failed to get jwk key 'kty'");
  return std::shared_ptr<const SigningKey>(std::move(out));
}

jwt::Jwk SigningKey::PublicJwk() const {
  return jwt::Jwk{jwk_kty_, std::string(kKeyId), "sig", "RS256", jwk_n_, jwk_e_};
}

int64_t ExpirySeconds(int64_t expired_at) {
  return std::to_string(expired_at).size() > 9 ? expired_at / 1000 : expired_at;
}

Result<std::string> SigningKey::GenOpenApiUserToken(const std::string& user_id, const std::string& user_name,
                                                    const std::string& id, const std::vector<std::string>& groups,
                                                    int64_t expired_at, int64_t now) const {
  AccessToken claims;
  claims.expires_at = ExpirySeconds(expired_at);
  claims.issued_at = now;
  claims.issuer = std::string(kIssuer);
  claims.subject = user_id;
  claims.preferred_username = user_name;
  claims.groups = groups;
  claims.id = id;
  // The key is parsed again for every token, from the bytes as loaded.
  auto key = jwt::RsaPrivateKey::FromPem(private_key_);
  if (!key) return Fail(key.error());
  return jwt::SignRS256(claims.ToJson(), *key, kKeyId);
}

Result<std::string> SigningKey::GenOpenApiUserToken(const std::string& user_id, const std::string& user_name,
                                                    const std::string& id, const std::vector<std::string>& groups,
                                                    int64_t expired_at) const {
  return GenOpenApiUserToken(user_id, user_name, id, groups, expired_at, jwt::UnixNow());
}

Result<AccessToken> SigningKey::Verify(std::string_view token, int64_t now) const {
  auto checked = jwt::Verify(
      token,
      [this](const jwt::Token& t) -> Result<jwt::RsaPublicKey> {
        if (t.header.kid != kKeyId) return Fail(gofmt::Sprintf("unknown open-api key id %q", t.header.kid));
        return public_key_;
      },
      {.now = now});
  if (!checked) return Fail(checked.error());
  auto claims = AccessToken::FromJson(checked->payload_json);
  if (!claims) return Fail(claims.error());
  if (!claims->VerifyIssuer(kIssuer, true)) return Fail("token issuer is not the open-api issuer");
  return claims;
}

std::string GenUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) log::Fatal("random source failed while generating a uuid");
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 9562 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace orvane::openapi
