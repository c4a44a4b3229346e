// JSON Web Keys (RFC 7517) for RSA public keys, and JWK sets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/jwt/rsa_key.h"

namespace orvane::jwt {

struct Jwk {
  std::string kty;  // "RSA" for every key this library builds
  std::string kid;
  std::string use;  // "sig" when set
  std::string alg;  // "RS256" when set
  std::string n;    // modulus, base64url without padding
  std::string e;    // public exponent, base64url without padding
};

// The public key as a JWK; kid, alg and use are left empty when not given.
Jwk JwkFromPublicKey(const RsaPublicKey& key, std::string kid = {}, std::string alg = {}, std::string use = {});
// The RSA public key of a JWK; a kty other than "RSA" or bad n/e are refused.
Result<RsaPublicKey> PublicKeyFromJwk(const Jwk& jwk);

// JSON forms. Members are written in the order kty, kid, use, alg, n, e, and
// empty ones are left out. Decoding ignores members it does not know.
std::string EncodeJwk(const Jwk& jwk);
Result<Jwk> DecodeJwk(std::string_view json);
std::string EncodeJwkSet(const std::vector<Jwk>& keys);  // {"keys":[...]}
Result<std::vector<Jwk>> DecodeJwkSet(std::string_view json);

}  // namespace orvane::jwt
