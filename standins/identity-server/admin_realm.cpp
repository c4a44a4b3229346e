// The realm record, authentication flows and executions, identity providers
// with mappers, components and user-storage synchronisation.
#include <algorithm>

#include "pkg/http/client.h"
#include "standins/identity-server/call.h"
#include "standins/identity-server/ldap_sync.h"

namespace orvane::standins::identity {

namespace {

// Answers admin requests on a realm held as one JSON document, editing its records in place
// through references. Below the realm record itself, the handlers choose a branch by the number
// and text of the path segments in c.seg and by the method, and turn down what they do not know
// with reply::NotServed. Flows are stored by id but their executions by flow alias, and
// identity-provider mappers by provider alias, so deleting an owner has to clear the second map as
// well. The free functions hold the merge rules for mail settings and component settings.
const Json* FlowByAlias(const Json& realm, const std::string& alias) {
  // Flows are keyed by id, so an alias needs a scan. The realm is const here and [] cannot add a
  // missing key, so "flows" must already exist. The pointer returned leads into the realm and is
  // good until that flow is erased.
  for (const auto& [id, f] : realm["flows"].items()) {
    if (StringMember(f, "alias") == alias) return &f;
  }
  return nullptr;
}

// The mail settings a realm update stores: the sent map replaces the old
// one whole, every value kept as text (the real server holds a map of
// texts), and the masked password "**********" stands for the stored one.
Json SmtpServer(const Json& sent, const Json& stored) {
  if (!sent.is_object()) return sent;
  Json out = Json::object();
  for (const auto& [k, v] : sent.items()) {
    // A null setting is dropped; since the old map is not merged in, that removes it.
    if (v.is_null()) continue;
    // A string is copied as it is because dump() would put quotes round it; other values become
    // their JSON text, so 587 turns into "587" and true into "true".
    out[k] = v.is_string() ? v : Json(v.dump());
  }
  // By now the values are strings, so value() with a text default cannot meet a number or a
  // boolean, which would make it throw.
  if (out.value("password", "") == "**********") {
    if (stored.is_object() && stored.contains("password")) {
      out["password"] = stored["password"];
    } else {
      // With nothing stored to stand for, the mask is removed so that it does not become the
      // password itself.
      out.erase("password");
    }
  }
  return out;
}

// A component update that sends the mask "**********" for a secret setting
// (the LDAP bind credential) keeps the stored secret, as the real server does.
void KeepMaskedSecrets(Json& sent, const Json& stored) {
  auto config = sent.find("config");
  auto before = stored.find("config");
  // Both sides need a config object: without one there is either no mask to replace or no secret
  // to restore.
  if (config == sent.end() || !config->is_object() || before == stored.end() || !before->is_object()) return;
  for (const char* key : {"bindCredential"}) {
    auto it = config->find(key);
    // Settings are arrays of texts, so the mask is recognised only as a one-element array holding
    // exactly that text; a different value counts as a new secret.
    if (it != config->end() && *it == Json::array({"**********"}) && before->contains(key)) *it = (*before)[key];
  }
}

// A component update as the real server applies it: the top-level members
// the record carries (name, parent, provider, type, sub-type) replace the
// stored ones and absent or null ones are kept; each setting the record
// names is replaced, or removed when its value is empty or blank, and the
// settings it does not name are kept. The id never changes.
bool BlankSetting(const Json& values) {
  // Only the first element decides, and the tests run in this order so that values[0] is read from
  // a non-empty array. [], [""], ["  "] and a bare "x" are blank, while ["a", ""] is not.
  return !values.is_array() || values.empty() || !values[0].is_string() ||
         values[0].get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos;
}

// A new component keeps its non-blank settings only, as on the real server.
void DropBlankSettings(Json& comp) {
  auto config = comp.find("config");
  if (config == comp.end() || !config->is_object()) return;
  // erase() returns the iterator after the removed entry, so the loop steps forward itself only
  // when it keeps one.
  for (auto it = config->begin(); it != config->end();) it = BlankSetting(it.value()) ? config->erase(it) : std::next(it);
}

// Merges into the stored record in place. With stored settings a=["1"], b=["2"] and sent a=[""],
// c=["3"], the result is b=["2"], c=["3"]. Masked secrets have to be put back by KeepMaskedSecrets
// beforehand, because a mask is not blank and would be stored as a value here.
void UpdateComponent(Json& stored, const Json& sent) {
  for (const char* member : {"name", "parentId", "providerId", "providerType", "subType"}) {
    auto it = sent.find(member);
    if (it != sent.end() && it->is_string()) stored[member] = *it;
  }
  auto config = sent.find("config");
  if (config == sent.end() || !config->is_object()) return;
  Json& kept = stored["config"];
  // A component created without settings has none to merge into, so an empty object is put in
  // place first.
  if (!kept.is_object()) kept = Json::object();
  for (auto it = config->begin(); it != config->end(); ++it) {
    if (BlankSetting(it.value())) {
      kept.erase(it.key());
    } else {
      kept[it.key()] = it.value();
    }
  }
}

}  // namespace

// Works on realm["rep"], the part of the realm document that clients see; users, flows and the
// other maps beside it are not part of the answer.
http::Response IdentityServer::AdminRealm(Call& c, Json& realm) {
  if (c.method == "GET") return reply::JSON(200, realm["rep"]);
  if (c.method == "PUT") {
    // The update sets the top-level members the record carries and keeps
    // every other one.
    const Json& b = c.Body();
    if (!b.is_object()) return reply::Error(400, "error", "Realm representation must be a JSON object");
    Json& rep = realm["rep"];
    for (auto it = b.begin(); it != b.end(); ++it) {
      if (it.key() == "smtpServer") {
        // The old settings are read as a copy before the assignment, so SmtpServer can still find
        // the stored password while its result replaces the map.
        rep["smtpServer"] = SmtpServer(*it, rep.value("smtpServer", Json::object()));
      } else if (it.key() != "realm" && it.key() != "id") {
        rep[it.key()] = *it;
      }
    }
    return reply::NoContent();
  }
  if (c.method == "DELETE") {
    if (c.realm == "master") return reply::Error(400, "error", "Can't delete master realm");
    // The realm's entry in keys_ lives outside the database document and has to be removed on its
    // own.
    keys_.erase(c.realm);
    db_["realms"].erase(c.realm);
    return reply::NoContent();
  }
  return reply::NotServed(c);
}

// The third path segment is a flow id when deleting a flow, but a flow alias when it is followed
// by "executions".
http::Response IdentityServer::AdminFlows(Call& c, Json& realm) {
  const auto& s = c.seg;
  if (s.size() < 2 || s[1] != "flows") return reply::NotServed(c);
  std::string base = c.base_url + "/auth/admin/realms/" + http::PathEscape(c.realm) + "/authentication/";
  Json& flows = realm["flows"];
  if (s.size() == 2) {
    if (c.method == "GET") {
      Json out = MemberValues(flows);
      std::sort(out.begin(), out.end(), [](const Json& a, const Json& b) { return StringMember(a, "alias") < StringMember(b, "alias"); });
      return reply::JSON(200, out);
    }
    if (c.method == "POST") {
      Json flow = c.Body();
      std::string alias = StringMember(flow, "alias");
      if (alias.empty()) return reply::Error(400, "errorMessage", "Flow alias is missing");
      // Executions are filed under the alias, so two flows with one alias would share a single
      // list.
      if (FlowByAlias(realm, alias)) return reply::Error(409, "errorMessage", "Flow " + alias + " already exists");
      std::string id = NewID();
      flow["id"] = id;
      // Executions sent along with a new flow are dropped; the flow starts with an empty list, to
      // be filled through the execution branch below.
      flow["authenticationExecutions"] = Json::array();
      flows[id] = flow;
      realm["executions"][alias] = Json::array();
      return reply::Created(base + "flows/" + id);
    }
    return reply::NotServed(c);
  }
  if (s.size() == 3 && c.method == "DELETE") {
    if (!flows.contains(s[2])) return reply::Error(404, "error", "Could not find flow with id");
    if (flows[s[2]].value("builtIn", false)) return reply::Error(400, "error", "Can't delete built in flow");
    // The alias is read from the flow record, so this has to come before the flow is erased.
    realm["executions"].erase(StringMember(flows[s[2]], "alias"));
    flows.erase(s[2]);
    return reply::NoContent();
  }
  if (s.size() >= 4 && s[3] == "executions") {
    const std::string& alias = s[2];
    if (!FlowByAlias(realm, alias)) return reply::Error(404, "error", "Flow not found");
    Json& execs = realm["executions"][alias];
    // A flow without a list yet gets an empty one, so the code below can rely on an array.
    if (!execs.is_array()) execs = Json::array();
    if (s.size() == 4 && c.method == "GET") return reply::JSON(200, execs);
    if (s.size() == 4 && c.method == "PUT") {
      const Json& b = c.Body();
      auto it = std::find_if(execs.begin(), execs.end(), [&](const Json& e) { return StringMember(e, "id") == StringMember(b, "id"); });
      if (it == execs.end()) return reply::Error(404, "error", "Illegal execution");
      std::string requirement = StringMember(b, "requirement");
      // An update without a requirement changes nothing and still succeeds. Other members of the
      // sent execution are ignored.
      if (!requirement.empty()) {
        const Json& choices = it->value("requirementChoices", Json::array());
        // An execution that names no choices takes whatever requirement is sent.
        if (!choices.empty() && std::find(choices.begin(), choices.end(), Json(requirement)) == choices.end()) {
          return reply::Error(400, "error", "Requirement " + requirement + " is not allowed for this execution");
        }
        (*it)["requirement"] = requirement;
      }
      return reply::NoContent();
    }
    if (s.size() == 5 && s[4] == "execution" && c.method == "POST") {
      std::string provider = StringMember(c.Body(), "provider");
      if (provider.empty()) return reply::Error(400, "error", "No provider given");
      std::string id = NewID();
      // A new execution starts disabled at the end of the list. Its index is the list size before
      // the push, so the third one gets 2.
      execs.push_back(Json{{"id", id},
                           {"requirement", "DISABLED"},
                           {"displayName", provider},
                           {"requirementChoices", Json::array({"REQUIRED", "ALTERNATIVE", "DISABLED"})},
                           {"configurable", false},
                           {"authenticationFlow", false},
                           {"providerId", provider},
                           {"level", 0},
                           {"index", static_cast<int>(execs.size())}});
      return reply::Created(base + "executions/" + id);
    }
  }
  return reply::NotServed(c);
}

// Providers are keyed by alias, which is also their path segment, so the alias is checked before
// it is stored and does not change afterwards.
http::Response IdentityServer::AdminIdentityProviders(Call& c, Json& realm) {
  const auto& s = c.seg;
  if (s.size() < 2 || s[1] != "instances") return reply::NotServed(c);
  std::string base = c.base_url + "/auth/admin/realms/" + http::PathEscape(c.realm) + "/identity-provider/instances/";
  Json& idps = realm["idps"];
  if (s.size() == 2) {
    if (c.method == "GET") return reply::JSON(200, MemberValues(idps));
    if (c.method == "POST") {
      Json idp = c.Body();
      std::string alias = StringMember(idp, "alias");
      if (alias.empty()) return reply::Error(400, "errorMessage", "Identity Provider alias is missing");
      // As the real server: no blank and no RFC 3986 reserved character.
      if (alias.find(' ') != std::string::npos) return reply::Error(400, "error", "Empty Space not allowed.");
      // The first reserved character found is named in the answer: "my:idp" stops at position 2
      // and reports ':'.
      if (auto at = alias.find_first_of(":/?#@!$&()*+,;=[]\\"); at != std::string::npos) {
        return reply::Error(400, "error", std::string("Character '") + alias[at] + "' not allowed.");
      }
      if (idps.contains(alias)) {
        return reply::Error(409, "errorMessage", "Identity Provider " + alias + " already exists");
      }
      idp["internalId"] = NewID();
      idps[alias] = idp;
      return reply::Created(base + http::PathEscape(alias));
    }
    return reply::NotServed(c);
  }
  const std::string& alias = s[2];
  if (!idps.contains(alias)) return reply::Error(404, "error", "HTTP 404 Not Found");
  if (s.size() == 3) {
    if (c.method == "GET") return reply::JSON(200, idps[alias]);
    if (c.method == "PUT") {
      Json idp = c.Body();
      // The alias in the path wins over the one in the body, so that record and map key agree.
      idp["alias"] = alias;
      // The body replaces the record whole, so the internal id is carried over; a new one is used
      // only when the stored record has none.
      idp["internalId"] = idps[alias].value("internalId", NewID());
      idps[alias] = idp;
      return reply::NoContent();
    }
    if (c.method == "DELETE") {
      idps.erase(alias);
      // Mappers sit in a separate map under the alias; left there, they would turn up again on a
      // later provider of the same name.
      realm["idpMappers"].erase(alias);
      return reply::NoContent();
    }
    return reply::NotServed(c);
  }
  if (s.size() == 4 && s[3] == "mappers") {
    Json& mappers = realm["idpMappers"][alias];
    if (!mappers.is_array()) mappers = Json::array();
    if (c.method == "GET") return reply::JSON(200, mappers);
    if (c.method == "POST") {
      Json m = c.Body();
      // Mapper names are unique per provider, as on the real server.
      for (const auto& other : mappers) {
        if (StringMember(other, "name") == StringMember(m, "name")) {
          return reply::Error(409, "errorMessage", "Mapper exists with same name");
        }
      }
      m["id"] = NewID();
      // The link to the provider is taken from the path, whatever the body says.
      m["identityProviderAlias"] = alias;
      mappers.push_back(m);
      return reply::Created(base + http::PathEscape(alias) + "/mappers/" + m["id"].get<std::string>());
    }
  }
  return reply::NotServed(c);
}

http::Response IdentityServer::AdminComponents(Call& c, Json& realm) {
  const auto& s = c.seg;
  Json& components = realm["components"];
  if (s.size() == 1) {
    if (c.method == "GET") {
      auto parent = c.Query("parent");
      // Both spellings of the parent filter are accepted, and "parent" wins when both are sent.
      if (!parent) parent = c.Query("parentId");
      auto type = c.Query("type"), name = c.Query("name");
      Json out = Json::array();
      for (const auto& comp : MemberValues(components)) {
        // The filters are combined, and a component has to equal each one given exactly.
        if (parent && StringMember(comp, "parentId") != *parent) continue;
        if (type && StringMember(comp, "providerType") != *type) continue;
        if (name && StringMember(comp, "name") != *name) continue;
        out.push_back(comp);
      }
      return reply::JSON(200, out);
    }
    if (c.method == "POST") {
      Json comp = c.Body();
      std::string id = NewID();
      comp["id"] = id;
      // A component without a parent is hung under the realm: its id, or its name when the record
      // has no id.
      if (StringMember(comp, "parentId").empty()) comp["parentId"] = realm["rep"].value("id", c.realm);
      DropBlankSettings(comp);
      components[id] = comp;
      // A new LDAP storage comes with its attribute mappers.
      if (IsLdapStorage(comp)) {
        // The mappers are components of their own, each with a fresh id, and are built after the
        // storage's id is known because they are made for it.
        for (auto mapper : DefaultLdapMappers(comp, id)) {
          std::string mapper_id = NewID();
          mapper["id"] = mapper_id;
          components[mapper_id] = std::move(mapper);
        }
      }
      return reply::Created(c.base_url + "/auth/admin/realms/" + http::PathEscape(c.realm) + "/components/" + id);
    }
    return reply::NotServed(c);
  }
  const std::string& id = s[1];
  if (!components.contains(id)) return reply::Error(404, "error", "Could not find component");
  if (s.size() == 2) {
    if (c.method == "GET") return reply::JSON(200, components[id]);
    if (c.method == "PUT") {
      Json sent = c.Body();
      if (!sent.is_object()) return reply::Error(400, "error", "Component representation must be a JSON object");
      // Must run before the merge, while the stored secret is still there to copy.
      KeepMaskedSecrets(sent, components[id]);
      UpdateComponent(components[id], sent);
      return reply::NoContent();
    }
    if (c.method == "DELETE") {
      // Children are found through their parentId, so the whole map is scanned. The id being
      // compared belongs to the request path, not to the record, and stays readable after the
      // erasures.
      for (auto it = components.begin(); it != components.end();) {
        it = StringMember(*it, "parentId") == id ? components.erase(it) : std::next(it);
      }
      components.erase(id);
      // The users a storage imported go with it.
      RemoveFederatedUsers(realm, id);
      return reply::NoContent();
    }
  }
  return reply::NotServed(c);
}

http::Response IdentityServer::AdminMisc(Call& c, Json& realm) {
  const auto& s = c.seg;
  // Reads s[0] directly, so the caller must pass at least one path segment.
  if (s[0] == "user-storage" && s.size() >= 2) return AdminUserStorage(c, realm);
  return reply::NotServed(c);
}

}  // namespace orvane::standins::identity
