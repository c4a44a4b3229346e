#include "pkg/jwt/jwt.h"

#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "pkg/base/gofmt.h"
#include "pkg/jwt/base64url.h"

namespace orvane::jwt {
namespace {

using Json = nlohmann::json;

std::unexpected<Error> Refuse(Fault fault, std::string text) {
  return std::unexpected(Error::WithPayload(std::move(text), ValidationError{fault}));
}
std::unexpected<Error> Refuse(Fault fault, std::string text, Error cause) {
  return std::unexpected(Error::WithPayload(std::move(text), ValidationError{fault}, std::move(cause)));
}

// A NumericDate claim: absent, or a JSON number (fractions truncated).
Result<std::optional<int64_t>> NumericDate(const Json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || it->is_null()) return std::optional<int64_t>();
  if (it->is_number_integer()) return std::optional<int64_t>(it->get<int64_t>());
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return Refuse(Fault::kMalformed, gofmt::Sprintf("token is malformed: claim %s is out of range", name));
    return std::optional<int64_t>(static_cast<int64_t>(d));
  }
  return Refuse(Fault::kMalformed, gofmt::Sprintf("token is malformed: claim %s is not a number", name));
}

}  // namespace

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<Digest> RsaAlgorithmDigest(std::string_view alg) {
  if (alg == "RS256") return Digest::kSha256;
  if (alg == "RS384") return Digest::kSha384;
  if (alg == "RS512") return Digest::kSha512;
  return std::nullopt;
}

Result<std::string> Sign(std::string_view alg, std::string_view claims_json, const RsaPrivateKey& key,
                         std::string_view kid) {
  auto digest = RsaAlgorithmDigest(alg);
  if (!digest) return Fail(gofmt::Sprintf("jwt sign: signing method %q is not supported", std::string(alg)));
  Json claims = Json::parse(claims_json, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return Fail("jwt sign: claims are not a JSON object");
  Json header = Json::object();
  header["alg"] = std::string(alg);
  if (!kid.empty()) header["kid"] = std::string(kid);
  header["typ"] = "JWT";
  std::string input = Base64UrlEncode(header.dump(-1, ' ', false, Json::error_handler_t::replace)) + "." + Base64UrlEncode(claims_json);
  auto sig = key.Sign(*digest, input);
  if (!sig) return Fail(sig.error());
  return input + "." + Base64UrlEncode(*sig);
}

Result<Token> Parse(std::string_view text) {
  size_t first = text.find('.');
  size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos || text.find('.', second + 1) != std::string_view::npos) {
    return Refuse(Fault::kMalformed, "token is malformed: token contains an invalid number of segments");
  }
  Token t;
  t.signing_input = std::string(text.substr(0, second));
  auto header_bytes = Base64UrlDecode(text.substr(0, first));
  if (!header_bytes) return Refuse(Fault::kMalformed, "token is malformed: " + header_bytes.error().text());
  auto payload_bytes = Base64UrlDecode(text.substr(first + 1, second - first - 1));
  if (!payload_bytes) return Refuse(Fault::kMalformed, "token is malformed: " + payload_bytes.error().text());
  auto sig = Base64UrlDecode(text.substr(second + 1));
  if (!sig) return Refuse(Fault::kMalformed, "token is malformed: " + sig.error().text());
  t.signature = std::move(*sig);

  Json header = Json::parse(*header_bytes, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return Refuse(Fault::kMalformed, "token is malformed: header is not a JSON object");
  auto text_member = [&](const char* name, std::string& out) -> bool {
    auto it = header.find(name);
    if (it == header.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text_member("alg", t.header.alg) || !text_member("kid", t.header.kid) || !text_member("typ", t.header.typ)) {
    return Refuse(Fault::kMalformed, "token is malformed: header member is not a string");
  }

  Json claims = Json::parse(*payload_bytes, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return Refuse(Fault::kMalformed, "token is malformed: claims are not a JSON object");
  if (auto it = claims.find("iss"); it != claims.end() && it->is_string()) t.issuer = it->get<std::string>();
  auto exp = NumericDate(claims, "exp");
  if (!exp) return std::unexpected(exp.error());
  auto nbf = NumericDate(claims, "nbf");
  if (!nbf) return std::unexpected(nbf.error());
  auto iat = NumericDate(claims, "iat");
  if (!iat) return std::unexpected(iat.error());
  t.expires_at = *exp;
  t.not_before = *nbf;
  t.issued_at = *iat;
  t.payload_json = std::move(*payload_bytes);
  return t;
}

Result<void> CheckTimes(const Token& t, int64_t now, bool require_expiry) {
  if (!t.expires_at) {
    if (require_expiry) return Refuse(Fault::kExpired, "token has no expiry");
  } else if (now > *t.expires_at) {
    return Refuse(Fault::kExpired, "token is expired");
  }
  if (t.issued_at && now < *t.issued_at) return Refuse(Fault::kUsedBeforeIssued, "token used before issued");
  if (t.not_before && now < *t.not_before) return Refuse(Fault::kNotValidYet, "token is not valid yet");
  return Ok();
}

Result<Token> Verify(std::string_view text, const KeyLookup& lookup, const VerifyOptions& options) {
  auto t = Parse(text);
  if (!t) return t;
  const auto digest = RsaAlgorithmDigest(t->header.alg);
  if (!digest) {
    return Refuse(Fault::kBadAlgorithm, gofmt::Sprintf("token signing method %q is not allowed", t->header.alg));
  }
  if (options.require_kid && t->header.kid.empty()) return Refuse(Fault::kMissingKid, "token header has no kid");
  if (!lookup) return Refuse(Fault::kNoKey, "no key to verify the token");
  auto key = lookup(*t);
  if (!key) return Refuse(Fault::kNoKey, gofmt::Sprintf("no key to verify the token: %s", key.error().text()), key.error());
  if (!key->Verify(*digest, t->signing_input, t->signature)) {
    return Refuse(Fault::kBadSignature, "crypto/rsa: verification error");
  }
  if (auto times = CheckTimes(*t, options.now.value_or(UnixNow()), options.require_expiry); !times) {
    return std::unexpected(times.error());
  }
  return t;
}

}  // namespace orvane::jwt
