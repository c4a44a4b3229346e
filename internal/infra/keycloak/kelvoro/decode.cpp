// Access-token checking against a realm's published key set.
#include <cstring>

#include "internal/infra/keycloak/kelvoro/client.h"
#include "pkg/base/gofmt.h"
#include "pkg/jsondepth/parse.h"
#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwt.h"

namespace orvane::keycloak::kelvoro {

namespace {

// Reads only the text before the first dot and checks no signature, so the result serves to pick a
// key until Verify has passed. With no dot, find returns npos and the whole token is taken as the
// header. Parser exceptions become a Fail here, so callers handle one kind of error.
Result<DecodedAccessTokenHeader> DecodeAccessTokenHeader(std::string_view token) {
  std::string_view head = token.substr(0, token.find('.'));
  auto bytes = jwt::Base64UrlDecode(head);
  if (!bytes) return Fail(bytes.error());
  try {
    Json j = jsondepth::ParseOrThrow(*bytes);
    if (!j.is_object()) return Fail("json: cannot unmarshal a non-object into the token header");
    DecodedAccessTokenHeader h;
    auto str = [&j](const char* k) {
      auto it = j.find(k);
      // A member that is missing or not a string reads as empty instead of failing the decode.
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    h.Alg = str("alg");
    h.Typ = str("typ");
    h.Kid = str("kid");
    return h;
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<jwt::RsaPublicKey> decodePublicKey(const std::string& n, const std::string& e) {
  auto modulus = jwt::Base64UrlDecode(n);
  if (!modulus) return Fail(modulus.error());
  auto exponent = jwt::Base64UrlDecode(e);
  if (!exponent) return Fail(exponent.error());
  std::string eb = *exponent;
  // Leading zeros pad the exponent to eight bytes, then all leading zeros are stripped to get its
  // shortest form. For example, "AQAB" decodes to 01 00 01, is padded to 00 00 00 00 00 01 00 01,
  // and ends as 01 00 01 (65537).
  if (eb.size() < 8) eb.insert(0, 8 - eb.size(), '\0');
  eb.resize(8);
  size_t first = eb.find_first_not_of('\0');
  std::string minimal = first == std::string::npos ? std::string() : eb.substr(first);
  return jwt::RsaPublicKey::FromComponents(*modulus, minimal);
}

namespace {

// Gives the listed faults a fixed wording; other errors keep their own text.
std::string VerifyFaultText(const Error& err) {
  const auto* v = err.As<jwt::ValidationError>();
  if (!v) return err.text();
  switch (v->fault) {
    case jwt::Fault::kBadSignature: return "crypto/rsa: verification error";
    case jwt::Fault::kExpired: return "token is expired";
    case jwt::Fault::kUsedBeforeIssued: return "token used before issued";
    case jwt::Fault::kNotValidYet: return "token is not valid yet";
    default: return err.text();
  }
}

}  // namespace

// The order matters: the header names the key, the key verifies the token, and claims are parsed
// only from a verified payload.
Result<DecodedToken> Kelvoro::DecodeAccessToken(const Context& ctx, const std::string& access_token,
                                                const std::string& realm) {
  std::string token = access_token;
  // Seven is the length of "Bearer " with its space; left in place, the prefix would become part
  // of the header segment.
  if (auto pos = token.find("Bearer "); pos != std::string::npos) token.erase(pos, 7);

  // Failures up to key selection keep their cause attached; those reported through inner below
  // carry text only.
  auto outer = [](const std::string& text, const Error& cause) {
    return Fail(gofmt::Sprintf("could not decode access token: %s", text), cause);
  };
  auto header = DecodeAccessTokenHeader(token);
  if (!header) {
    return outer(gofmt::Sprintf("could not decode access token header: %s", header.error().text()),
                 header.error());
  }
  auto certs = GetCerts(ctx, realm);
  if (!certs) return outer(certs.error().text(), certs.error());
  // Keys is unset when the answer had no "keys" array. An empty array passes this test and fails
  // at the lookup below.
  if (!certs->Keys) return outer("there is no keys to decode the token", Error("there is no keys to decode the token"));
  // Points into certs, which must stay alive and unchanged while key is used. The first matching
  // Kid wins.
  const CertResponseKey* key = nullptr;
  for (const auto& k : *certs->Keys) {
    if (k.Kid && *k.Kid == header->Kid) {
      key = &k;
      break;
    }
  }
  if (!key) return outer("cannot find a key to decode the token", Error("cannot find a key to decode the token"));

  auto inner = [](const std::string& text) { return Fail(gofmt::Sprintf("could not decode accessToken: %s", text)); };
  auto public_key = decodePublicKey(key->N.value_or(""), key->E.value_or(""));
  if (!public_key) return inner(gofmt::Sprintf("could not decode public key: %s", public_key.error().text()));
  // A realm may sign with any of the RSA algorithms; the verification below
  // checks the signature under the digest the header names.
  if (!jwt::RsaAlgorithmDigest(header->Alg)) {
    return inner(gofmt::Sprintf("unexpected signing method: %s", header->Alg));
  }
  jwt::VerifyOptions options;
  options.require_kid = false;
  // The key was already chosen by Kid above, so the callback ignores its argument and hands back
  // that key.
  auto verified = jwt::Verify(token, [&](const jwt::Token&) -> Result<jwt::RsaPublicKey> { return *public_key; },
                              options);
  if (!verified) return inner(VerifyFaultText(verified.error()));
  DecodedToken out;
  out.header = *header;
  try {
    out.claims = jsondepth::ParseOrThrow(verified->payload_json);
  } catch (const std::exception& e) {
    return inner(e.what());
  }
  if (!out.claims.is_object()) return inner("token claims are not a JSON object");
  return out;
}

}  // namespace orvane::keycloak::kelvoro
