#include "pkg/jwt/jwk.h"

#include <nlohmann/json.hpp>

#include "pkg/jwt/base64url.h"

namespace orvane::jwt {
namespace {

using Json = nlohmann::ordered_json;

Json ToJson(const Jwk& k) {
  Json j = Json::object();
  auto put = [&](const char* name, const std::string& v) {
    if (!v.empty()) j[name] = v;
  };
  put("kty", k.kty);
  put("kid", k.kid);
  put("use", k.use);
  put("alg", k.alg);
  put("n", k.n);
  put("e", k.e);
  return j;
}

Result<Jwk> FromJson(const Json& j) {
  if (!j.is_object()) return Fail("jwk: not a JSON object");
  Jwk k;
  auto get = [&](const char* name, std::string& out) -> bool {
    auto it = j.find(name);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!get("kty", k.kty) || !get("kid", k.kid) || !get("use", k.use) || !get("alg", k.alg) || !get("n", k.n) ||
      !get("e", k.e)) {
    return Fail("jwk: member is not a string");
  }
  return k;
}

}  // namespace

Jwk JwkFromPublicKey(const RsaPublicKey& key, std::string kid, std::string alg, std::string use) {
  return Jwk{"RSA", std::move(kid), std::move(use), std::move(alg), Base64UrlEncode(key.Modulus()),
             Base64UrlEncode(key.Exponent())};
}

Result<RsaPublicKey> PublicKeyFromJwk(const Jwk& jwk) {
  if (jwk.kty != "RSA") return Fail(Error("jwk: key type is not RSA"));
  auto n = Base64UrlDecode(jwk.n);
  if (!n) return Fail("jwk: bad modulus", n.error());
  auto e = Base64UrlDecode(jwk.e);
  if (!e) return Fail("jwk: bad exponent", e.error());
  return RsaPublicKey::FromComponents(*n, *e);
}

std::string EncodeJwk(const Jwk& jwk) { return ToJson(jwk).dump(-1, ' ', false, Json::error_handler_t::replace); }

Result<Jwk> DecodeJwk(std::string_view json) {
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded()) return Fail("jwk: invalid JSON");
  return FromJson(j);
}

std::string EncodeJwkSet(const std::vector<Jwk>& keys) {
  Json arr = Json::array();
  for (const auto& k : keys) arr.push_back(ToJson(k));
  Json set = Json::object();
  set["keys"] = std::move(arr);
  return set.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<std::vector<Jwk>> DecodeJwkSet(std::string_view json) {
  Json j = Json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("jwk set: invalid JSON");
  auto it = j.find("keys");
  if (it == j.end() || !it->is_array()) return Fail("jwk set: no keys array");
  std::vector<Jwk> out;
  for (const auto& k : *it) {
    auto jwk = FromJson(k);
    if (!jwk) return Fail(jwk.error());
    out.push_back(std::move(*jwk));
  }
  return out;
}

}  // namespace orvane::jwt
