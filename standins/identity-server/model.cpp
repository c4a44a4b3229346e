// The realm model: defaults and built-in objects of a new realm, signing keys,
// passwords with the realm's password policy, and user events.
#include <cctype>

#include "pkg/base/gofmt.h"
#include "pkg/jwt/jwk.h"
#include "standins/identity-server/call.h"

namespace orvane::standins::identity {

namespace {

// Builds one row of a flow's flattened step list. `level` is the nesting depth and `index` the
// position among siblings under the same parent. A row that stands for a sub-flow passes an empty
// provider, which leaves providerId out, and gets a flowId of its own.
Json Execution(const std::string& display, const std::string& provider, const std::string& requirement, int level,
               int index, Json choices, bool flow = false) {
  Json e{{"id", NewID()},
         {"requirement", requirement},
         {"displayName", display},
         {"requirementChoices", std::move(choices)},
         {"configurable", false},
         {"authenticationFlow", flow},
         {"level", level},
         {"index", index}};
  if (!provider.empty()) e["providerId"] = provider;
  if (flow) e["flowId"] = NewID();
  return e;
}

// The flow's own authenticationExecutions stays empty; AddBuiltIns keeps the steps apart, in the
// realm's "executions" under the flow's alias.
Json Flow(const std::string& alias, const std::string& description) {
  return Json{{"id", NewID()},        {"alias", alias},  {"description", description},
              {"providerId", "basic-flow"}, {"topLevel", true}, {"builtIn", true},
              {"authenticationExecutions", Json::array()}};
}

// "length(8) and digits(1)" as (type, value) pairs.
std::vector<std::pair<std::string, std::string>> PolicyRules(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(" and ", i);
    if (j == std::string::npos) j = text.size();
    std::string piece = text.substr(i, j - i);
    // The first opening and the last closing parenthesis bound the value, so parentheses inside it
    // survive. A rule without any, such as "notUsername", becomes a type with an empty value.
    size_t open = piece.find('('), close = piece.rfind(')');
    std::string type = piece.substr(0, open), value;
    if (open != std::string::npos && close != std::string::npos && close > open) {
      value = piece.substr(open + 1, close - open - 1);
    }
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.pop_back();
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.erase(0, 1);
    if (!type.empty()) out.emplace_back(type, value);
    // Steps over the five characters of " and ". In "length(8) and digits(1)" the separator is
    // found at 9, so the next piece starts at 14; after the last piece i passes the end and the
    // loop stops.
    i = j + 5;
  }
  return out;
}

// std::stoi throws when there is no leading number or it doesn't fit an int; both cases give the
// fallback. Text after the digits is ignored, so "8x" reads as 8.
int ToInt(const std::string& s, int fallback) {
  try {
    return std::stoi(s);
  } catch (...) {
    return fallback;
  }
}

}  // namespace

// Builds a complete realm object but no signing key, which EnsureKey adds. The caller has to store
// the result, as nothing is kept here.
Json IdentityServer::NewRealm(const std::string& name, const Json& given) {
  Json rep{{"id", name},
           {"realm", name},
           {"enabled", true},
           {"sslRequired", "external"},
           {"accessTokenLifespan", 300},
           {"ssoSessionIdleTimeout", 1800},
           {"ssoSessionMaxLifespan", 36000},
           {"accessCodeLifespanLogin", 1800},
           {"eventsEnabled", false},
           {"adminEventsEnabled", false},
           {"eventsListeners", Json::array({"jboss-logging"})},
           {"bruteForceProtected", false},
           {"failureFactor", 30},
           {"maxFailureWaitSeconds", 900},
           {"waitIncrementSeconds", 60},
           {"maxDeltaTimeSeconds", 43200},
           {"internationalizationEnabled", false}};
  // Given values replace the defaults key by key, without merging nested ones: a given
  // eventsListeners list takes the place of the default list. The name is set again afterwards, so
  // a "realm" key in the input cannot make it differ from the `name` argument.
  for (auto it = given.begin(); it != given.end(); ++it) rep[it.key()] = *it;
  rep["realm"] = name;
  Json realm{{"rep", rep}};
  // Every part exists from the start, even when empty. Methods that take a const realm, such as
  // GroupNames and PasswordMatches, index these keys without checking for them, so a new part read
  // that way belongs in this list too.
  for (const char* part : {"clients", "roles", "composites", "users", "passwords", "credentials", "federated",
                           "memberships", "userRoles", "groupRoles", "groups", "flows", "executions", "idps",
                           "idpMappers", "components", "sessions", "scopes", "codes"}) {
    realm[part] = Json::object();
  }
  AddBuiltIns(realm);
  return realm;
}

// Clients, scopes and flows are stored under their generated ids, while executions are stored
// under the flow's alias. Each call makes new ids, so calling it twice on one realm would add a
// second set of clients, scopes and flows.
void IdentityServer::AddBuiltIns(Json& realm) {
  std::string cli = NewID();
  realm["clients"][cli] = Json{{"id", cli},
                               {"clientId", "admin-cli"},
                               {"name", "${client_admin-cli}"},
                               {"enabled", true},
                               {"publicClient", true},
                               {"directAccessGrantsEnabled", true},
                               {"protocol", "openid-connect"},
                               {"redirectUris", Json::array()}};
  for (auto [name, protocol] : std::initializer_list<std::pair<const char*, const char*>>{
           {"profile", "openid-connect"},
           {"email", "openid-connect"},
           {"roles", "openid-connect"},
           {"web-origins", "openid-connect"},
           {"offline_access", "openid-connect"},
           {"role_list", "saml"}}) {
    std::string id = NewID();
    realm["scopes"][id] = Json{{"id", id}, {"name", name}, {"protocol", protocol}};
  }

  Json three = Json::array({"REQUIRED", "ALTERNATIVE", "DISABLED"});
  Json browser = Flow("browser", "browser based authentication");
  // The order of the rows is the tree walked depth first. "forms" at level 0 owns the level 1 rows
  // after it, and "Browser - Conditional OTP" at level 1 owns the two level 2 rows; the parent is
  // told only by position and level.
  realm["executions"]["browser"] = Json::array({
      Execution("Cookie", "auth-cookie", "ALTERNATIVE", 0, 0, three),
      Execution("Kerberos", "auth-spnego", "DISABLED", 0, 1, three),
      Execution("Identity Provider Redirector", "identity-provider-redirector", "ALTERNATIVE", 0, 2, three),
      Execution("forms", "", "ALTERNATIVE", 0, 3, three, true),
      Execution("Username Password Form", "auth-username-password-form", "REQUIRED", 1, 0, Json::array({"REQUIRED"})),
      Execution("Browser - Conditional OTP", "", "CONDITIONAL", 1, 1,
                Json::array({"REQUIRED", "ALTERNATIVE", "DISABLED", "CONDITIONAL"}), true),
      Execution("Condition - user configured", "conditional-user-configured", "REQUIRED", 2, 0,
                Json::array({"REQUIRED", "DISABLED"})),
      Execution("OTP Form", "auth-otp-form", "REQUIRED", 2, 1, three),
  });
  realm["flows"][browser["id"].get<std::string>()] = browser;
  Json broker = Flow("first broker login", "Actions taken after first broker login");
  realm["executions"]["first broker login"] = Json::array(
      {Execution("Create User If Unique", "idp-create-user-if-unique", "ALTERNATIVE", 0, 0, three)});
  realm["flows"][broker["id"].get<std::string>()] = broker;
  Json direct = Flow("direct grant", "OpenID Connect Resource Owner Grant");
  realm["executions"]["direct grant"] = Json::array(
      {Execution("Username Validation", "direct-grant-validate-username", "REQUIRED", 0, 0, Json::array({"REQUIRED"}))});
  realm["flows"][direct["id"].get<std::string>()] = direct;
}

// Makes sure keys_ holds the parsed key for this realm's name. A PEM already in the realm is
// parsed and reused, so signatures made with it stay verifiable; only a realm without one gets a
// new key. On failure neither the realm nor keys_ is changed.
Result<void> IdentityServer::EnsureKey(Json& realm) {
  std::string name = realm["rep"].value("realm", "");
  if (realm.contains("key") && realm["key"].is_string()) {
    auto key = jwt::RsaPrivateKey::FromPem(realm["key"].get<std::string>());
    if (!key) return Fail(key.error());
    keys_[name] = *key;
    return Ok();
  }
  auto key = jwt::RsaPrivateKey::Generate(options_.rsa_bits);
  if (!key) return Fail(key.error());
  realm["key"] = key->ToPkcs8Pem();
  // The key id is made together with the key and only then, so the pair stays matched when the PEM
  // is loaded again later.
  realm["kid"] = RandomToken(16);
  keys_[name] = *key;
  return Ok();
}

// Returns nothing when the password is acceptable, otherwise the JSON error body as text. Rules
// run in the order the policy lists them and the first one broken decides: with "length(8) and
// digits(1)", "abc" is refused for its length, not its digits. A rule type not handled below is
// passed over. Nothing is stored here.
std::optional<std::string> IdentityServer::CheckPassword(const Json& realm, const Json& user,
                                                         const std::string& password) {
  std::string policy = realm["rep"].value("passwordPolicy", "");
  // Goes through the password as unsigned char because the <cctype> functions are undefined for
  // negative values, which a plain char can have for bytes above 127.
  auto count = [&](auto pred) {
    int n = 0;
    for (unsigned char ch : password) n += pred(ch) ? 1 : 0;
    return n;
  };
  auto refuse = [](const char* key, const std::string& text) {
    return Json{{"error", key}, {"error_description", text}}.dump();
  };
  for (const auto& [type, value] : PolicyRules(policy)) {
    int n = ToInt(value, 0);
    if (type == "length" && static_cast<int>(password.size()) < n) {
      return refuse("invalidPasswordMinLengthMessage", gofmt::Sprintf("Invalid password: minimum length %d.", n));
    }
    if (type == "maxLength" && static_cast<int>(password.size()) > n) {
      return refuse("invalidPasswordMaxLengthMessage", gofmt::Sprintf("Invalid password: maximum length %d.", n));
    }
    if (type == "digits" && count([](unsigned char ch) { return std::isdigit(ch); }) < n) {
      return refuse("invalidPasswordMinDigitsMessage",
                    gofmt::Sprintf("Invalid password: must contain at least %d numerical digits.", n));
    }
    if (type == "upperCase" && count([](unsigned char ch) { return std::isupper(ch); }) < n) {
      return refuse("invalidPasswordMinUpperCaseCharsMessage",
                    gofmt::Sprintf("Invalid password: must contain at least %d upper case characters.", n));
    }
    if (type == "lowerCase" && count([](unsigned char ch) { return std::islower(ch); }) < n) {
      return refuse("invalidPasswordMinLowerCaseCharsMessage",
                    gofmt::Sprintf("Invalid password: must contain at least %d lower case characters.", n));
    }
    if (type == "specialChars" && count([](unsigned char ch) { return std::ispunct(ch); }) < n) {
      return refuse("invalidPasswordMinSpecialCharsMessage",
                    gofmt::Sprintf("Invalid password: must contain at least %d special characters.", n));
    }
    if (type == "notUsername" && Lower(password) == Lower(user.value("username", ""))) {
      return refuse("invalidPasswordNotUsernameMessage", "Invalid password: must not be equal to the username.");
    }
    if (type == "notEmail" && !user.value("email", "").empty() && Lower(password) == Lower(user.value("email", ""))) {
      return refuse("invalidPasswordNotEmailMessage", "Invalid password: must not be equal to the email.");
    }
    if (type == "passwordHistory") {
      std::string id = user.value("id", "");
      if (realm["passwords"].contains(id)) {
        const Json& p = realm["passwords"][id];
        const Json& history = p["history"];
        // StorePassword appends the current hash to the history as well, so even a count of 0 or 1
        // compares with the password in use.
        int last = std::max(n, 1);
        // Walks from the newest entry back. With five entries and passwordHistory(3), k takes 4, 3
        // and 2, and the two oldest passwords may be used again.
        for (int k = static_cast<int>(history.size()) - 1, seen = 0; k >= 0 && seen < last; --k, ++seen) {
          if (history[k].get<std::string>() == Sha256Hex(p.value("salt", "") + password)) {
            return refuse("invalidPasswordHistoryMessage",
                          gofmt::Sprintf("Invalid password: must not be equal to any of last %d passwords.", n));
          }
        }
      }
    }
  }
  return std::nullopt;
}

// Stores without checking the policy. CheckPassword has to run before this call: afterwards the
// new password is itself in the history, and a passwordHistory rule would refuse it.
void IdentityServer::StorePassword(Json& realm, const std::string& user_id, const std::string& password,
                                   bool temporary) {
  Json& p = realm["passwords"][user_id];
  // The salt is made once per user and then kept. The history holds bare hashes, so a new salt
  // would make the older entries impossible to compare with.
  if (!p.contains("salt")) p["salt"] = RandomToken(12);
  p["hash"] = Sha256Hex(p["salt"].get<std::string>() + password);
  if (!p.contains("history")) p["history"] = Json::array();
  p["history"].push_back(p["hash"]);
  // This list describes the user's credentials and holds no hash or salt; those stay under
  // "passwords".
  Json& creds = realm["credentials"][user_id];
  if (!creds.is_array()) creds = Json::array();
  Json cred{{"id", NewID()}, {"type", "password"}, {"createdDate", NowMillis()}};
  bool replaced = false;
  for (auto& c : creds) {
    if (c.value("type", "") == "password") {
      // A changed password keeps the id of the credential it replaces, so an id handed out earlier
      // still finds it; createdDate becomes the time of the change.
      cred["id"] = c["id"];
      c = cred;
      replaced = true;
    }
  }
  if (!replaced) creds.push_back(cred);
  Json& user = realm["users"][user_id];
  // The list is set as a whole: UPDATE_PASSWORD alone for a temporary password, empty for a
  // lasting one. The user must already exist, because indexing an unknown id would create a bare
  // entry.
  user["requiredActions"] = temporary ? Json::array({"UPDATE_PASSWORD"}) : Json::array();
}

bool IdentityServer::PasswordMatches(const Json& realm, const std::string& user_id,
                                     const std::string& password) const {
  // A user who never had a password matches nothing, not even an empty one. The hash below must
  // join salt and password in the same order as StorePassword.
  if (!realm["passwords"].contains(user_id)) return false;
  const Json& p = realm["passwords"][user_id];
  return p.value("hash", "") == Sha256Hex(p.value("salt", "") + password);
}

// Climbs from the group to its root, putting each name in front: for "b" under "a" the path grows
// from "/b" to "/a/b". An unknown id gives an empty path, and a parent that is not in `groups`
// ends the climb with what was gathered so far.
std::string GroupPath(const Json& groups, const std::string& id) {
  std::string path;
  std::string at = id;
  // A chain longer than the realm has groups would be a loop.
  for (size_t depth = 0; depth <= groups.size() && groups.contains(at); ++depth) {
    const Json& g = groups[at];
    path = "/" + g.value("name", "") + path;
    at = g.value("parentId", "");
    if (at.empty()) break;
  }
  return path;
}

Json IdentityServer::GroupNames(const Json& realm, const std::string& user_id, bool full_path) const {
  Json names = Json::array();
  if (!realm["memberships"].contains(user_id)) return names;
  for (const auto& gid : realm["memberships"][user_id]) {
    std::string id = gid.get<std::string>();
    // A membership may name a group that is no longer in the realm; it is skipped, so the result
    // can be shorter than the membership list.
    if (!realm["groups"].contains(id)) continue;
    names.push_back(full_path ? GroupPath(realm["groups"], id) : realm["groups"][id].value("name", ""));
  }
  return names;
}

void IdentityServer::EmitAdmin(Json& realm, const std::string& resource_type, const std::string& operation,
                               const std::string& id, Call& c) {
  // User events have their own shape and their own self-registration case, so they go to Emit,
  // which repeats the checks below for itself.
  if (resource_type == "USER") return Emit(realm, operation, id, c);
  if (options_.event_url.empty()) return;
  bool listed = false;
  // An event needs both a configured URL and kEventListener in the realm's own list, so one realm
  // can report while another stays silent.
  for (const auto& l : realm["rep"].value("eventsListeners", Json::array())) listed |= l == kEventListener;
  if (!listed) return;
  std::string lower = resource_type;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string realm_id = realm["rep"].value("id", realm["rep"].value("realm", ""));
  // The path and the detail key both derive from the lowercased type: "GROUP" with id "g1" gives
  // "groups/g1" and {"groupId": "g1"}. A type whose plural is not formed with a plain "s" would
  // need its own case.
  Json event{{"id", NewID()},
             {"time", NowMillis()},
             {"realmId", realm_id},
             {"authDetails",
              {{"realmId", "master"}, {"clientId", "admin-cli"}, {"userId", c.admin_user_id},
               {"ipAddress", c.req.remote_address}}},
             {"resourceType", resource_type},
             {"operationType", operation},
             {"resourcePath", lower + "s/" + id},
             {"details", {{lower + "Id", id}}}};
  // The event is only put in the outbox as URL and body text; nothing is sent from here.
  outbox_.emplace_back(options_.event_url, event.dump());
}

void IdentityServer::Emit(Json& realm, const std::string& operation, const std::string& user_id, Call& c) {
  if (options_.event_url.empty()) return;
  bool listed = false;
  for (const auto& l : realm["rep"].value("eventsListeners", Json::array())) listed |= l == kEventListener;
  if (!listed) return;
  const std::string realm_id = realm["rep"].value("id", realm["rep"].value("realm", ""));
  Json event;
  // Here the acting party is the new user in the realm itself, while the other branch names the
  // administrator in realm master. This branch reads the user's name and email, so the user must
  // be stored before the call.
  if (operation == "REGISTER") {
    // A self-registration: an access event, identified by its type.
    const Json& user = realm["users"][user_id];
    event = Json{{"id", NewID()},
                 {"time", NowMillis()},
                 {"type", "access.REGISTER"},
                 {"realmId", realm_id},
                 {"authDetails",
                  {{"realmId", realm_id},
                   {"clientId", c.form.count("client_id") ? c.form["client_id"] : ""},
                   {"userId", user_id},
                   {"username", user.value("username", "")},
                   {"ipAddress", c.req.remote_address}}},
                 {"details", {{"username", user.value("username", "")}, {"email", user.value("email", "")}}}};
  } else {
    // Uses only the user's id and reads nothing from the stored user, so it also works for an
    // operation that has already removed the user.
    event = Json{{"id", NewID()},
                 {"time", NowMillis()},
                 {"realmId", realm_id},
                 {"authDetails",
                  {{"realmId", "master"}, {"clientId", "admin-cli"}, {"userId", c.admin_user_id},
                   {"ipAddress", c.req.remote_address}}},
                 {"resourceType", "USER"},
                 {"operationType", operation},
                 {"resourcePath", "users/" + user_id},
                 {"details", {{"userId", user_id}}}};
  }
  outbox_.emplace_back(options_.event_url, event.dump());
}

}  // namespace orvane::standins::identity
