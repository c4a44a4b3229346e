// Users (with passwords, groups, sessions, credentials, federated identities,
// client-role mappings), groups and sessions of the admin API.
#include <algorithm>

#include "pkg/http/client.h"
#include "standins/identity-server/call.h"

namespace orvane::standins::identity {

namespace {

// Answers admin requests on users, groups and sessions kept in one realm's JSON document. What
// belongs to a user or group, such as memberships, roles, credentials and provider links, lies in
// separate maps keyed by its id, so the handlers join these maps when reading and clean them up
// when deleting. The user index returned by Users() runs beside the user map, and creating,
// changing or deleting a user must update both. Users and groups share RoleMappings, which is
// handed the list of held role ids to edit and a list of effective ones worked out with
// ExpandComposites.
bool HasAttribute(const Json& user, const std::string& name, const std::string& value) {
  auto attrs = user.find("attributes");
  if (attrs == user.end() || !attrs->is_object() || !attrs->contains(name)) return false;
  // Iterating a JSON scalar yields that value once, so an attribute stored as a plain string
  // matches as well as one stored as a list.
  for (const auto& v : (*attrs)[name]) {
    if (v.is_string() && v.get<std::string>() == value) return true;
  }
  return false;
}

// The filters of GET users and users/count.
bool UserMatches(const IdentityServer::Call& c, const Json& realm, const Json& u) {
  // "exact" governs only the four named fields below; the general search stays a substring test.
  bool exact = c.QueryBool("exact");
  auto field = [&](const char* name, const char* member) {
    auto want = c.Query(name);
    // A filter that is absent or empty lets the user through.
    if (!want || want->empty()) return true;
    std::string have = StringMember(u, member);
    return exact ? Lower(have) == Lower(*want) : ContainsFold(have, *want);
  };
  if (auto search = c.Query("search"); search && !search->empty()) {
    std::string s = *search;
    // Asterisks are simply removed, because the test is a substring match anyway: "*ann*" looks
    // for "ann" anywhere in the four members.
    s.erase(std::remove(s.begin(), s.end(), '*'), s.end());
    bool hit = false;
    for (const char* m : {"username", "email", "firstName", "lastName"}) hit |= ContainsFold(StringMember(u, m), s);
    if (!hit) return false;
  }
  if (!field("username", "username") || !field("email", "email") || !field("firstName", "firstName") ||
      !field("lastName", "lastName")) {
    return false;
  }
  if (auto enabled = c.Query("enabled"); enabled && !enabled->empty()) {
    // Anything other than "true", in whatever case, asks for disabled users, and a user without
    // the member counts as disabled.
    if (u.value("enabled", false) != (Lower(*enabled) == "true")) return false;
  }
  // "q" is a list of name:value terms separated by blanks, and the user must satisfy every one.
  // Repeated blanks give empty terms, which are skipped.
  if (auto q = c.Query("q"); q && !q->empty()) {
    size_t i = 0;
    while (i < q->size()) {
      size_t j = q->find(' ', i);
      if (j == std::string::npos) j = q->size();
      std::string term = q->substr(i, j - i);
      // Steps past the blank. After the last term i becomes size + 1, which ends the loop.
      i = j + 1;
      if (term.empty()) continue;
      size_t colon = term.find(':');
      // A term without a colon matches no user, rather than being ignored.
      if (colon == std::string::npos) return false;
      // Only the first colon splits, so "time:10:30" asks for attribute "time" with value "10:30".
      if (!HasAttribute(u, term.substr(0, colon), term.substr(colon + 1))) return false;
    }
  }
  if (auto idp = c.Query("idpAlias"); idp && !idp->empty()) {
    std::string id = StringMember(u, "id");
    bool linked = false;
    // The realm is const here, so [] cannot create a missing entry; the user's entry has to be
    // checked for first.
    if (realm["federated"].contains(id)) {
      for (const auto& f : realm["federated"][id]) linked |= StringMember(f, "identityProvider") == *idp;
    }
    if (!linked) return false;
  }
  return true;
}

// Builds the answer from a copy, so the computed and defaulted members do not get into the stored
// record. Needs "credentials" to exist in the realm, because [] on a const document cannot add it.
Json UserOut(const Json& realm, const Json& u) {
  Json out = u;
  std::string id = StringMember(u, "id");
  bool otp = false;
  if (realm["credentials"].contains(id)) {
    for (const auto& cred : realm["credentials"][id]) otp |= StringMember(cred, "type") == "otp";
  }
  // Worked out from the credentials on each read, replacing whatever the record holds under this
  // name.
  out["totp"] = otp;
  if (!out.contains("emailVerified")) out["emailVerified"] = false;
  if (!out.contains("requiredActions")) out["requiredActions"] = Json::array();
  return out;
}

// A group as the admin API answers it: its path, and its subgroups (at
// every depth) in "subGroups", sorted by name.
Json GroupOut(const Json& groups, const Json& g, bool brief, int depth = 0) {
  Json out = g;
  // The parent's id is left out of the answer; the path and the nesting show the position instead.
  out.erase("parentId");
  const std::string id = StringMember(g, "id");
  out["path"] = GroupPath(groups, id);
  out["subGroups"] = Json::array();
  // Bounds the recursion, so parent links that form a loop still end. A group at depth 64 is given
  // an empty "subGroups".
  if (depth < 64) {
    // Pointers into the stored groups avoid copying each child just for sorting; they hold because
    // the groups are not changed here.
    std::vector<const Json*> children;
    for (const auto& [cid, child] : groups.items()) {
      if (StringMember(child, "parentId") == id) children.push_back(&child);
    }
    std::sort(children.begin(), children.end(),
              [](const Json* a, const Json* b) { return StringMember(*a, "name") < StringMember(*b, "name"); });
    for (const Json* child : children) out["subGroups"].push_back(GroupOut(groups, *child, brief, depth + 1));
  }
  if (brief) out.erase("attributes");
  return out;
}

// The group and its subgroups at every depth.
std::vector<std::string> GroupTree(const Json& groups, const std::string& id) {
  std::vector<std::string> tree{id};
  // Breadth first, with the result doubling as the queue: for A with children B and C, and D under
  // B, it becomes A, B, C, D. Indexing is needed because push_back may move the elements. A proper
  // tree never outgrows the number of groups, so the size test stops only a loop of parents.
  for (size_t i = 0; i < tree.size() && tree.size() <= groups.size(); ++i) {
    for (const auto& [cid, child] : groups.items()) {
      if (StringMember(child, "parentId") == tree[i]) tree.push_back(cid);
    }
  }
  return tree;
}

// Returns an array of copies, so callers may alter the elements without touching the realm.
Json SortedBy(const Json& objects, const char* member) {
  Json out = Json::array();
  for (const auto& [id, o] : objects.items()) out.push_back(o);
  // Compares by character code, so "Zeta" comes before "alpha".
  std::sort(out.begin(), out.end(), [member](const Json& a, const Json& b) { return StringMember(a, member) < StringMember(b, member); });
  return out;
}

// Removes every occurrence. A list that is not an array, such as a null entry for an owner without
// one, is left alone.
void EraseValue(Json& list, const std::string& value) {
  if (!list.is_array()) return;
  for (auto it = list.begin(); it != list.end();) {
    it = (*it == value) ? list.erase(it) : it + 1;
  }
}

bool HasValue(const Json& list, const std::string& value) {
  // The value is wrapped as a JSON string because the list holds JSON values; a non-array simply
  // contains nothing.
  return list.is_array() && std::find(list.begin(), list.end(), Json(value)) != list.end();
}

// Whether GET users and users/count filter at all (beyond first and max).
bool Filtered(const IdentityServer::Call& c) {
  for (const char* name : {"search", "username", "email", "firstName", "lastName", "enabled", "q", "idpAlias"}) {
    if (auto v = c.Query(name); v && !v->empty()) return true;
  }
  return false;
}

}  // namespace

// Adds a role and the roles it is composed of, depth first. The output also serves as the record
// of visited roles, so shared and circular composites are entered once: with R made of S and T,
// and S made of T, the result is R, S, T. Calling it repeatedly with the same list forms a union
// without duplicates.
void ExpandComposites(const Json& realm, const std::string& role_id, Json& into) {
  if (HasValue(into, role_id)) return;
  into.push_back(role_id);
  if (!realm["composites"].contains(role_id)) return;
  for (const auto& child : realm["composites"][role_id]) ExpandComposites(realm, child.get<std::string>(), into);
}

// Serves the client-role mappings of a user or a group. "held" refers to the owner's stored list
// of role ids and is changed in place; "effective" is only read, for a composite GET, and may be
// null, in which case the held roles are answered.
http::Response RoleMappings(const IdentityServer::Call& c, Json& realm, Json& held, const std::string& client_id,
                            bool composite, const Json* effective) {
  if (!realm["clients"].contains(client_id)) return reply::Error(404, "error", "Could not find client");
  if (!held.is_array()) held = Json::array();
  // Turns ids into role records, leaving out ids with no role behind them and roles of other
  // clients, since one list covers every client.
  auto of_client = [&](const Json& ids) {
    Json out = Json::array();
    for (const auto& id : ids) {
      std::string rid = id.get<std::string>();
      if (realm["roles"].contains(rid) && StringMember(realm["roles"][rid], "containerId") == client_id) {
        out.push_back(realm["roles"][rid]);
      }
    }
    return out;
  };
  if (c.method == "GET") return reply::JSON(200, of_client(composite && effective ? *effective : held));
  // The composite view is derived, so it can be read but not changed.
  if (composite || (c.method != "POST" && c.method != "DELETE")) return reply::NotServed(c);
  if (!c.json || !c.json->is_array()) return reply::Error(400, "error", "a JSON array of roles is expected");
  // The roles are resolved in full before anything is written, so one unknown role refuses the
  // request and leaves the held list as it was.
  std::vector<std::string> ids;
  for (const auto& r : *c.json) {
    std::string id = StringMember(r, "id"), name = StringMember(r, "name");
    std::string found;
    // An id is accepted only when the role belongs to the client in the path; otherwise the name
    // is tried.
    if (!id.empty() && realm["roles"].contains(id) && StringMember(realm["roles"][id], "containerId") == client_id) {
      found = id;
    }
    for (const auto& [rid, role] : realm["roles"].items()) {
      // Once a role is found the remaining passes do nothing, so an id wins over a name and the
      // first matching name is kept.
      if (found.empty() && !name.empty() && StringMember(role, "name") == name && StringMember(role, "containerId") == client_id) {
        found = rid;
      }
    }
    if (found.empty()) return reply::Error(404, "error", "Role not found");
    ids.push_back(found);
  }
  for (const auto& id : ids) {
    // Adding a role already held and removing one not held both change nothing and succeed.
    if (c.method == "POST" && !HasValue(held, id)) held.push_back(id);
    if (c.method == "DELETE") EraseValue(held, id);
  }
  return reply::NoContent();
}

http::Response IdentityServer::AdminUsers(Call& c, Json& realm) {
  const auto& s = c.seg;
  Json& users = realm["users"];
  std::string base = c.base_url + "/auth/admin/realms/" + http::PathEscape(c.realm) + "/users/";

  // Listing and counting share this branch so that both apply the same filters; two segments mean
  // counting.
  if (s.size() == 1 || (s.size() == 2 && s[1] == "count")) {
    if (c.method == "GET") {
      UserIndex& index = Users(realm);
      const bool filtered = Filtered(c);
      // With no filter the count needs no walk: the service accounts are subtracted because the
      // list leaves them out as well.
      if (s.size() == 2 && !filtered) return reply::JSON(200, Json(users.size() - index.ServiceAccounts()));
      // In username order, as far as the page reaches: an exact username is
      // one look-up, other filters are tested user by user.
      std::vector<std::string> candidates;
      const bool exact_name = c.QueryBool("exact") && c.Query("username") && !c.Query("username")->empty();
      // At most one candidate comes out of this. It still passes through take(), so the other
      // filters apply to it too.
      if (exact_name) {
        if (auto id = index.ByUsername(users, Lower(*c.Query("username")))) candidates.push_back(*id);
      }
      const auto first = c.QueryInt("first");
      auto max = c.QueryInt("max");
      // A page holds 100 users unless the request says otherwise; a negative max lifts the limit.
      if (!max) max = 100;
      // A missing or negative start means the beginning.
      const int64_t skip = first && *first > 0 ? *first : 0;
      const bool counting = s.size() == 2;
      // Counts matching users, including those skipped before the page. With first=2 and max=2
      // over matches A to E, A and B raise it to 2, C and D fill the page, and the walk stops
      // before E.
      int64_t seen = 0;
      Json page = Json::array();
      // True while more are wanted.
      auto take = [&](const Json& u) {
        // Service-account users are not listed or counted, as on the real server.
        if (u.contains("serviceAccountClientLink") || !UserMatches(c, realm, u)) return true;
        if (counting) {
          ++seen;
          return true;
        }
        if (seen++ < skip) return true;
        // Needed for max=0, where the page is full before the first user is added.
        if (*max >= 0 && static_cast<int64_t>(page.size()) >= *max) return false;
        page.push_back(UserOut(realm, u));
        // Stops as soon as the page fills, so no further user is tested.
        return *max < 0 || static_cast<int64_t>(page.size()) < *max;
      };
      if (exact_name) {
        for (const auto& id : candidates) take(users[id]);
      } else {
        for (const auto& [name, id] : index.InUsernameOrder()) {
          auto u = users.find(id);
          // An index entry without a user record is passed over.
          if (u != users.end() && !take(*u)) break;
        }
      }
      if (counting) return reply::JSON(200, Json(seen));
      return reply::JSON(200, page);
    }
    if (c.method == "POST" && s.size() == 1) {
      const Json& b = c.Body();
      // User names are stored in lower case, which is what lets the index find them whatever case
      // was sent.
      std::string username = Lower(StringMember(b, "username"));
      if (username.empty()) return reply::Error(400, "errorMessage", "User name is missing");
      UserIndex& index = Users(realm);
      if (index.ByUsername(users, username)) return reply::Error(409, "errorMessage", "User exists with same username");
      std::string email = Lower(StringMember(b, "email"));
      // The empty last argument means that no user is exempt; an update passes the user's own id
      // there.
      if (index.EmailTaken(users, email, "")) return reply::Error(409, "errorMessage", "User exists with same email");
      std::string id = NewID();
      Json user = b;
      // These do not belong in the record: passwords go through StorePassword, memberships have
      // their own map, and "totp" is computed when the user is read.
      for (const char* k : {"credentials", "groups", "access", "totp"}) user.erase(k);
      user["id"] = id;
      user["username"] = username;
      if (!email.empty()) user["email"] = email;
      if (!user.contains("enabled")) user["enabled"] = false;
      if (!user.contains("attributes")) user["attributes"] = Json::object();
      user["createdTimestamp"] = NowMillis();
      // Passwords are checked before the user is stored, so a refused one leaves no half-made user
      // behind. The second pass below stores them once the record and its index entry exist.
      if (b.contains("credentials") && b["credentials"].is_array()) {
        for (const auto& cred : b["credentials"]) {
          if (StringMember(cred, "type") != "password") continue;
          if (auto refused = CheckPassword(realm, user, StringMember(cred, "value"))) {
            http::Response r = reply::JSON(400, Json::parse(*refused));
            return r;
          }
        }
      }
      users[id] = user;
      index.Added(users[id]);
      if (b.contains("credentials") && b["credentials"].is_array()) {
        for (const auto& cred : b["credentials"]) {
          if (StringMember(cred, "type") == "password") {
            StorePassword(realm, id, StringMember(cred, "value"), cred.value("temporary", false));
          }
        }
      }
      Emit(realm, "CREATE", id, c);
      return reply::Created(base + id);
    }
    return reply::NotServed(c);
  }

  const std::string& id = s[1];
  if (!users.contains(id)) return reply::Error(404, "error", "User not found");
  Json& user = users[id];

  if (s.size() == 2) {
    if (c.method == "GET") return reply::JSON(200, UserOut(realm, user));
    if (c.method == "PUT") {
      const Json& b = c.Body();
      std::string email = Lower(StringMember(b, "email"));
      UserIndex& index = Users(realm);
      // The user's own id is exempt, so sending back an unchanged address is no conflict.
      if (b.contains("email") && index.EmailTaken(users, email, id)) {
        return reply::Error(409, "errorMessage", "User exists with same email");
      }
      // The index is told of the record as it was, then of the record as it is after the edits. No
      // return may be put between the two calls, or the user would stay missing from the index.
      index.Removed(user);
      for (auto it = b.begin(); it != b.end(); ++it) {
        const std::string& k = it.key();
        // Identity and creation time are fixed, and the other three are not kept in the record;
        // sent values are ignored without an error.
        if (k == "id" || k == "createdTimestamp" || k == "credentials" || k == "totp" || k == "access") continue;
        // Without the realm's permission a changed name is dropped while the rest of the update
        // still applies.
        if (k == "username" && !realm["rep"].value("editUsernameAllowed", false)) continue;
        user[k] = *it;
      }
      // The loop above copied the address as sent; this puts the lower-case form in its place, as
      // on creation.
      if (b.contains("email")) user["email"] = email;
      if (b.contains("username") && realm["rep"].value("editUsernameAllowed", false)) {
        // Restores the lower-case form that the index look-ups by name rely on.
        user["username"] = Lower(StringMember(b, "username"));
      }
      index.Added(user);
      Emit(realm, "UPDATE", id, c);
      return reply::NoContent();
    }
    if (c.method == "DELETE") {
      // These maps are keyed by user id, so one erase each is enough; sessions are keyed by their
      // own id and have to be scanned for the user.
      for (const char* part : {"passwords", "credentials", "federated", "memberships", "userRoles"}) {
        realm[part].erase(id);
      }
      for (auto it = realm["sessions"].begin(); it != realm["sessions"].end();) {
        it = StringMember(*it, "userId") == id ? realm["sessions"].erase(it) : std::next(it);
      }
      // Has to come before the erase, since "user" refers into the map and would dangle
      // afterwards.
      Users(realm).Removed(user);
      users.erase(id);
      Emit(realm, "DELETE", id, c);
      return reply::NoContent();
    }
    return reply::NotServed(c);
  }

  const std::string& sub = s[2];
  if (sub == "reset-password" && c.method == "PUT" && s.size() == 3) {
    const Json& b = c.Body();
    std::string password = StringMember(b, "value");
    if (password.empty()) return reply::Error(400, "error", "Password cannot be empty");
    // The check comes first, so a refused password leaves the old one in force.
    if (auto refused = CheckPassword(realm, user, password)) return reply::JSON(400, Json::parse(*refused));
    StorePassword(realm, id, password, b.value("temporary", false));
    return reply::NoContent();
  }
  if (sub == "groups") {
    Json& mine = realm["memberships"][id];
    if (!mine.is_array()) mine = Json::array();
    if (s.size() == 3 || (s.size() == 4 && s[3] == "count" && c.method == "GET")) {
      if (c.method != "GET") return reply::NotServed(c);
      Json matched = Json::array();
      auto search = c.Query("search");
      // Brief unless asked otherwise, so attributes are left out by default.
      bool brief = c.Query("briefRepresentation") ? c.QueryBool("briefRepresentation") : true;
      // Walks the realm's groups rather than the user's ids, which gives name order and passes
      // over ids with no group behind them.
      for (const auto& g : SortedBy(realm["groups"], "name")) {
        if (!HasValue(mine, StringMember(g, "id"))) continue;
        if (search && !search->empty() && !ContainsFold(StringMember(g, "name"), *search)) continue;
        Json one = GroupOut(realm["groups"], g, brief);
        one.erase("subGroups");  // the member's own groups, not their trees
        matched.push_back(std::move(one));
      }
      // The count is taken before paging, so it covers the matches as a whole.
      if (s.size() == 4) return reply::JSON(200, Json{{"count", matched.size()}});
      return reply::JSON(200, Page(matched, c.QueryInt("first"), c.QueryInt("max")));
    }
    if (s.size() == 4) {
      const std::string& gid = s[3];
      if (!realm["groups"].contains(gid)) return reply::Error(404, "error", "Could not find group by id");
      if (c.method == "PUT") {
        // Joining twice leaves a single entry, and leaving a group the user is not in also
        // succeeds.
        if (!HasValue(mine, gid)) mine.push_back(gid);
        return reply::NoContent();
      }
      if (c.method == "DELETE") {
        EraseValue(mine, gid);
        return reply::NoContent();
      }
    }
    return reply::NotServed(c);
  }
  if (sub == "sessions" && c.method == "GET" && s.size() == 3) {
    Json out = Json::array();
    for (const auto& [sid, sess] : realm["sessions"].items()) {
      if (StringMember(sess, "userId") == id) out.push_back(sess);
    }
    return reply::JSON(200, out);
  }
  if (sub == "logout" && c.method == "POST" && s.size() == 3) {
    // Logging out ends the user's sessions; the user and the credentials stay as they are.
    for (auto it = realm["sessions"].begin(); it != realm["sessions"].end();) {
      it = StringMember(*it, "userId") == id ? realm["sessions"].erase(it) : std::next(it);
    }
    return reply::NoContent();
  }
  if (sub == "federated-identity") {
    Json& links = realm["federated"][id];
    if (!links.is_array()) links = Json::array();
    if (s.size() == 3 && c.method == "GET") return reply::JSON(200, links);
    if (s.size() == 4) {
      const std::string& provider = s[3];
      // Looked up once for both methods: adding needs the link to be absent, removing needs it to
      // be present. A user has at most one link per provider.
      auto it = std::find_if(links.begin(), links.end(),
                             [&](const Json& l) { return StringMember(l, "identityProvider") == provider; });
      if (c.method == "POST") {
        if (!realm["idps"].contains(provider)) return reply::Error(404, "error", "Could not find identity provider");
        if (it != links.end()) return reply::Error(409, "errorMessage", "User is already linked with provider");
        Json link = c.Body();
        // The provider named in the path replaces whatever the body says, after it was checked
        // against the realm's providers.
        link["identityProvider"] = provider;
        links.push_back(link);
        return reply::NoContent();
      }
      if (c.method == "DELETE") {
        if (it == links.end()) return reply::Error(404, "error", "Link not found");
        links.erase(it);
        return reply::NoContent();
      }
    }
    return reply::NotServed(c);
  }
  if (sub == "credentials") {
    Json& creds = realm["credentials"][id];
    if (!creds.is_array()) creds = Json::array();
    if (s.size() == 3 && c.method == "GET") {
      // Never the secret part, as the real server keeps it to itself.
      Json listed = creds;
      for (auto& cred : listed) cred.erase("value");
      return reply::JSON(200, listed);
    }
    if (s.size() == 4 && c.method == "DELETE") {
      auto it = std::find_if(creds.begin(), creds.end(), [&](const Json& cr) { return StringMember(cr, "id") == s[3]; });
      if (it == creds.end()) return reply::Error(404, "error", "Credential not found");
      // The password itself is kept in a separate map and has to go with its credential. The type
      // is read before the erase, which invalidates the iterator.
      if (StringMember(*it, "type") == "password") realm["passwords"].erase(id);
      creds.erase(it);
      return reply::NoContent();
    }
    // Test helper: POST credentials {"type":"otp"} gives the user an OTP
    // credential; its "value", when given, is the one-time password the
    // browser flow takes (as "totp").
    if (s.size() == 3 && c.method == "POST") {
      // Each post adds a further credential, without looking for one of the same type.
      Json cred{{"id", NewID()}, {"type", StringMember(c.Body(), "type")}, {"createdDate", NowMillis()}};
      if (!StringMember(c.Body(), "value").empty()) cred["value"] = StringMember(c.Body(), "value");
      creds.push_back(cred);
      return reply::Created(base + id + "/credentials/" + cred["id"].get<std::string>());
    }
    return reply::NotServed(c);
  }
  if (sub == "role-mappings" && s.size() >= 5 && s[3] == "clients") {
    Json& held = realm["userRoles"][id];
    if (!held.is_array()) held = Json::array();
    // The effective roles are the user's own and those of the groups joined, both expanded. A role
    // reached by several ways appears once, because ExpandComposites skips what the list already
    // has.
    Json effective = Json::array();
    for (const auto& rid : held) ExpandComposites(realm, rid.get<std::string>(), effective);
    if (realm["memberships"].contains(id)) {
      for (const auto& gid : realm["memberships"][id]) {
        const Json& g = realm["groupRoles"][gid.get<std::string>()];
        // A group without roles gives null here, as [] on a changeable document creates the
        // missing entry.
        if (g.is_array()) {
          for (const auto& rid : g) ExpandComposites(realm, rid.get<std::string>(), effective);
        }
      }
    }
    bool composite = s.size() == 6 && s[5] == "composite";
    // Six segments are valid only when the last one is "composite"; longer paths are not served.
    if (s.size() > 6 || (s.size() == 6 && !composite)) return reply::NotServed(c);
    return RoleMappings(c, realm, held, s[4], composite, &effective);
  }
  return reply::NotServed(c);
}

// Groups are stored flat, keyed by id, and the tree exists only through "parentId"; a group
// without one is at the top level. Paths and subgroups are worked out when a group is answered.
http::Response IdentityServer::AdminGroups(Call& c, Json& realm) {
  const auto& s = c.seg;
  Json& groups = realm["groups"];
  // Names are unique among siblings (top-level groups are siblings too).
  auto name_taken = [&](const std::string& name, const std::string& parent, const std::string& except) {
    for (const auto& [gid, g] : groups.items()) {
      // "except" leaves out the group being renamed, so that keeping its own name is no conflict.
      if (gid != except && StringMember(g, "parentId") == parent && StringMember(g, "name") == name) return true;
    }
    return false;
  };
  if (s.size() == 1 || (s.size() == 2 && s[1] == "count")) {
    if (c.method == "GET") {
      auto search = c.Query("search");
      bool brief = c.QueryBool("briefRepresentation");
      Json matched = Json::array();
      // The top-level groups, each with its subgroups.
      for (const auto& g : SortedBy(groups, "name")) {
        if (!StringMember(g, "parentId").empty()) continue;
        // The search looks at top-level names only: a match brings its whole tree, while a
        // subgroup's matching name does not bring up its parent.
        if (search && !search->empty() && !ContainsFold(StringMember(g, "name"), *search)) continue;
        matched.push_back(GroupOut(groups, g, brief));
      }
      // Counts the top-level groups found, not the subgroups inside them.
      if (s.size() == 2) return reply::JSON(200, Json{{"count", matched.size()}});
      return reply::JSON(200, Page(matched, c.QueryInt("first"), c.QueryInt("max")));
    }
    if (c.method == "POST" && s.size() == 1) {
      std::string name = StringMember(c.Body(), "name");
      if (name.empty()) return reply::Error(400, "errorMessage", "Group name is missing");
      if (name_taken(name, "", "")) {
        return reply::Error(409, "errorMessage", "Top level group named '" + name + "' already exists.");
      }
      std::string id = NewID();
      // No "parentId" is set, which is what marks the group as top level.
      Json g{{"id", id}, {"name", name}, {"attributes", c.Body().value("attributes", Json::object())}};
      groups[id] = g;
      return reply::Created(c.base_url + "/auth/admin/realms/" + http::PathEscape(c.realm) + "/groups/" + id);
    }
    return reply::NotServed(c);
  }
  const std::string& id = s[1];
  if (!groups.contains(id)) return reply::Error(404, "error", "Could not find group by id");
  Json& group = groups[id];
  if (s.size() == 2) {
    if (c.method == "GET") return reply::JSON(200, GroupOut(groups, group, false));
    if (c.method == "PUT") {
      const Json& b = c.Body();
      std::string name = StringMember(b, "name");
      // Compared among the siblings under the group's present parent; an update does not move a
      // group, as a sent parent is ignored.
      if (!name.empty() && name_taken(name, StringMember(group, "parentId"), id)) {
        return reply::Error(409, "errorMessage", "Sibling group named '" + name + "' already exists.");
      }
      if (!name.empty()) group["name"] = name;
      // Attributes are replaced as a whole when sent and kept when absent.
      if (b.contains("attributes")) group["attributes"] = b["attributes"];
      return reply::NoContent();
    }
    if (c.method == "DELETE") {
      // Its subgroups go with it.
      for (const auto& gone : GroupTree(groups, id)) {
        for (auto& [uid, list] : realm["memberships"].items()) EraseValue(list, gone);
        realm["groupRoles"].erase(gone);
        groups.erase(gone);
      }
      // One event is sent, for the group named in the request, not for its subgroups.
      EmitAdmin(realm, "GROUP", "DELETE", id, c);
      return reply::NoContent();
    }
    return reply::NotServed(c);
  }
  if (s[2] == "children" && s.size() == 3) {
    if (c.method == "GET") {
      Json children = Json::array();
      for (const auto& g : SortedBy(groups, "name")) {
        if (StringMember(g, "parentId") == id) children.push_back(GroupOut(groups, g, c.QueryBool("briefRepresentation")));
      }
      return reply::JSON(200, Page(children, c.QueryInt("first"), c.QueryInt("max")));
    }
    if (c.method == "POST") {
      std::string name = StringMember(c.Body(), "name");
      if (name.empty()) return reply::Error(400, "errorMessage", "Group name is missing");
      // The same name may be used under different parents, as only this group's direct children
      // are compared.
      if (name_taken(name, id, "")) {
        return reply::Error(409, "errorMessage", "Sibling group named '" + name + "' already exists.");
      }
      std::string child = NewID();
      // The parent comes from the path and was checked to exist above.
      groups[child] = Json{
          {"id", child}, {"name", name}, {"parentId", id}, {"attributes", c.Body().value("attributes", Json::object())}};
      return reply::Created(c.base_url + "/auth/admin/realms/" + http::PathEscape(c.realm) + "/groups/" + child);
    }
    return reply::NotServed(c);
  }
  if (s[2] == "members" && s.size() == 3 && c.method == "GET") {
    auto search = c.Query("search");
    Json matched = Json::array();
    Json& users = realm["users"];
    // Membership is stored per user, so the users are walked to find a group's members; using the
    // index puts them in username order.
    for (const auto& [name, uid] : Users(realm).InUsernameOrder()) {
      auto found = users.find(uid);
      if (found == users.end()) continue;
      const Json& u = *found;
      // A user without an entry counts as having no groups; value() gives the default without
      // adding an entry.
      const Json& mine = realm["memberships"].value(StringMember(u, "id"), Json::array());
      if (!HasValue(mine, id)) continue;
      if (search && !search->empty() && !ContainsFold(StringMember(u, "username"), *search)) continue;
      matched.push_back(UserOut(realm, u));
    }
    // Cut to a page only after the matches have been collected, unlike the user list, which stops
    // early.
    return reply::JSON(200, Page(matched, c.QueryInt("first"), c.QueryInt("max")));
  }
  if (s[2] == "role-mappings" && s.size() >= 5 && s[3] == "clients") {
    Json& held = realm["groupRoles"][id];
    if (!held.is_array()) held = Json::array();
    // For a group the effective roles are its own, expanded through their composites.
    Json effective = Json::array();
    for (const auto& rid : held) ExpandComposites(realm, rid.get<std::string>(), effective);
    bool composite = s.size() == 6 && s[5] == "composite";
    if (s.size() > 6 || (s.size() == 6 && !composite)) return reply::NotServed(c);
    return RoleMappings(c, realm, held, s[4], composite, &effective);
  }
  return reply::NotServed(c);
}

// Serves one request, ending a single session by its id; the user's other sessions go on.
http::Response IdentityServer::AdminSessions(Call& c, Json& realm) {
  if (c.seg.size() == 2 && c.method == "DELETE") {
    if (!realm["sessions"].contains(c.seg[1])) return reply::Error(404, "error", "Session not found");
    realm["sessions"].erase(c.seg[1]);
    return reply::NoContent();
  }
  return reply::NotServed(c);
}

}  // namespace orvane::standins::identity
