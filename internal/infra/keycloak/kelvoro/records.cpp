/*
 * Translates between the identity server's JSON and the typed records, and turns query records
 * into URL parameters. Reading goes through Member and the Opt helpers, which report an absent,
 * null or wrongly typed member as unset instead of throwing. Rep's getters use the same helpers on
 * the object they hold, while the FromJson functions copy named members into plain structs. In the
 * other direction, the Put helpers and FormData leave unset values out, whereas ProviderJSON
 * writes them as null. The functions share no state beyond their arguments.
 */
#include "internal/infra/keycloak/kelvoro/records.h"

namespace orvane::keycloak::kelvoro {

namespace {

// Folds three cases into nullptr: j is not an object, the key is absent, or its value is null. The
// pointer refers into j, so it must not outlive j or be kept across changes to it.
const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> OptStr(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  if (m && m->is_string()) return m->get<std::string>();
  return std::nullopt;
}

std::optional<bool> OptBool(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  if (m && m->is_boolean()) return m->get<bool>();
  return std::nullopt;
}

// Accepts any JSON number, so a fraction is cut toward zero: 3.7 reads as 3. A number in quotes is
// a string and reads as unset.
std::optional<int64_t> OptInt(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  if (m && m->is_number()) return m->get<int64_t>();
  return std::nullopt;
}

// Elements that are not strings are skipped, so ["a", 1, "b"] gives a and b. An empty array gives
// an empty list, which differs from the unset result for a missing member.
std::optional<std::vector<std::string>> OptStrings(const Json& j, std::string_view key) {
  const Json* m = Member(j, key);
  if (!m || !m->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *m) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// Yields an explicit null for an unset value, so the member still appears in the output.
Json Opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Tests whether the value is set, not whether it is nonzero: 0 is sent as "0", and only an unset
// value leaves the parameter out.
void PutInt(QueryParams& q, const char* name, const std::optional<int64_t>& v) {
  if (v) q[name] = std::to_string(*v);
}
// An explicit false is sent as "false", which lets a caller override a server default that leaving
// the parameter out would keep.
void PutBool(QueryParams& q, const char* name, const std::optional<bool>& v) {
  if (v) q[name] = *v ? "true" : "false";
}
void PutStr(QueryParams& q, const char* name, const std::optional<std::string>& v) {
  if (v) q[name] = *v;
}

}  // namespace

std::optional<std::string> Rep::Str(std::string_view key) const { return OptStr(j_, key); }
std::optional<bool> Rep::Bool(std::string_view key) const { return OptBool(j_, key); }
std::optional<int64_t> Rep::Int(std::string_view key) const { return OptInt(j_, key); }
std::optional<std::vector<std::string>> Rep::Strings(std::string_view key) const { return OptStrings(j_, key); }

// An entry whose value is not a string is dropped together with its key: {"a": "1", "b": 2} gives
// only a.
std::optional<StringMap> Rep::Map(std::string_view key) const {
  const Json* m = Member(j_, key);
  if (!m || !m->is_object()) return std::nullopt;
  StringMap out;
  for (auto it = m->begin(); it != m->end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
  }
  return out;
}

std::optional<MultiValuedMap> Rep::MultiMap(std::string_view key) const {
  const Json* m = Member(j_, key);
  if (!m || !m->is_object()) return std::nullopt;
  MultiValuedMap out;
  for (auto it = m->begin(); it != m->end(); ++it) {
    // Creating the entry before looking at the value keeps the key even when the value is not an
    // array; it then maps to an empty list. Map above drops such keys instead.
    auto& values = out[it.key()];
    if (it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_string()) values.push_back(v.get<std::string>());
      }
    }
  }
  return out;
}

ProviderJSON ProviderJSON::FromJson(const Json& j) {
  ProviderJSON p;
  p.Issuer = OptStr(j, "issuer");
  p.AuthorizationEndpoint = OptStr(j, "authorization_endpoint");
  p.TokenEndpoint = OptStr(j, "token_endpoint");
  p.JwksUri = OptStr(j, "jwks_uri");
  p.UserinfoEndpoint = OptStr(j, "userinfo_endpoint");
  p.IntrospectionEndpoint = OptStr(j, "introspection_endpoint");
  p.IdTokenSigningAlgValuesSupported = OptStrings(j, "id_token_signing_alg_values_supported");
  p.EndSessionEndpoint = OptStr(j, "end_session_endpoint");
  return p;
}

Json ProviderJSON::ToJson() const {
  Json j = Json::object();
  j["issuer"] = Opt(Issuer);
  j["authorization_endpoint"] = Opt(AuthorizationEndpoint);
  j["token_endpoint"] = Opt(TokenEndpoint);
  j["jwks_uri"] = Opt(JwksUri);
  j["userinfo_endpoint"] = Opt(UserinfoEndpoint);
  j["introspection_endpoint"] = Opt(IntrospectionEndpoint);
  j["id_token_signing_alg_values_supported"] =
      IdTokenSigningAlgValuesSupported ? Json(*IdTokenSigningAlgValuesSupported) : Json(nullptr);
  j["end_session_endpoint"] = Opt(EndSessionEndpoint);
  return j;
}

// Missing members become empty strings or 0, so a caller cannot tell an absent expires_in from one
// that is 0.
JWT JWT::FromJson(const Json& j) {
  JWT t;
  t.AccessToken = OptStr(j, "access_token").value_or("");
  t.IDToken = OptStr(j, "id_token").value_or("");
  t.ExpiresIn = OptInt(j, "expires_in").value_or(0);
  t.RefreshExpiresIn = OptInt(j, "refresh_expires_in").value_or(0);
  t.RefreshToken = OptStr(j, "refresh_token").value_or("");
  t.TokenType = OptStr(j, "token_type").value_or("");
  t.NotBeforePolicy = OptInt(j, "not-before-policy").value_or(0);
  t.SessionState = OptStr(j, "session_state").value_or("");
  t.Scope = OptStr(j, "scope").value_or("");
  return t;
}

// Builds the form in two steps: first settle scope and response_type from their list and single
// forms, then copy what is set. ClientSecret is deliberately not copied, so the sender has to
// supply it separately.
std::map<std::string, std::string> TokenOptions::FormData() const {
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    // The separator goes before every element but the first: {"openid", "email"} becomes "openid
    // email".
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
    return out;
  };
  std::optional<std::string> scope = Scope;
  // A non-empty list replaces the single value; the two are not merged.
  if (!Scopes.empty()) scope = join(Scopes);
  std::optional<std::string> response_type = ResponseType;
  if (!ResponseTypes.empty()) response_type = join(ResponseTypes);
  // Unset and empty both fall back to "token", so response_type is present in every form.
  if (!response_type || response_type->empty()) response_type = "token";

  std::map<std::string, std::string> f;
  auto put = [&f](const char* name, const std::optional<std::string>& v) {
    // A value that is set but empty is still sent as an empty field.
    if (v) f[name] = *v;
  };
  put("client_id", ClientID);
  put("grant_type", GrantType);
  put("refresh_token", RefreshToken);
  put("scope", scope);
  put("response_type", response_type);
  put("permission", Permission);
  put("username", Username);
  put("password", Password);
  put("totp", Totp);
  put("code", Code);
  put("redirect_uri", RedirectURI);
  put("client_assertion_type", ClientAssertionType);
  put("client_assertion", ClientAssertion);
  put("subject_token", SubjectToken);
  put("requested_subject", RequestedSubject);
  put("audience", Audience);
  put("requested_token_type", RequestedTokenType);
  return f;
}

UserInfo UserInfo::FromJson(const Json& j) {
  UserInfo u;
  u.Sub = OptStr(j, "sub");
  u.Name = OptStr(j, "name");
  u.GivenName = OptStr(j, "given_name");
  u.FamilyName = OptStr(j, "family_name");
  u.MiddleName = OptStr(j, "middle_name");
  u.Nickname = OptStr(j, "nickname");
  u.PreferredUsername = OptStr(j, "preferred_username");
  u.Profile = OptStr(j, "profile");
  u.Picture = OptStr(j, "picture");
  u.Website = OptStr(j, "website");
  u.Email = OptStr(j, "email");
  u.EmailVerified = OptBool(j, "email_verified");
  u.Gender = OptStr(j, "gender");
  u.ZoneInfo = OptStr(j, "zoneinfo");
  u.Locale = OptStr(j, "locale");
  u.PhoneNumber = OptStr(j, "phone_number");
  u.PhoneNumberVerified = OptBool(j, "phone_number_verified");
  // Address stays unset unless the member is an object. An empty object gives a set Address whose
  // fields are all unset.
  if (const Json* a = Member(j, "address"); a && a->is_object()) {
    UserInfoAddress addr;
    addr.Formatted = OptStr(*a, "formatted");
    addr.StreetAddress = OptStr(*a, "street_address");
    addr.Locality = OptStr(*a, "locality");
    addr.Region = OptStr(*a, "region");
    addr.PostalCode = OptStr(*a, "postal_code");
    addr.Country = OptStr(*a, "country");
    u.Address = addr;
  }
  u.UpdatedAt = OptInt(j, "updated_at");
  u.Language = OptStr(j, "language").value_or("");
  return u;
}

// Keeps "no key list" apart from "empty key list": Keys stays unset without a "keys" array, and
// DecodeAccessToken reports the two cases differently.
CertResponse CertResponse::FromJson(const Json& j) {
  CertResponse c;
  const Json* keys = Member(j, "keys");
  if (!keys || !keys->is_array()) return c;
  c.Keys.emplace();
  // Each array element yields one entry. An element that is not an object gives an entry with
  // every field unset, which a lookup by Kid passes over.
  for (const auto& k : *keys) {
    CertResponseKey key;
    key.Kid = OptStr(k, "kid");
    key.Kty = OptStr(k, "kty");
    key.Alg = OptStr(k, "alg");
    key.Use = OptStr(k, "use");
    key.N = OptStr(k, "n");
    key.E = OptStr(k, "e");
    key.KeyOps = OptStrings(k, "key_ops");
    key.X5u = OptStr(k, "x5u");
    key.X5c = OptStrings(k, "x5c");
    key.X5t = OptStr(k, "x5t");
    key.X5tS256 = OptStr(k, "x5t#S256");
    c.Keys->push_back(std::move(key));
  }
  return c;
}

QueryParams GetQueryParams(const GetGroupsParams& p) {
  // "full" and "briefRepresentation" travel together as each other's negation.
  std::optional<bool> full = p.Full, brief = p.BriefRepresentation;
  // BriefRepresentation wins when both are set: Full true with BriefRepresentation true is sent as
  // full=false and briefRepresentation=true. With neither set, neither parameter is sent.
  if (brief) {
    full = !*brief;
  } else if (full) {
    brief = !*full;
  }
  QueryParams q;
  PutInt(q, "first", p.First);
  PutInt(q, "max", p.Max);
  PutStr(q, "search", p.Search);
  PutBool(q, "full", full);
  PutBool(q, "briefRepresentation", brief);
  return q;
}

QueryParams GetQueryParams(const GetRoleParams& p) {
  QueryParams q;
  PutInt(q, "first", p.First);
  PutInt(q, "max", p.Max);
  PutStr(q, "search", p.Search);
  PutBool(q, "briefRepresentation", p.BriefRepresentation);
  return q;
}

QueryParams GetQueryParams(const GetClientsParams& p) {
  QueryParams q;
  PutStr(q, "clientId", p.ClientID);
  PutBool(q, "viewableOnly", p.ViewableOnly);
  PutInt(q, "first", p.First);
  PutInt(q, "max", p.Max);
  // Here "search" is a flag, unlike the group, role and user queries, where it carries the text to
  // look for.
  PutBool(q, "search", p.Search);
  PutStr(q, "q", p.Q);
  return q;
}

QueryParams GetQueryParams(const GetUsersParams& p) {
  QueryParams q;
  PutBool(q, "briefRepresentation", p.BriefRepresentation);
  PutStr(q, "email", p.Email);
  PutBool(q, "enabled", p.Enabled);
  PutBool(q, "exact", p.Exact);
  PutInt(q, "first", p.First);
  PutStr(q, "firstName", p.FirstName);
  PutStr(q, "idpAlias", p.IdpAlias);
  PutStr(q, "idpUserId", p.IdpUserID);
  PutStr(q, "lastName", p.LastName);
  PutInt(q, "max", p.Max);
  PutStr(q, "q", p.Q);
  PutStr(q, "search", p.Search);
  PutStr(q, "username", p.Username);
  return q;
}

QueryParams GetQueryParams(const GetUsersByRoleParams& p) {
  QueryParams q;
  PutInt(q, "first", p.First);
  PutInt(q, "max", p.Max);
  return q;
}

QueryParams GetQueryParams(const GetGroupsByRoleParams& p) {
  QueryParams q;
  PutBool(q, "briefRepresentation", p.BriefRepresentation);
  PutInt(q, "first", p.First);
  PutInt(q, "max", p.Max);
  return q;
}

std::string HTTPErrorResponse::String() const {
  std::string out;
  // The order of this list is the order in the message. Error "invalid_grant" with an empty
  // Message and Description "Bad code" gives "invalid_grant: Bad code".
  for (const std::string* s : {&Error, &Message, &Description}) {
    if (s->empty()) continue;
    // Testing the output rather than the position avoids a leading separator when the first
    // members are empty.
    if (!out.empty()) out += ": ";
    out += *s;
  }
  return out;
}

}  // namespace orvane::keycloak::kelvoro
