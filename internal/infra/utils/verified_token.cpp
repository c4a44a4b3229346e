/*
 * Turns a verified claims object into a VerifiedToken and answers questions about it.
 * VerifiedTokenOfClaims copies the claims of the expected JSON type and skips the others without
 * an error, so a missing claim and a mistyped one mostly look alike. IsBearerKind and
 * IssuedToClient then judge the token from those fields alone, while RefuseBearer and
 * BearerRefusalIn attach a refusal to an error and find it again.
 */
#include "internal/infra/utils/verified_token.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace orvane::utils {
namespace verified_token_detail {

// The type is checked before get, which would throw on a number or null.
std::optional<std::string> TextClaim(const nlohmann::json& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace verified_token_detail

Result<VerifiedToken> VerifiedTokenOfClaims(VerifiedToken::Kind kind, const nlohmann::json& claims) {
  using verified_token_detail::TextClaim;
  // find on a JSON array or scalar just reports nothing found, so without this check such input
  // would give an empty token instead of an error.
  if (!claims.is_object()) return Fail("the token's claims are not a JSON object");
  VerifiedToken out;
  out.kind = kind;
  out.subject = TextClaim(claims, "sub");
  out.username = TextClaim(claims, "preferred_username");
  out.session_state = TextClaim(claims, "session_state");
  out.id = TextClaim(claims, "id");
  out.typ = TextClaim(claims, "typ");
  if (auto it = claims.find("groups"); it != claims.end() && it->is_array()) {
    for (const auto& g : *it) {
      if (g.is_string()) out.groups.push_back(g.get<std::string>());
    }
  }
  if (auto it = claims.find("azp"); it != claims.end()) {
    // Presence is kept apart from the text: {"azp": 5} sets has_azp but leaves azp empty, and
    // IssuedToClient then refuses the token rather than falling back to the audience.
    out.has_azp = true;
    if (it->is_string()) out.azp = it->get<std::string>();
  }
  if (auto it = claims.find("aud"); it != claims.end()) {
    // A JWT may carry "aud" as one string or as an array; both end up in the same list.
    if (it->is_string()) out.audience.push_back(it->get<std::string>());
    if (it->is_array()) {
      for (const auto& a : *it) {
        if (a.is_string()) out.audience.push_back(a.get<std::string>());
      }
    }
  }
  if (auto it = claims.find("exp"); it != claims.end() && it->is_number_integer()) out.expires_at = it->get<int64_t>();
  return out;
}

Error RefuseBearer(std::string why, Error cause) {
  std::string text = why;
  return Error::WithPayload(std::move(text), BearerRefused{std::move(why)}, std::move(cause));
}

const BearerRefused* BearerRefusalIn(const Error& err) { return err.As<BearerRefused>(); }

bool IsBearerKind(const VerifiedToken& token) { return token.typ && (*token.typ == "ID" || *token.typ == "Bearer"); }

Result<void> IssuedToClient(const VerifiedToken& token, std::string_view client_id) {
  // The authorized party is the client the token was issued to; where it is
  // named, it alone decides.
  if (token.has_azp) {
    if (token.azp && *token.azp == client_id) return Ok();
    return Fail("the token was issued to another client");
  }
  // Without one, an ID token is issued to its audience.
  if (token.typ && *token.typ == "ID" &&
      std::find(token.audience.begin(), token.audience.end(), client_id) != token.audience.end()) {
    return Ok();
  }
  return Fail("the token was issued to another client");
}

}  // namespace orvane::utils
