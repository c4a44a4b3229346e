// The OIDC endpoints: discovery, token (password, authorization_code,
// refresh_token and client_credentials grants; client secret by form or HTTP Basic), userinfo, the
// key set, logout, and a minimal authorization endpoint that logs a user in
// from its query and redirects with a code (for end-to-end login tests).
#include <algorithm>

#include "pkg/base/gofmt.h"
#include "pkg/http/client.h"
#include "pkg/jwt/jwk.h"
#include "pkg/jwt/jwt.h"
#include "standins/identity-server/basic_auth.h"
#include "standins/identity-server/call.h"

namespace orvane::standins::identity {

namespace {

http::Response OAuthError(int status, const char* error, const char* description) {
  // `error` is a fixed code for the client program to branch on, and `error_description` is text
  // for people.
  return reply::JSON(status, Json{{"error", error}, {"error_description", description}});
}

bool RedirectAllowed(const Json& client, const std::string& uri) {
  for (const auto& allowed : client.value("redirectUris", Json::array())) {
    std::string a = allowed.is_string() ? allowed.get<std::string>() : "";
    if (a == "*" || a == uri) return true;
    if (!a.empty() && a.back() == '*' && uri.rfind(a.substr(0, a.size() - 1), 0) == 0) return true;
  }
  return false;
}

// Brute-force detection as the realm's settings ask for it (the identity
// server's own rule): `failureFactor` failed passwords within
// `maxDeltaTimeSeconds` of each other lock the account for
// `waitIncrementSeconds` times the number of lock-outs so far, at most
// `maxFailureWaitSeconds`; while locked, even the right password is refused
// with the usual answer. A good sign-in clears the count.
struct LoginFailures {
  // A reference into the model, so what Failed() records stays in the realm after this object is
  // gone. The object is built for one sign-in, with `now` fixed for its length.
  Json& realm;
  std::string user_id;
  int64_t now;

  bool Protected() const { return realm["rep"].value("bruteForceProtected", false); }
  // The realm's failure records, an object from the first look on.
  Json& All() {
    // Indexing creates a missing member as null, and the check below turns it into an object.
    // Without that, the erase in Succeeded() would throw for a realm with no failures yet.
    Json& all = realm["loginFailures"];
    if (!all.is_object()) all = Json::object();
    return all;
  }
  Json& Record() {
    Json& r = All()[user_id];
    if (!r.is_object()) r = Json::object();
    return r;
  }
  bool Locked() {
    // Asks contains() first, so that looking at a user without failures does not leave an empty
    // record behind.
    if (!Protected() || !All().contains(user_id)) return false;
    // The lock ends at the second stored: with lockedUntil 1000, a sign-in at 999 is refused and
    // one at 1000 goes on.
    return Record().value("lockedUntil", int64_t{0}) > now;
  }
  void Failed() {
    if (!Protected()) return;
    const Json& rep = realm["rep"];
    const int64_t factor = rep.value("failureFactor", int64_t{30});
    const int64_t window = rep.value("maxDeltaTimeSeconds", int64_t{43200});
    Json& r = Record();
    int64_t count = r.value("count", int64_t{0});
    // The window runs from the latest failure, not the first, so a slow series keeps counting
    // while the gaps stay within it. A first failure has no `last`, falls back to `now` and gives
    // a gap of 0.
    if (now - r.value("last", now) > window) count = 0;
    ++count;
    r["count"] = count;
    r["last"] = now;
    // A lock-out does not reset the count, so each further multiple of the factor locks again, for
    // longer. With the defaults, failure 30 gives 60 seconds, failure 60 gives 120, and from
    // failure 450 on the limit of 900 holds. A factor of 0 turns locking off and must not reach
    // the modulo.
    if (factor > 0 && count % factor == 0) {
      const int64_t wait = std::min(rep.value("waitIncrementSeconds", int64_t{60}) * (count / factor),
                                    rep.value("maxFailureWaitSeconds", int64_t{900}));
      r["lockedUntil"] = now + wait;
    }
  }
  // Removes the whole record, an old `lockedUntil` included, so the next failure counts as the
  // first.
  void Succeeded() { All().erase(user_id); }
};

// The one-time password of the browser flow, as the realm's "Browser -
// Conditional OTP" step asks for it: REQUIRED for every user, CONDITIONAL
// for users with an OTP credential, DISABLED (or no such step) for none.
// This stand-in has no authenticator: a user's one-time password is the
// "value" its OTP credential was created with, sent as "totp".
struct BrowserOtp {
  const Json& realm;
  std::string user_id;

  const Json* Credential() const {
    // The realm is const here, and indexing a missing key of a const object is not allowed by the
    // JSON library, so both levels are tested first.
    if (!realm.contains("credentials") || !realm["credentials"].contains(user_id)) return nullptr;
    for (const auto& cred : realm["credentials"][user_id]) {
      // The first credential of type "otp" decides. The pointer leads into the realm and is good
      // while the user's credentials stay unchanged.
      if (StringMember(cred, "type") == "otp") return &cred;
    }
    return nullptr;
  }
  bool Required() const {
    std::string requirement = "DISABLED";
    if (realm.contains("executions") && realm["executions"].contains("browser")) {
      for (const auto& e : realm["executions"]["browser"]) {
        // The loop runs to the end, so if several steps carry this name, the last one counts.
        if (StringMember(e, "displayName") == "Browser - Conditional OTP") requirement = StringMember(e, "requirement");
      }
    }
    // REQUIRED asks for a code even from a user without an OTP credential. Accepts() then turns
    // down whatever is sent, so the password alone does not get such a user through.
    if (requirement == "REQUIRED") return true;
    return requirement == "CONDITIONAL" && Credential() != nullptr;
  }
  // Whether `code` is the user's one-time password (none configured: never).
  bool Accepts(const std::string& code) const {
    const Json* cred = Credential();
    const std::string expected = cred ? StringMember(*cred, "value") : "";
    // Without the emptiness test, a user with no stored value would pass by sending no code at
    // all.
    return !expected.empty() && code == expected;
  }
};

}  // namespace

// Builds the tokens of one sign-in from a shared set of claims and signs them with the realm's
// key. The caller opens or finds the session beforehand. An empty `session_id` stands for a
// service account, and the answer then has neither a refresh token nor an ID token.
Json IdentityServer::IssueTokens(Call& c, Json& realm, const Json& user, const Json& client,
                                 const std::string& session_id, const std::string& scope, const std::string& nonce) {
  const Json& rep = realm["rep"];
  const std::string name = rep.value("realm", "");
  const jwt::RsaPrivateKey& key = keys_[name];
  const std::string kid = realm.value("kid", "");
  int64_t now = Now();
  int64_t access_life = rep.value("accessTokenLifespan", int64_t{300});
  int64_t refresh_life = rep.value("ssoSessionIdleTimeout", int64_t{1800});
  std::string issuer = c.base_url + "/auth/realms/" + http::PathEscape(name);
  // With no scope asked for, the default is granted. A scope without openid gets it put in front:
  // "profile" becomes "openid profile".
  std::string granted = scope.empty() ? "openid profile email" : scope;
  if (granted.find("openid") == std::string::npos) granted = "openid " + granted;

  Json base{{"iat", now}, {"iss", issuer}, {"sub", StringMember(user, "id")}, {"azp", StringMember(client, "clientId")}};
  if (!session_id.empty()) {
    base["session_state"] = session_id;
    base["sid"] = session_id;
  }
  Json access = base;
  access["exp"] = now + access_life;
  access["jti"] = NewID();
  access["typ"] = "Bearer";
  access["aud"] = "account";
  access["scope"] = granted;
  access["preferred_username"] = StringMember(user, "username");
  if (!StringMember(user, "email").empty()) access["email"] = StringMember(user, "email");
  // Copied at this point so that the ID token takes over the user's claims and the expiry. The
  // audience differs: the client for the ID token, "account" for the access token.
  Json id = access;
  id["typ"] = "ID";
  id["aud"] = StringMember(client, "clientId");
  id["jti"] = NewID();
  id.erase("scope");
  if (!nonce.empty()) id["nonce"] = nonce;

  // The "groups" claim comes from a group-membership mapper on the client.
  for (const auto& m : client.value("protocolMappers", Json::array())) {
    if (StringMember(m, "protocolMapper") != "oidc-group-membership-mapper") continue;
    const Json& cfg = m.value("config", Json::object());
    // The settings are text, so flags are compared with "true". Where they are left out, the claim
    // is named "groups", full paths are off and both tokens get it.
    std::string claim = cfg.value("claim.name", "groups");
    Json names = GroupNames(realm, StringMember(user, "id"), cfg.value("full.path", "false") == "true");
    if (cfg.value("access.token.claim", "true") == "true") access[claim] = names;
    if (cfg.value("id.token.claim", "true") == "true") id[claim] = names;
  }
  // Starts from `base` and not from `access`, so it carries no user name, e-mail address or
  // groups.
  Json refresh = base;
  refresh["exp"] = now + refresh_life;
  // For the kind set below, the scope is padded with spaces so that offline_access matches as a
  // whole word at either end of the list: "openid offline_access" counts, "offline_access_x" does
  // not.
  refresh["jti"] = NewID();
  // Asked for offline access, the refresh token outlives the session and
  // says so in its kind.
  refresh["typ"] = (" " + granted + " ").find(" offline_access ") != std::string::npos ? "Offline" : "Refresh";
  refresh["scope"] = granted;

  auto sign = [&](const Json& claims) {
    auto t = jwt::SignRS256(claims.dump(), key, kid);
    return t ? *t : std::string();
  };
  if (session_id.empty()) {
    // A service account's token: no user session, so nothing to refresh.
    return Json{{"access_token", sign(access)},
                {"expires_in", access_life},
                {"refresh_expires_in", 0},
                {"token_type", "Bearer"},
                {"not-before-policy", 0},
                {"scope", granted}};
  }
  // expires_in and refresh_expires_in are lengths in seconds, while `exp` inside the tokens is a
  // point in time.
  return Json{{"access_token", sign(access)},
                {"expires_in", access_life},
                {"refresh_expires_in", refresh_life},
                {"refresh_token", sign(refresh)},
                {"token_type", "Bearer"},
                {"id_token", sign(id)},
                {"not-before-policy", 0},
                {"session_state", session_id},
                {"scope", granted}};
}

std::string IdentityServer::OpenSession(Call& c, Json& realm, const Json& user, const Json& client) {
  // The same id goes into the tokens as session_state, by which refresh, UserInfo and Logout find
  // the session again.
  std::string sid = NewID();
  realm["sessions"][sid] = Json{{"id", sid},
                                {"username", StringMember(user, "username")},
                                {"userId", StringMember(user, "id")},
                                {"ipAddress", c.req.remote_address.substr(0, c.req.remote_address.rfind(':'))},
                                {"start", NowMillis()},
                                {"lastAccess", NowMillis()},
                                {"rememberMe", false},
                                {"clients", Json{{StringMember(client, "id"), StringMember(client, "clientId")}}}};
  return sid;
}

// Authenticates the client first and then branches on grant_type. The password grant opens a
// session, the code and refresh grants go on with an existing one, and client_credentials does
// without.
http::Response IdentityServer::Token(Call& c, Json& realm) {
  std::string client_id = c.form.count("client_id") ? c.form["client_id"] : "";
  std::string secret = c.form.count("client_secret") ? c.form["client_secret"] : "";
  std::string auth = c.req.headers.First("authorization");
  if (IsBasic(auth)) {
    auto basic = ParseBasicClient(auth);
    // A Basic header takes precedence over the form. One that cannot be read is refused right
    // away, and the form's client_id and secret are not tried in its place.
    if (!basic) return OAuthError(401, "invalid_client", "Invalid client credentials");
    client_id = std::move(basic->user);
    secret = std::move(basic->password);
  }
  Json* client = nullptr;
  // Clients are stored under their internal id, so finding one by its clientId takes a scan.
  for (auto& [id, cl] : realm["clients"].items()) {
    if (StringMember(cl, "clientId") == client_id) client = &cl;
  }
  if (!client) return OAuthError(401, "invalid_client", "Invalid client or Invalid client credentials");
  if (!client->value("publicClient", false) && StringMember(*client, "secret") != secret) {
    return OAuthError(401, "unauthorized_client", "Invalid client or Invalid client credentials");
  }
  std::string client_uuid = StringMember(*client, "id");
  std::string grant = c.form.count("grant_type") ? c.form["grant_type"] : "";
  std::string scope = c.form.count("scope") ? c.form["scope"] : "";
  Json& sessions = realm["sessions"];
  auto open_session = [&](const Json& user) { return OpenSession(c, realm, user, *client); };

  if (grant == "password") {
    // Lower-cased as in Register, so that "Admin" and "admin" find the same user.
    std::string username = Lower(c.form["username"]);
    const Json* user = nullptr;
    if (auto id = Users(realm).ByUsername(realm["users"], username)) user = &realm["users"][*id];
    if (user && user->value("enabled", false)) {
      // A user from an LDAP directory signs in with the directory's password.
      auto issue = [this, &c, client_uuid, scope](Json& r, const Json& u) -> http::Response {
        // Works on the realm and user passed in and looks the client up again by its id, instead
        // of holding on to the pointer found above. A client that is gone by then gives an error.
        if (!r["clients"].contains(client_uuid)) return OAuthError(401, "invalid_client", "Invalid client credentials");
        const Json& cl = r["clients"][client_uuid];
        return reply::JSON(200, IssueTokens(c, r, u, cl, OpenSession(c, r, u, cl), scope));
      };
      auto refused = [] { return OAuthError(401, "invalid_grant", "Invalid user credentials"); };
      // A response from here is final, be it tokens or a refusal. An empty result means that the
      // password is checked against the realm's own record below.
      if (auto federated = LdapPasswordCheck(c, realm, *user, c.form["password"], issue, refused)) return *federated;
    }
    if (!user || !user->value("enabled", false)) return OAuthError(401, "invalid_grant", "Invalid user credentials");
    LoginFailures failures{realm, StringMember(*user, "id"), Now()};
    // Asked before the password is looked at, so attempts made during a lock do not add to the
    // count or prolong it. The answer equals that for a wrong password, so it does not reveal the
    // lock.
    if (failures.Locked()) return OAuthError(401, "invalid_grant", "Invalid user credentials");
    if (!PasswordMatches(realm, StringMember(*user, "id"), c.form["password"])) {
      failures.Failed();
      return OAuthError(401, "invalid_grant", "Invalid user credentials");
    }
    failures.Succeeded();
    return reply::JSON(200, IssueTokens(c, realm, *user, *client, open_session(*user), scope));
  }
  if (grant == "authorization_code") {
    std::string code = c.form["code"];
    Json& codes = realm["codes"];
    if (!codes.contains(code)) return OAuthError(400, "invalid_grant", "Code not valid");
    // A copy, since the record is erased next. A code is good for one attempt: it is gone even
    // when a check below fails.
    Json grant_rec = codes[code];
    codes.erase(code);
    // A code issued for a redirect address is good only with that same
    // address (RFC 6749, 4.1.3), an absent one included.
    const std::string sent_redirect = c.form.count("redirect_uri") ? c.form["redirect_uri"] : "";
    // Authorize sets `exp` 60 seconds ahead, and the comparison lets that last second in: issued
    // at 1000, a code works at 1060 and is refused at 1061.
    if (StringMember(grant_rec, "client") != client_id || grant_rec.value("exp", int64_t{0}) < Now() ||
        sent_redirect != StringMember(grant_rec, "redirectUri")) {
      return OAuthError(400, "invalid_grant", "Code not valid");
    }
    std::string uid = StringMember(grant_rec, "userId"), sid = StringMember(grant_rec, "session");
    // The user may have been removed, or the session ended by a logout, since the code was issued.
    if (!realm["users"].contains(uid) || !sessions.contains(sid)) {
      return OAuthError(400, "invalid_grant", "Session not active");
    }
    // Scope and nonce come from the record Authorize made, not from this request. The nonce ends
    // up in the ID token, where the client can compare it with the one it sent.
    return reply::JSON(200, IssueTokens(c, realm, realm["users"][uid], *client, sid, StringMember(grant_rec, "scope"),
                                        StringMember(grant_rec, "nonce")));
  }
  if (grant == "refresh_token") {
    auto claims = VerifyToken(realm, c.form["refresh_token"], "Refresh");
    if (!claims) return OAuthError(400, "invalid_grant", "Invalid refresh token");
    // The token must have been issued to the client that authenticated; otherwise one client could
    // use the refresh token of another.
    if (StringMember(*claims, "azp") != client_id) {
      return OAuthError(400, "invalid_grant", "Invalid refresh token. Token client and authorized client don't match");
    }
    std::string sid = StringMember(*claims, "session_state"), uid = StringMember(*claims, "sub");
    // A token that verifies is not enough. Logout erases the session, and the refresh tokens bound
    // to it stop working at this check.
    if (!sessions.contains(sid) || !realm["users"].contains(uid)) {
      return OAuthError(400, "invalid_grant", "Session not active");
    }
    sessions[sid]["lastAccess"] = NowMillis();
    sessions[sid]["clients"][client_uuid] = client_id;
    return reply::JSON(200, IssueTokens(c, realm, realm["users"][uid], *client, sid, StringMember(*claims, "scope")));
  }
  if (grant == "client_credentials") {
    // Public clients come this far without showing a secret, so they have to be turned away
    // explicitly.
    if (client->value("publicClient", false)) {
      return OAuthError(401, "unauthorized_client", "Public client not allowed to retrieve service account");
    }
    if (!client->value("serviceAccountsEnabled", false)) {
      return OAuthError(401, "unauthorized_client", "Client not enabled to retrieve service account");
    }
    const Json& user = ServiceAccountUser(realm, *client);
    if (!user.value("enabled", false)) return OAuthError(400, "invalid_request", "User associated with client disabled");
    // The empty session id makes IssueTokens leave out the refresh and ID tokens.
    return reply::JSON(200, IssueTokens(c, realm, user, *client, "", scope));
  }
  return OAuthError(400, "unsupported_grant_type", "Unsupported grant_type");
}

const Json& IdentityServer::ServiceAccountUser(Json& realm, const Json& client) {
  std::string client_uuid = StringMember(client, "id");
  UserIndex& index = Users(realm);
  // Found by the client's internal id and not by the user name, so later grants of the same client
  // get the same subject. The user is created on the first grant.
  if (auto found = index.ByServiceLink(realm["users"], client_uuid)) return realm["users"][*found];
  std::string id = NewID();
  realm["users"][id] = Json{{"id", id},
                            {"username", "service-account-" + Lower(StringMember(client, "clientId"))},
                            {"enabled", true},
                            {"serviceAccountClientLink", client_uuid},
                            {"createdTimestamp", NowMillis()},
                            {"attributes", Json::object()}};
  // The index is told about the new record so that the lookup above can find it next time.
  index.Added(realm["users"][id]);
  return realm["users"][id];
}

http::Response IdentityServer::UserInfo(Call& c, Json& realm) {
  std::string auth = c.req.headers.First("authorization");
  std::optional<Json> claims;
  // An access token is tried first and an ID token after it. substr(7) drops "Bearer " with its
  // space.
  if (auth.rfind("Bearer ", 0) == 0) claims = VerifyToken(realm, auth.substr(7), "Bearer");
  if (!claims) claims = auth.rfind("Bearer ", 0) == 0 ? VerifyToken(realm, auth.substr(7), "ID") : std::nullopt;
  // The session must still exist, so a logout makes a token useless here before it expires.
  if (!claims || !realm["sessions"].contains(StringMember(*claims, "session_state"))) {
    return OAuthError(401, "invalid_token", "Token verification failed");
  }
  std::string uid = StringMember(*claims, "sub");
  if (!realm["users"].contains(uid)) return OAuthError(401, "invalid_token", "User not found");
  const Json& u = realm["users"][uid];
  Json info{{"sub", uid}, {"preferred_username", StringMember(u, "username")}, {"email_verified", u.value("emailVerified", false)}};
  if (!StringMember(u, "email").empty()) info["email"] = StringMember(u, "email");
  std::string first = StringMember(u, "firstName"), last = StringMember(u, "lastName");
  if (!first.empty()) info["given_name"] = first;
  if (!last.empty()) info["family_name"] = last;
  // The space goes in when both names are present; one name alone stands without it.
  if (!first.empty() || !last.empty()) info["name"] = first + (first.empty() || last.empty() ? "" : " ") + last;
  const Json& attrs = u.value("attributes", Json::object());
  // Attributes hold lists of values. The claim takes the first, and an empty list gives no claim.
  if (attrs.contains("locale") && attrs["locale"].is_array() && !attrs["locale"].empty()) {
    info["locale"] = attrs["locale"][0];
  }
  return reply::JSON(200, info);
}

http::Response IdentityServer::Certs(Call& c, Json& realm) {
  const auto& key = keys_[realm["rep"].value("realm", "")];
  // The kid is the one IssueTokens puts into the token headers, which is how a verifier matches a
  // token to this key.
  jwt::Jwk jwk = jwt::JwkFromPublicKey(key.PublicKey(), realm.value("kid", ""), "RS256", "sig");
  return reply::JSON(200, Json::parse(jwt::EncodeJwkSet({jwk})));
}

http::Response IdentityServer::Logout(Call& c, Json& realm) {
  if (c.method == "GET") {
    // Browser logout: id_token_hint names the session; then back to the caller.
    if (auto hint = c.Query("id_token_hint")) {
      // A hint that does not verify ends no session and is no error either: the answer is the
      // same.
      if (auto claims = VerifyToken(realm, *hint, "ID")) realm["sessions"].erase(StringMember(*claims, "session_state"));
    }
    if (auto back = c.Query("post_logout_redirect_uri")) {
      http::Response r;
      r.status = 302;
      r.headers.Set("Location", *back);
      return r;
    }
    return reply::NoContent();
  }
  if (c.method != "POST") return reply::NotServed(c);
  std::string client_id = c.form.count("client_id") ? c.form["client_id"] : "";
  std::string secret = c.form.count("client_secret") ? c.form["client_secret"] : "";
  // A Basic header that cannot be read leaves the form's values in place here, whereas Token
  // refuses it.
  if (auto basic = ParseBasicClient(c.req.headers.First("authorization"))) {
    client_id = std::move(basic->user);
    secret = std::move(basic->password);
  }
  const Json* client = nullptr;
  for (const auto& [id, cl] : realm["clients"].items()) {
    if (StringMember(cl, "clientId") == client_id) client = &cl;
  }
  if (!client) return OAuthError(401, "invalid_client", "Invalid client or Invalid client credentials");
  if (!client->value("publicClient", false) && StringMember(*client, "secret") != secret) {
    return OAuthError(401, "unauthorized_client", "Invalid client or Invalid client credentials");
  }
  auto claims = VerifyToken(realm, c.form["refresh_token"], "Refresh");
  if (!claims) return OAuthError(400, "invalid_grant", "Invalid refresh token");
  // Erasing the session is enough to end the sign-in: the code and refresh grants and UserInfo
  // look for it before they answer.
  realm["sessions"].erase(StringMember(*claims, "session_state"));
  return reply::NoContent();
}

http::Response IdentityServer::Authorize(Call& c, Json& realm) {
  std::string client_id = c.Query("client_id").value_or("");
  std::string redirect = c.Query("redirect_uri").value_or("");
  const Json* client = nullptr;
  for (const auto& [id, cl] : realm["clients"].items()) {
    if (StringMember(cl, "clientId") == client_id) client = &cl;
  }
  if (!client) return OAuthError(400, "invalid_request", "Client not found.");
  // A failure up to here is answered directly and not by a redirect, because the address is not to
  // be used before it has matched one the client registered.
  if (!RedirectAllowed(*client, redirect)) return OAuthError(400, "invalid_request", "Invalid parameter: redirect_uri");
  if (c.Query("response_type").value_or("") != "code") {
    return OAuthError(400, "unsupported_response_type", "Only response_type=code is served");
  }
  // No login page: the user and password come in the query (tests only).
  std::string username = Lower(c.Query("username").value_or(""));
  const Json* user = nullptr;
  if (auto id = Users(realm).ByUsername(realm["users"], username)) user = &realm["users"][*id];
  // Whoever checked the password, the sign-in ends with a session and a code.
  auto signed_in = [this, &c, client_id, redirect](Json& r, const Json& u) -> http::Response {
    // The client is looked up afresh in the realm passed in, because this may be run through
    // LdapPasswordCheck as well as by the last line of the method.
    const Json* cl = nullptr;
    for (const auto& [id, candidate] : r["clients"].items()) {
      if (StringMember(candidate, "clientId") == client_id) cl = &candidate;
    }
    if (!cl) return OAuthError(400, "invalid_request", "Client not found.");
    std::string sid = OpenSession(c, r, u, *cl);
    std::string code = RandomToken(24);
    // Token reads this record back when the code is redeemed. The redirect address is kept as it
    // was sent, since the two are compared as plain text.
    r["codes"][code] = Json{{"client", client_id},
                            {"userId", StringMember(u, "id")},
                            {"session", sid},
                            {"redirectUri", redirect},
                            {"scope", c.Query("scope").value_or("openid")},
                            {"nonce", c.Query("nonce").value_or("")},
                            {"exp", Now() + 60}};
    std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
    if (auto state = c.Query("state")) location += "state=" + http::QueryEscape(*state) + "&";
    location += "session_state=" + http::QueryEscape(sid) + "&code=" + http::QueryEscape(code);
    http::Response out;
    out.status = 302;
    out.headers.Set("Location", location);
    return out;
  };
  auto refused = [] { return reply::Error(401, "error", "log in by passing username and password in the query"); };
  if (user && user->value("enabled", false)) {
    if (auto federated = LdapPasswordCheck(c, realm, *user, c.Query("password").value_or(""), signed_in, refused)) {
      return *federated;
    }
  }
  if (!user || !user->value("enabled", false)) return refused();
  LoginFailures failures{realm, StringMember(*user, "id"), Now()};
  if (failures.Locked()) return refused();
  if (!PasswordMatches(realm, StringMember(*user, "id"), c.Query("password").value_or(""))) {
    failures.Failed();
    return refused();
  }
  // The second factor the realm asks for; a wrong one counts as a failure.
  if (BrowserOtp otp{realm, StringMember(*user, "id")}; otp.Required() && !otp.Accepts(c.Query("totp").value_or(""))) {
    // The password was right at this point, but the count is not cleared, as Succeeded() comes
    // after this check. Guessing codes therefore leads to a lock-out just as guessing passwords
    // does.
    failures.Failed();
    return reply::Error(401, "error", "a one-time password is required: pass it as totp in the query");
  }
  failures.Succeeded();
  return signed_in(realm, *user);
}

http::Response IdentityServer::Register(Call& c, Json& realm) {
  std::string username = Lower(c.form["username"]), email = Lower(c.form["email"]);
  if (username.empty()) return reply::Error(400, "errorMessage", "User name is missing");
  UserIndex& index = Users(realm);
  if (index.ByUsername(realm["users"], username)) {
    return reply::Error(409, "errorMessage", "User exists with same username");
  }
  if (index.EmailTaken(realm["users"], email, "")) return reply::Error(409, "errorMessage", "User exists with same email");
  std::string id = NewID();
  Json user{{"id", id},          {"username", username}, {"enabled", true},
            {"attributes", Json::object()}, {"createdTimestamp", NowMillis()}};
  if (!email.empty()) user["email"] = email;
  for (const char* k : {"firstName", "lastName"}) {
    if (!c.form[k].empty()) user[k] = c.form[k];
  }
  // Checked before the user is stored, so a refused password leaves no half-made account. The
  // refusal comes back as JSON text and is parsed to become the body.
  if (auto refused = CheckPassword(realm, user, c.form["password"])) return reply::JSON(400, Json::parse(*refused));
  realm["users"][id] = user;
  // Added once the record is in place, since the checks for a taken name or e-mail address above
  // go through the index.
  index.Added(realm["users"][id]);
  StorePassword(realm, id, c.form["password"], false);
  Emit(realm, "REGISTER", id, c);
  return reply::JSON(201, Json{{"id", id}});
}

http::Response IdentityServer::Discovery(Call& c, Json& realm) {
  // Built in the same way as in IssueTokens, because clients compare this issuer with `iss` in the
  // tokens. A change to one has to be made in the other.
  std::string issuer = c.base_url + "/auth/realms/" + http::PathEscape(realm["rep"].value("realm", ""));
  std::string oidc = issuer + "/protocol/openid-connect";
  return reply::JSON(200, Json{{"issuer", issuer},
                               {"authorization_endpoint", oidc + "/auth"},
                               {"token_endpoint", oidc + "/token"},
                               {"introspection_endpoint", oidc + "/token/introspect"},
                               {"userinfo_endpoint", oidc + "/userinfo"},
                               {"end_session_endpoint", oidc + "/logout"},
                               {"jwks_uri", oidc + "/certs"},
                               {"grant_types_supported", {"authorization_code", "password", "refresh_token", "client_credentials"}},
                               {"response_types_supported", {"code"}},
                               {"subject_types_supported", {"public"}},
                               {"id_token_signing_alg_values_supported", {"RS256"}},
                               {"scopes_supported", {"openid", "profile", "email"}}});
}

}  // namespace orvane::standins::identity
