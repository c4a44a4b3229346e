// The LDAP user storage's admin calls (user sync, group-mapper sync) and the
// password check of federated users. The directory is read outside the
// stand-in's lock, on copies of the component's settings; the results are
// imported under the lock again, against the realm as it is by then.
#include <chrono>

#include "standins/identity-server/call.h"
#include "standins/identity-server/ldap_sync.h"

namespace orvane::standins::identity {

namespace {

// A missing key and a value that is not a string both come back as the empty string, so callers
// can compare or test the result without checking the type first.
std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Copies the matching components, so the result stays usable after the lock is released. The realm
// must already have `components`, since a const lookup does not create it.
Json MappersOf(const Json& realm, const std::string& parent_id) {
  Json out = Json::array();
  for (const auto& [id, comp] : realm["components"].items()) {
    if (Text(comp, "parentId") == parent_id) out.push_back(comp);
  }
  return out;
}

// The directory's clock, not the stand-in's (tests may move that one).
int64_t WallSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

http::Response SyncFailed(const Error& e) {
  // Texts from the LDAP library and the server's diagnostics: no credential.
  return reply::Error(400, "errorMessage", "LDAP synchronization failed: " + e.text());
}

}  // namespace

// Checks the path and the settings first, then leaves the directory work to `c.deferred`. The
// NoContent returned after setting it is not what the client sees: the deferred call's answer is.
http::Response IdentityServer::AdminUserStorage(Call& c, Json& realm) {
  const auto& s = c.seg;
  bool users = s.size() == 3 && s[2] == "sync";
  bool groups = s.size() == 5 && s[2] == "mappers" && s[4] == "sync";
  if (c.method != "POST" || (!users && !groups)) return reply::NotServed(c);
  Json& components = realm["components"];
  const std::string storage_id = s[1];
  if (!components.contains(storage_id)) return reply::Error(404, "error", "Could not find component");
  const Json& component = components[storage_id];
  // `s[3]` exists only in the five-segment form, so it is read for a mapper sync alone.
  std::string mapper_id = groups ? s[3] : "";
  if (groups && (!components.contains(mapper_id) || Text(components[mapper_id], "parentId") != storage_id)) {
    return reply::Error(404, "error", "Could not find mapper");
  }
  const char* what = users ? "users" : "groups";
  if (!IsLdapStorage(component)) return reply::JSON(200, SyncAnswer({}, what, true));

  LdapStorage storage = ReadLdapStorage(component, MappersOf(realm, storage_id));
  if (!storage.enabled || !storage.import_enabled) return reply::JSON(200, SyncAnswer({}, what, true));
  const std::string realm_name = c.realm;

  if (users) {
    std::string action = c.Query("action").value_or("");
    bool full = action == "triggerFullSync";
    if (!full && action != "triggerChangedUsersSync") {
      return reply::Error(400, "errorMessage", "Unknown action: " + action);
    }
    // A changed-users sync reads what changed since the last sync began;
    // without one it reads everything.
    std::optional<std::string> since;
    // `value` returns a temporary; binding it to a const reference keeps it alive for the reads
    // below.
    const Json& last = realm.value("ldapLastSync", Json::object());
    if (!full && last.contains(storage_id) && last[storage_id].is_number_integer()) {
      since = GeneralizedTime(last[storage_id].get<int64_t>());
    }
    // Captures copies and the realm's name instead of references into `db_`, because the realm can
    // change or disappear before the import.
    c.deferred = [this, realm_name, storage, full, since]() -> http::Response {
      // Taken before the search, so a change made during it is read again next time. If the search
      // starts in second 100, an entry changes in 101 and the import ends in 103, a mark of 100
      // still covers the entry where 103 would skip it.
      int64_t started = WallSeconds();
      auto found = FetchLdapUsers(storage, since);
      // Returning here leaves the old mark in place, so the next changed-users sync covers the
      // same span again.
      if (!found) return SyncFailed(found.error());
      std::lock_guard lock(mu_);
      Json& realms = db_["realms"];
      // The realm or the storage may have been deleted during the search. `contains` comes first
      // because a non-const `[]` would create the missing entry.
      if (!realms.contains(realm_name) || !realms[realm_name]["components"].contains(storage.id)) {
        return reply::Error(404, "error", "Could not find component");
      }
      Json& r = realms[realm_name];
      SyncCounts counts = ImportLdapUsers(r, storage, *found, full);
      Json& marks = r["ldapLastSync"];
      if (!marks.is_object()) marks = Json::object();
      marks[storage.id] = started;
      Save();
      return reply::JSON(200, SyncAnswer(counts, "users"));
    };
    return reply::NoContent();
  }

  if (c.Query("direction").value_or("") != "fedToKeycloak") {
    return reply::Error(400, "errorMessage", "Only the direction fedToKeycloak is served: the groups are read-only");
  }
  const Json& mapper = components[mapper_id];
  // Other mapper types have nothing to sync here and are answered as ignored, without reading the
  // directory.
  if (Text(mapper, "providerId") != "group-ldap-mapper") return reply::JSON(200, SyncAnswer({}, what, true));
  LdapGroupMapping mapping = ReadLdapGroupMapping(mapper);
  c.deferred = [this, realm_name, storage, mapping, mapper_id]() -> http::Response {
    auto found = FetchLdapGroups(storage, mapping);
    if (!found) return SyncFailed(found.error());
    std::lock_guard lock(mu_);
    Json& realms = db_["realms"];
    if (!realms.contains(realm_name) || !realms[realm_name]["components"].contains(mapper_id)) {
      return reply::Error(404, "error", "Could not find mapper");
    }
    SyncCounts counts = ImportLdapGroups(realms[realm_name], storage, *found);
    Save();
    return reply::JSON(200, SyncAnswer(counts, "groups"));
  };
  return reply::NoContent();
}

// Returns nullopt when the user has no LDAP storage behind it, which leaves the password check to
// the caller. Otherwise the answer is a refusal or a deferred bind with the user's own DN.
std::optional<http::Response> IdentityServer::LdapPasswordCheck(
    Call& c, Json& realm, const Json& user, const std::string& password,
    std::function<http::Response(Json& realm, const Json& user)> signed_in, std::function<http::Response()> refused) {
  std::string link = Text(user, "federationLink");
  const Json& components = realm["components"];
  if (link.empty() || !components.contains(link) || !IsLdapStorage(components[link])) return std::nullopt;
  LdapStorage storage = ReadLdapStorage(components[link], MappersOf(realm, link));
  std::string dn;
  if (auto attrs = user.find("attributes"); attrs != user.end() && attrs->is_object() && attrs->contains("LDAP_ENTRY_DN")) {
    const Json& values = (*attrs)["LDAP_ENTRY_DN"];
    if (values.is_array() && !values.empty() && values[0].is_string()) dn = values[0].get<std::string>();
  }
  // Refuses instead of returning nullopt, so the caller does not fall back to a password held by
  // the realm.
  if (!storage.enabled || dn.empty()) return refused();
  c.deferred = [this, storage, dn, password, signed_in, refused, realm_name = c.realm,
                user_id = Text(user, "id")]() -> http::Response {
    auto bound = LdapBindAs(storage, dn, password);
    if (!bound) {
      // Only the directory's "invalid credentials" counts as a wrong password. Other bind failures
      // say nothing about the password and become a 502.
      const auto* code = bound.error().As<LdapResultCode>();
      if (code && code->code == kLdapInvalidCredentials) return refused();
      return reply::JSON(502, Json{{"error", "unknown_error"},
                                   {"error_description", "The user's LDAP directory could not be reached"}});
    }
    std::lock_guard lock(mu_);
    Json& realms = db_["realms"];
    if (!realms.contains(realm_name) || !realms[realm_name]["users"].contains(user_id)) return refused();
    Json& r = realms[realm_name];
    // The user is read again, so an account disabled during the bind is refused. A missing
    // `enabled` counts as disabled.
    const Json& u = r["users"][user_id];
    if (!u.value("enabled", false)) return refused();
    // Runs with `mu_` held and may change the realm; the change is saved only if the answer is not
    // an error.
    http::Response answer = signed_in(r, u);
    if (answer.status < 400) Save();
    return answer;
  };
  return reply::NoContent();
}

}  // namespace orvane::standins::identity
