#include "internal/infra/openapi/access_token.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "pkg/jwt/jwt.h"

namespace orvane::openapi {
namespace {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::unexpected<Error> Refuse(jwt::Fault fault, const char* text) {
  return std::unexpected(Error::WithPayload(text, jwt::ValidationError{fault}));
}

}  // namespace

std::string AccessToken::ToJson() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!audience.empty()) j["aud"] = audience;
  if (expires_at != 0) j["exp"] = expires_at;
  if (!jwt_id.empty()) j["jti"] = jwt_id;
  if (issued_at != 0) j["iat"] = issued_at;
  if (!issuer.empty()) j["iss"] = issuer;
  if (not_before != 0) j["nbf"] = not_before;
  if (!subject.empty()) j["sub"] = subject;
  j["preferred_username"] = preferred_username;
  j["groups"] = groups;
  j["id"] = id;
  // Invalid UTF-8 in user data becomes U+FFFD instead of failing the issue.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<AccessToken> AccessToken::FromJson(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("access token claims are not a JSON object");
  AccessToken t;
  bool ok = true;
  auto text = [&](const char* name, std::string& out) {
    if (auto it = j.find(name); it != j.end() && !it->is_null()) {
      if (it->is_string()) out = it->get<std::string>();
      else ok = false;
    }
  };
  auto number = [&](const char* name, int64_t& out) {
    if (auto it = j.find(name); it != j.end() && !it->is_null()) {
      if (it->is_number_integer()) out = it->get<int64_t>();
      else if (it->is_number_float()) out = static_cast<int64_t>(it->get<double>());
      else ok = false;
    }
  };
  text("aud", t.audience);
  number("exp", t.expires_at);
  text("jti", t.jwt_id);
  number("iat", t.issued_at);
  text("iss", t.issuer);
  number("nbf", t.not_before);
  text("sub", t.subject);
  text("preferred_username", t.preferred_username);
  text("id", t.id);
  if (auto it = j.find("groups"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) ok = false;
    else
      for (const auto& g : *it) {
        if (g.is_string()) t.groups.push_back(g.get<std::string>());
        else ok = false;
      }
  }
  if (!ok) return Fail("access token claims have a member of the wrong type");
  return t;
}

Result<void> AccessToken::Valid(int64_t now) const {
  if (!VerifyExpiresAt(now, false)) return Refuse(jwt::Fault::kExpired, "token is expired");
  if (!VerifyIssuedAt(now, false)) return Refuse(jwt::Fault::kUsedBeforeIssued, "token used before issued");
  if (!VerifyNotBefore(now, false)) return Refuse(jwt::Fault::kNotValidYet, "token is not valid yet");
  return Ok();
}

Result<void> AccessToken::Valid() const { return Valid(jwt::UnixNow()); }

bool AccessToken::VerifyAudience(std::string_view cmp, bool required) const {
  return audience.empty() ? !required : ConstantTimeEqual(audience, cmp);
}
bool AccessToken::VerifyIssuer(std::string_view cmp, bool required) const {
  return issuer.empty() ? !required : ConstantTimeEqual(issuer, cmp);
}
bool AccessToken::VerifyExpiresAt(int64_t now, bool required) const {
  return expires_at == 0 ? !required : now <= expires_at;
}
bool AccessToken::VerifyIssuedAt(int64_t now, bool required) const {
  return issued_at == 0 ? !required : now >= issued_at;
}
bool AccessToken::VerifyNotBefore(int64_t now, bool required) const {
  return not_before == 0 ? !required : now >= not_before;
}

}  // namespace orvane::openapi
