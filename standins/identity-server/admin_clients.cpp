// Clients (secrets, session counts, protocol mappers), client scopes and
// client roles with their composites.
#include <algorithm>

#include "pkg/http/client.h"
#include "standins/identity-server/call.h"

namespace orvane::standins::identity {

namespace {

// Picks the client's roles from the realm's single role table by containerId and returns sorted
// copies, so changing the result does not change the realm. `realm` must have "roles": a const
// lookup does not create it.
Json RolesOfClient(const Json& realm, const std::string& client_id) {
  Json out = Json::array();
  for (const auto& [id, r] : realm["roles"].items()) {
    if (StringMember(r, "containerId") == client_id) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return StringMember(a, "name") < StringMember(b, "name"); });
  return out;
}

// Returns the role's id, its key in the table, or an empty string when the client has no role of
// that name.
std::string FindRole(const Json& realm, const std::string& client_id, const std::string& name) {
  for (const auto& [id, r] : realm["roles"].items()) {
    if (StringMember(r, "containerId") == client_id && StringMember(r, "name") == name) return id;
  }
  return {};
}

bool Holds(const Json& lists, const std::string& holder, const std::string& role_id) {
  // `lists` maps a holder's id to an array of role ids. The contains test has to come first, as a
  // const lookup needs an existing key.
  if (!lists.contains(holder) || !lists[holder].is_array()) return false;
  const Json& l = lists[holder];
  return std::find(l.begin(), l.end(), Json(role_id)) != l.end();
}

// A role's composite flag follows its list of children.
void SyncComposite(Json& realm, const std::string& role_id) {
  const Json& kids = realm["composites"].value(role_id, Json::array());
  // Indexing would create a missing role, so callers check that it exists first.
  realm["roles"][role_id]["composite"] = !kids.empty();
}

}  // namespace

// Routes by the number of path segments: one for the collection, two for a single client, more for
// what belongs to it. The first segment is read unchecked, so the caller must pass at least one.
// Changes are made in `realm` in place.
http::Response IdentityServer::AdminClients(Call& c, Json& realm) {
  const auto& s = c.seg;
  if (s[0] == "client-scopes") {
    if (s.size() == 1 && c.method == "GET") return reply::JSON(200, MemberValues(realm["scopes"]));
    return reply::NotServed(c);
  }
  Json& clients = realm["clients"];
  std::string base = c.base_url + "/auth/admin/realms/" + http::PathEscape(c.realm) + "/clients/";
  // Compares the clientId member, not the key. `except` is the client being updated, which may
  // keep its own name.
  auto id_taken = [&](const std::string& client_id, const std::string& except) {
    for (const auto& [id, cl] : clients.items()) {
      if (id != except && StringMember(cl, "clientId") == client_id) return true;
    }
    return false;
  };

  if (s.size() == 1) {
    if (c.method == "GET") {
      auto client_id = c.Query("clientId");
      bool search = c.QueryBool("search");
      Json matched = Json::array();
      for (const auto& cl : MemberValues(clients)) {
        if (client_id && !client_id->empty()) {
          std::string have = StringMember(cl, "clientId");
          if (search ? !ContainsFold(have, *client_id) : have != *client_id) continue;
        }
        matched.push_back(cl);
      }
      // Sorted before Page cuts the list, so that successive first/max windows fit together.
      std::sort(matched.begin(), matched.end(),
                [](const Json& a, const Json& b) { return StringMember(a, "clientId") < StringMember(b, "clientId"); });
      return reply::JSON(200, Page(matched, c.QueryInt("first"), c.QueryInt("max")));
    }
    if (c.method == "POST") {
      Json cl = c.Body();
      std::string client_id = StringMember(cl, "clientId");
      if (client_id.empty()) return reply::Error(400, "errorMessage", "Client id is missing");
      if (id_taken(client_id, "")) return reply::Error(409, "errorMessage", "Client " + client_id + " already exists");
      std::string id = StringMember(cl, "id");
      // An id from the body is kept if it is free; otherwise a new one is made, so an existing
      // client is never overwritten.
      if (id.empty() || clients.contains(id)) id = NewID();
      cl["id"] = id;
      // Only a client that is not public gets a secret, and one given in the body is kept.
      if (!cl.value("publicClient", false) && StringMember(cl, "secret").empty()) cl["secret"] = RandomToken(24);
      if (!cl.contains("protocolMappers")) cl["protocolMappers"] = Json::array();
      if (!cl.contains("enabled")) cl["enabled"] = true;
      clients[id] = cl;
      return reply::Created(base + id);
    }
    return reply::NotServed(c);
  }

  const std::string& id = s[1];
  // Must come before the lookup below, which would otherwise add an empty entry under an unknown
  // id.
  if (!clients.contains(id)) return reply::Error(404, "error", "Could not find client");
  Json& client = clients[id];
  if (s.size() == 2) {
    if (c.method == "GET") return reply::JSON(200, client);
    if (c.method == "PUT") {
      Json updated = c.Body();
      std::string client_id = StringMember(updated, "clientId");
      if (!client_id.empty() && id_taken(client_id, id)) {
        return reply::Error(409, "errorMessage", "Client " + client_id + " already exists");
      }
      // A merge, not a replacement: {"enabled": false} changes that member alone. `id` is skipped
      // because it must stay equal to the key in `clients`.
      for (auto it = updated.begin(); it != updated.end(); ++it) {
        if (it.key() != "id") client[it.key()] = *it;
      }
      return reply::NoContent();
    }
    if (c.method == "DELETE") {
      // The client's roles go with it. erase returns the next position, which is why the loop
      // header has no increment.
      for (auto it = realm["roles"].begin(); it != realm["roles"].end();) {
        it = StringMember(*it, "containerId") == id ? realm["roles"].erase(it) : std::next(it);
      }
      // `client` refers to the erased entry and must not be used from here on.
      clients.erase(id);
      return reply::NoContent();
    }
    return reply::NotServed(c);
  }

  const std::string& sub = s[2];
  if (sub == "client-secret" && s.size() == 3) {
    if (client.value("publicClient", false)) return reply::Error(400, "error", "Public clients have no secret");
    // POST makes a new secret and then shares the reply with GET, so the caller receives the new
    // value.
    if (c.method == "POST") client["secret"] = RandomToken(24);
    if (c.method == "GET" || c.method == "POST") {
      return reply::JSON(200, Json{{"type", "secret"}, {"value", StringMember(client, "secret")}});
    }
    return reply::NotServed(c);
  }
  if (sub == "session-count" && s.size() == 3 && c.method == "GET") {
    int64_t n = 0;
    for (const auto& [sid, sess] : realm["sessions"].items()) {
      // Sessions list clients by id, not by clientId, and each session counts once.
      if (sess.contains("clients") && sess["clients"].contains(id)) ++n;
    }
    return reply::JSON(200, Json{{"count", n}});
  }
  if (sub == "protocol-mappers" && s.size() >= 4 && s[3] == "models") {
    Json& mappers = client["protocolMappers"];
    // A missing or mistyped member becomes an empty array, even on GET, so the loop and push_back
    // below have an array to work on.
    if (!mappers.is_array()) mappers = Json::array();
    if (s.size() == 4 && c.method == "GET") return reply::JSON(200, mappers);
    if (s.size() == 4 && c.method == "POST") {
      Json m = c.Body();
      std::string name = StringMember(m, "name");
      for (const auto& existing : mappers) {
        if (StringMember(existing, "name") == name) {
          return reply::Error(409, "errorMessage", "Protocol mapper exists with same name");
        }
      }
      // Replaces any id sent in the body.
      m["id"] = NewID();
      mappers.push_back(m);
      return reply::Created(base + id + "/protocol-mappers/models/" + m["id"].get<std::string>());
    }
    return reply::NotServed(c);
  }
  if (sub == "roles") {
    if (s.size() == 3) {
      if (c.method == "GET") {
        auto search = c.Query("search");
        Json matched = Json::array();
        // These arrive sorted by name, so the filtered list needs no sort before Page.
        for (const auto& r : RolesOfClient(realm, id)) {
          if (search && !search->empty() && !ContainsFold(StringMember(r, "name"), *search)) continue;
          matched.push_back(r);
        }
        return reply::JSON(200, Page(matched, c.QueryInt("first"), c.QueryInt("max")));
      }
      if (c.method == "POST") {
        const Json& b = c.Body();
        std::string name = StringMember(b, "name");
        if (name.empty()) return reply::Error(400, "errorMessage", "Role name is missing");
        if (!FindRole(realm, id, name).empty()) {
          return reply::Error(409, "errorMessage", "Role with name " + name + " already exists");
        }
        std::string rid = NewID();
        Json role = b;
        // Set after the body is copied, so the body cannot choose the role's id, its client or its
        // composite flag.
        role["id"] = rid;
        role["clientRole"] = true;
        role["composite"] = false;
        role["containerId"] = id;
        if (!role.contains("attributes")) role["attributes"] = Json::object();
        realm["roles"][rid] = role;
        return reply::Created(base + id + "/roles/" + http::PathEscape(name));
      }
      return reply::NotServed(c);
    }
    // The path gives the role's name; everything below works with the id found for it.
    std::string rid = FindRole(realm, id, s[3]);
    if (rid.empty()) return reply::Error(404, "error", "Could not find role");
    Json& role = realm["roles"][rid];
    if (s.size() == 4) {
      if (c.method == "GET") return reply::JSON(200, role);
      if (c.method == "PUT") {
        const Json& b = c.Body();
        std::string name = StringMember(b, "name");
        // The clash test runs only when the name changes; otherwise FindRole would find this very
        // role and answer 409.
        if (!name.empty() && name != StringMember(role, "name") && !FindRole(realm, id, name).empty()) {
          return reply::Error(409, "errorMessage", "Role with name " + name + " already exists");
        }
        // Only these three members can change; id, containerId and composite keep their values.
        for (const char* k : {"name", "description", "attributes"}) {
          if (b.contains(k)) role[k] = b[k];
        }
        return reply::NoContent();
      }
      if (c.method == "DELETE") {
        realm["roles"].erase(rid);
        // Drops the role's own list of children along with it. `role` is no longer valid after the
        // erase above.
        realm["composites"].erase(rid);
        return reply::NoContent();
      }
      return reply::NotServed(c);
    }
    if (s.size() == 5 && c.method == "GET" && (s[4] == "users" || s[4] == "groups")) {
      bool users = s[4] == "users";
      Json out = Json::array();
      for (const auto& [hid, holder] : realm[users ? "users" : "groups"].items()) {
        // Looks only at roles given directly to the user or group; roles reached through a
        // composite are not followed.
        if (Holds(realm[users ? "userRoles" : "groupRoles"], hid, rid)) out.push_back(holder);
      }
      return reply::JSON(200, Page(out, c.QueryInt("first"), c.QueryInt("max")));
    }
  }
  return reply::NotServed(c);
}

// Works on a role by its id, whatever client it belongs to: reading, deleting, and editing its
// children. A composite role's children are kept as an array of ids in realm["composites"], under
// the parent's id.
http::Response IdentityServer::AdminRolesByID(Call& c, Json& realm) {
  const auto& s = c.seg;
  if (s.size() < 2) return reply::NotServed(c);
  const std::string& rid = s[1];
  if (!realm["roles"].contains(rid)) return reply::Error(404, "error", "Could not find role");
  if (s.size() == 2) {
    if (c.method == "GET") return reply::JSON(200, realm["roles"][rid]);
    if (c.method == "DELETE") {
      realm["roles"].erase(rid);
      realm["composites"].erase(rid);
      return reply::NoContent();
    }
    return reply::NotServed(c);
  }
  if (s[2] != "composites") return reply::NotServed(c);
  // The lookup creates a null entry for a role without children, and the next line makes it an
  // empty array.
  Json& kids = realm["composites"][rid];
  if (!kids.is_array()) kids = Json::array();
  if (s.size() == 5 && s[3] == "clients" && c.method == "GET") {
    Json out = Json::array();
    for (const auto& k : kids) {
      std::string kid = k.get<std::string>();
      // A child's id can outlast its role, since deleting a role removes only its own list. The
      // contains test skips such ids and keeps the lookup from creating an entry.
      if (realm["roles"].contains(kid) && StringMember(realm["roles"][kid], "containerId") == s[4]) {
        out.push_back(realm["roles"][kid]);
      }
    }
    return reply::JSON(200, out);
  }
  if (s.size() != 3) return reply::NotServed(c);
  if (c.method == "GET") {
    Json out = Json::array();
    for (const auto& k : kids) {
      if (realm["roles"].contains(k.get<std::string>())) out.push_back(realm["roles"][k.get<std::string>()]);
    }
    return reply::JSON(200, out);
  }
  if (c.method != "POST" && c.method != "DELETE") return reply::NotServed(c);
  if (!c.json || !c.json->is_array()) return reply::Error(400, "error", "a JSON array of roles is expected");
  // All ids are checked before the list is touched, so one unknown id gives 404 and leaves the
  // children as they were.
  for (const auto& r : *c.json) {
    std::string kid = StringMember(r, "id");
    if (!realm["roles"].contains(kid)) return reply::Error(404, "error", "Could not find composite role");
  }
  for (const auto& r : *c.json) {
    std::string kid = StringMember(r, "id");
    auto at = std::find(kids.begin(), kids.end(), Json(kid));
    // A child already listed and the role itself are passed over: posting A and B to role A, which
    // already holds B, changes nothing. Deleting an id that is not listed is no error either.
    if (c.method == "POST" && at == kids.end() && kid != rid) kids.push_back(kid);
    if (c.method == "DELETE" && at != kids.end()) kids.erase(at);
  }
  // Has to follow the edits, since the flag is worked out from the list as it now stands.
  SyncComposite(realm, rid);
  return reply::NoContent();
}

}  // namespace orvane::standins::identity
