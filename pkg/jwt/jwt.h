// Compact JSON Web Tokens signed with RSA (RS256, RS384, RS512; RFC 7515,
// RFC 7518, RFC 7519).
//
//   auto token = jwt::SignRS256(R"({"sub":"u1","exp":1700000000})", key, "kid-1");
//   auto checked = jwt::Verify(*token, [&](const jwt::Token& t) { return LookupKey(t.header.kid); });
//
// Only the three RSASSA-PKCS1-v1_5 algorithms are accepted: "none", the HS
// family and every other algorithm are refused before any key is looked up. Claims are passed and returned as JSON
// text, so the caller keeps control of member order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/jwt/rsa_key.h"

namespace orvane::jwt {

struct Header {
  std::string alg;
  std::string kid;
  std::string typ;
};

// A decoded token. Nothing in it is trusted unless it came from Verify.
struct Token {
  Header header;
  std::string payload_json;  // the decoded claims object, as sent
  std::string signing_input;  // "<header>.<payload>" as sent
  std::string signature;      // raw signature bytes
  // Registered claims read from the payload (absent when not sent).
  std::string issuer;
  std::optional<int64_t> expires_at;
  std::optional<int64_t> not_before;
  std::optional<int64_t> issued_at;
};

// Why a token was refused; carried as the payload of the returned Error.
enum class Fault {
  kMalformed,
  kBadAlgorithm,
  kMissingKid,
  kNoKey,
  kBadSignature,
  kExpired,
  kUsedBeforeIssued,
  kNotValidYet,
};
struct ValidationError {
  Fault fault;
};

// The digest of an accepted "alg" value (exactly "RS256", "RS384" or
// "RS512"); none for any other.
std::optional<Digest> RsaAlgorithmDigest(std::string_view alg);

// Signs `claims_json` (a JSON object, kept byte for byte) with the header
// {"alg":alg,"kid":kid,"typ":"JWT"}; an empty kid is left out. `alg` is one of
// the accepted algorithms.
Result<std::string> Sign(std::string_view alg, std::string_view claims_json, const RsaPrivateKey& key,
                         std::string_view kid);
inline Result<std::string> SignRS256(std::string_view claims_json, const RsaPrivateKey& key, std::string_view kid) {
  return Sign("RS256", claims_json, key, kid);
}

// Splits and decodes a token without checking its signature or times.
Result<Token> Parse(std::string_view token);

// Finds the key that should have signed `unverified` (by its kid, issuer...).
using KeyLookup = std::function<Result<RsaPublicKey>(const Token& unverified)>;

struct VerifyOptions {
  // Unix seconds used for the time checks; the system clock when unset.
  std::optional<int64_t> now;
  bool require_kid = true;
  // Refuse tokens without "exp".
  bool require_expiry = false;
};

// Parse, then refuse any alg but RS256, RS384 and RS512 (and, by default, a
// missing kid), check the signature with the looked-up key under the digest
// the header names and the time claims: "exp" not
// passed (now <= exp), "iat" not in the future, "nbf" reached.
Result<Token> Verify(std::string_view token, const KeyLookup& lookup, const VerifyOptions& options = {});

// The time checks alone, against `now` in Unix seconds.
Result<void> CheckTimes(const Token& token, int64_t now, bool require_expiry = false);

// The current time in Unix seconds.
int64_t UnixNow();

}  // namespace orvane::jwt
