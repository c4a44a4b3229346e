/*
 * Turns an LDAP component's settings into plain structures, reads users and groups from the
 * directory with them, and merges the results into the realm document. ReadLdapStorage and
 * ReadLdapGroupMapping feed the Fetch functions, which open their own connection and leave the
 * realm alone; the Import functions then change the realm without touching the network. Users have
 * to be imported before groups, because ImportLdapGroups finds members through the federationLink,
 * LDAP_ENTRY_DN and username that ImportLdapUsers stores. Counts from an import go to SyncAnswer
 * for the reply.
 */
#include "standins/identity-server/ldap_sync.h"

#include <algorithm>
#include <ctime>
#include <set>

#include "standins/identity-server/call.h"

namespace orvane::standins::identity {

namespace {

// AttributeMapper writes this id and ReadLdapStorage selects mappers by it, so both sides depend
// on the same text.
constexpr char kAttributeMapper[] = "user-attribute-ldap-mapper";
constexpr char kFixedMapper[] = "hardcoded-attribute-mapper";
constexpr char kGroupMapper[] = "group-ldap-mapper";
// The user properties an attribute mapper can fill; anything else becomes a
// user attribute.
constexpr const char* kUserFields[] = {"username", "email", "firstName", "lastName"};

// A missing key and a value that is not a string both read as "", so callers can compare the
// result without checking the type first.
std::string TextOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "a, b,c" -> {"a", "b", "c"}
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string::npos) j = text.size();
    std::string item = text.substr(i, j - i);
    // For an item of blanks only, find_first_not_of gives npos and this erase clears the item. The
    // next line then computes npos + 1, which wraps to 0, and erases from an empty string, which
    // is allowed.
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (!item.empty()) out.push_back(item);
    i = j + 1;
  }
  return out;
}

// Positive values are clamped to between 100 ms and 60 s: "5" gives 100 and "90000" gives 60000.
// Zero, negative, empty, non-numeric or overflowing text gives the fallback, the last three
// because stoll throws.
std::chrono::milliseconds Millis(const std::string& text, std::chrono::milliseconds fallback) {
  try {
    long long ms = std::stoll(text);
    if (ms > 0) return std::chrono::milliseconds(std::clamp<long long>(ms, 100, 60000));
  } catch (...) {
  }
  return fallback;
}

// The match is case-sensitive: "firstName" is a user property, while "firstname" would be stored
// as a user attribute.
bool IsUserField(const std::string& name) {
  return std::find(std::begin(kUserFields), std::end(kUserFields), name) != std::end(kUserFields);
}

// A user-attribute mapper record as the identity server makes it.
Json AttributeMapper(const std::string& name, const std::string& parent, const std::string& user_attribute,
                     const std::string& ldap_attribute, bool read_only, bool mandatory) {
  // The inner braces make each value a list of one text, which is the shape ConfigText accepts.
  // Booleans are stored as the texts "true" and "false" for the same reason.
  Json config{{"user.model.attribute", {user_attribute}},
              {"ldap.attribute", {ldap_attribute}},
              {"read.only", {read_only ? "true" : "false"}},
              {"always.read.value.from.ldap", {"false"}},
              {"is.mandatory.in.ldap", {mandatory ? "true" : "false"}}};
  return Json{{"name", name},
              {"providerId", kAttributeMapper},
              {"providerType", kLdapMapperType},
              {"parentId", parent},
              {"config", config}};
}

// (&(objectClass=a)(objectClass=b)<custom>(extra)): every object class must
// be on the entry.
Result<std::string> SearchFilter(const std::vector<std::string>& object_classes, const std::string& custom,
                                 const std::string& extra) {
  // Object classes are escaped as values, while the custom filter and the extra part go in as
  // filter syntax. With classes person and inetOrgPerson and nothing else the result is
  // (&(objectClass=person)(objectClass=inetOrgPerson)).
  std::string filter;
  for (const auto& oc : object_classes) filter += "(objectClass=" + LdapFilterValue(oc) + ")";
  if (!custom.empty()) {
    // Only the outer characters are checked, so "(a=1)(b=2)" passes too and both parts become
    // terms of the surrounding &. Text without parentheses would break the syntax of the combined
    // filter.
    if (custom.front() != '(' || custom.back() != ')') {
      return Fail("the custom search filter must start with '(' and end with ')'");
    }
    filter += custom;
  }
  filter += extra;
  if (filter.empty()) return std::string("(objectClass=*)");
  return "(&" + filter + ")";
}

// A connection bound as the component says: bindDn and bindCredential, or
// none with authType "none".
Result<LdapClient> OpenDirectory(const LdapStorage& storage) {
  auto client = LdapClient::Connect(storage.connection);
  if (!client) return Fail(client.error());
  // An empty bind DN leaves the connection anonymous. ReadLdapStorage leaves it empty for authType
  // "none", whatever bindDn the component still holds.
  if (!storage.bind_dn.empty()) {
    if (auto bound = client->SimpleBind(storage.bind_dn, storage.bind_credential); !bound) return Fail(bound.error());
  }
  return client;
}

std::string FirstOf(const Json& list) {
  return list.is_array() && !list.empty() && list[0].is_string() ? list[0].get<std::string>() : std::string();
}

// The federationLink decides which storage owns a user. Imports and removals use it to leave local
// users and those of other storages alone.
bool LinkedTo(const Json& user, const std::string& storage_id) { return TextOf(user, "federationLink") == storage_id; }

std::string UserAttribute(const Json& user, const char* name) {
  auto attrs = user.find("attributes");
  if (attrs == user.end() || !attrs->is_object() || !attrs->contains(name)) return "";
  return FirstOf((*attrs)[name]);
}

// Removes the user along with everything the realm keys by the user's id. The parts in the list
// must already be objects, since erasing a key from a null value throws. Callers pass an id held
// outside the realm document, so it stays valid while entries are erased.
void RemoveUser(Json& realm, const std::string& id) {
  for (const char* part : {"passwords", "credentials", "federated", "memberships", "userRoles"}) realm[part].erase(id);
  for (auto it = realm["sessions"].begin(); it != realm["sessions"].end();) {
    // Erasing invalidates the iterator, so the loop continues from the one erase returns.
    it = TextOf(*it, "userId") == id ? realm["sessions"].erase(it) : std::next(it);
  }
  realm["users"].erase(id);
}

// Calling this twice with the same arguments changes nothing more: an id is added only when absent
// and erased only when present. A user without a list gets an empty one even when member is false.
void SetMembership(Json& realm, const std::string& user_id, const std::string& group_id, bool member) {
  Json& list = realm["memberships"][user_id];
  if (!list.is_array()) list = Json::array();
  auto it = std::find(list.begin(), list.end(), Json(group_id));
  if (member && it == list.end()) list.push_back(group_id);
  if (!member && it != list.end()) list.erase(it);
}

}  // namespace

// Returns "" for a missing key, for an empty list and for a list of several texts alike, so ["a",
// "b"] reads as not set. Callers apply their own defaults to "".
std::string ConfigText(const Json& component, const std::string& key) {
  auto config = component.find("config");
  if (config == component.end() || !config->is_object()) return "";
  auto it = config->find(key);
  if (it == config->end() || !it->is_array() || it->size() != 1 || !(*it)[0].is_string()) return "";
  return (*it)[0].get<std::string>();
}

bool IsLdapStorage(const Json& component) {
  return TextOf(component, "providerId") == "ldap" && TextOf(component, "providerType") == kUserStorageType;
}

// With no usernameLDAPAttribute, vendor "ad" takes the user name from cn and the first name from
// givenName; other vendors take them from uid and cn.
Json DefaultLdapMappers(const Json& component, const std::string& component_id) {
  std::string username = ConfigText(component, "usernameLDAPAttribute");
  if (username.empty()) username = ConfigText(component, "vendor") == "ad" ? "cn" : "uid";
  // An editMode that is missing counts as read-only too. The two date mappers below are read-only
  // whatever the mode.
  bool read_only = ConfigText(component, "editMode") != "WRITABLE";
  // The first name comes from cn, unless cn already is the user name.
  std::string first_name = Lower(username) == "cn" ? "givenName" : "cn";
  Json out = Json::array();
  out.push_back(AttributeMapper("username", component_id, "username", username, read_only, true));
  out.push_back(AttributeMapper("first name", component_id, "firstName", first_name, read_only, true));
  out.push_back(AttributeMapper("last name", component_id, "lastName", "sn", read_only, true));
  out.push_back(AttributeMapper("email", component_id, "email", "mail", read_only, false));
  out.push_back(AttributeMapper("creation date", component_id, "createTimestamp", "createTimestamp", true, false));
  out.push_back(AttributeMapper("modify date", component_id, "modifyTimestamp", "modifyTimestamp", true, false));
  return out;
}

// Missing settings fall back to defaults here, so the fetch functions can use the structure as it
// is. The exceptions are usersDn, which FetchLdapUsers checks, and the user name attribute, which
// may stay empty.
LdapStorage ReadLdapStorage(const Json& component, const Json& mappers) {
  LdapStorage s;
  s.id = TextOf(component, "id");
  std::string urls = ConfigText(component, "connectionUrl");
  // Several servers may be listed, separated by blanks; the first is used.
  s.connection.url = urls.substr(0, urls.find(' '));
  s.connection.start_tls = ConfigText(component, "startTls") == "true";
  s.connection.timeout = Millis(ConfigText(component, "connectionTimeout"), std::chrono::milliseconds(10000));
  s.users_dn = ConfigText(component, "usersDn");
  if (ConfigText(component, "authType") != "none") {
    s.bind_dn = ConfigText(component, "bindDn");
    s.bind_credential = ConfigText(component, "bindCredential");
  }
  // Anything but "2", including a missing setting, searches just the level directly below usersDn.
  s.scope = ConfigText(component, "searchScope") == "2" ? LdapScope::kSubtree : LdapScope::kOneLevel;
  s.object_classes = SplitList(ConfigText(component, "userObjectClasses"));
  s.custom_filter = ConfigText(component, "customUserSearchFilter");
  s.username_attribute = ConfigText(component, "usernameLDAPAttribute");
  s.uuid_attribute = ConfigText(component, "uuidLDAPAttribute");
  if (s.uuid_attribute.empty()) s.uuid_attribute = "entryUUID";
  // Both switches are on unless the text is exactly "false", so a component that lacks them is
  // enabled and imports.
  s.enabled = ConfigText(component, "enabled") != "false";
  s.import_enabled = ConfigText(component, "importEnabled") != "false";
  if (mappers.is_array()) {
    for (const auto& m : mappers) {
      std::string provider = TextOf(m, "providerId");
      std::string user_attribute = ConfigText(m, "user.model.attribute");
      // Mappers that name no user property, such as group mappers, have nothing to add to the user
      // mapping.
      if (user_attribute.empty()) continue;
      if (provider == kAttributeMapper) {
        std::string ldap_attribute = ConfigText(m, "ldap.attribute");
        if (!ldap_attribute.empty()) s.attributes.push_back({user_attribute, ldap_attribute});
      } else if (provider == kFixedMapper) {
        s.fixed.push_back({user_attribute, ConfigText(m, "attribute.value")});
      }
    }
  }
  bool maps_username = std::any_of(s.attributes.begin(), s.attributes.end(),
                                   [](const auto& a) { return a.user_attribute == "username"; });
  // Without a mapping for username, FetchLdapUsers would produce users with an empty name and
  // ImportLdapUsers would count each of them as failed. The storage's own attribute fills the gap.
  if (!maps_username && !s.username_attribute.empty()) s.attributes.push_back({"username", s.username_attribute});
  return s;
}

LdapGroupMapping ReadLdapGroupMapping(const Json& mapper) {
  LdapGroupMapping g;
  g.groups_dn = ConfigText(mapper, "groups.dn");
  g.name_attribute = ConfigText(mapper, "group.name.ldap.attribute");
  if (g.name_attribute.empty()) g.name_attribute = "cn";
  g.object_classes = SplitList(ConfigText(mapper, "group.object.classes"));
  g.membership_attribute = ConfigText(mapper, "membership.ldap.attribute");
  if (g.membership_attribute.empty()) g.membership_attribute = "member";
  // Only the exact text "UID" switches to membership by name; a missing setting means by DN.
  // FetchLdapGroups uses this flag to choose which member list it fills.
  g.membership_by_dn = ConfigText(mapper, "membership.attribute.type") != "UID";
  g.membership_user_attribute = ConfigText(mapper, "membership.user.ldap.attribute");
  g.filter = ConfigText(mapper, "groups.ldap.filter");
  g.mapped_attributes = SplitList(ConfigText(mapper, "mapped.group.attributes"));
  return g;
}

// Settings are checked and the filter is built before connecting, so a bad configuration fails
// without network traffic. The result is all or nothing: an error in any step returns no users.
Result<std::vector<LdapUser>> FetchLdapUsers(const LdapStorage& storage,
                                             const std::optional<std::string>& modified_since) {
  if (storage.users_dn.empty()) return Fail("the users DN is not set");
  auto filter = SearchFilter(storage.object_classes, storage.custom_filter,
                             modified_since ? "(modifyTimestamp>=" + *modified_since + ")" : "");
  if (!filter) return Fail(filter.error());
  auto client = OpenDirectory(storage);
  if (!client) return Fail(client.error());
  // The star asks for all ordinary attributes only. Operational ones such as entryUUID and the two
  // timestamps have to be named, or the id and the date mappers would come back empty.
  auto entries = client->Search(storage.users_dn, storage.scope, *filter,
                                {"*", storage.uuid_attribute, "createTimestamp", "modifyTimestamp"});
  if (!entries) return Fail(entries.error());
  std::vector<LdapUser> out;
  for (const auto& e : *entries) {
    LdapUser u;
    u.dn = e.dn;
    u.uuid = e.First(storage.uuid_attribute);
    for (const auto& m : storage.attributes) {
      const auto& values = e.Values(m.ldap_attribute);
      // A property holds one text, so the first value is taken, and a property without values is
      // left out of fields. An attribute keeps the whole list, even an empty one, which tells
      // ImportLdapUsers to erase the stored attribute.
      if (IsUserField(m.user_attribute)) {
        if (!values.empty()) u.fields[m.user_attribute] = values.front();
      } else {
        u.attributes[m.user_attribute] = values;
      }
    }
    // Fixed values come after the mapped ones and so replace a directory value for the same name.
    for (const auto& f : storage.fixed) {
      if (IsUserField(f.user_attribute)) {
        u.fields[f.user_attribute] = f.ldap_attribute;
      } else {
        u.attributes[f.user_attribute] = Json::array({f.ldap_attribute});
      }
    }
    // The lower-case name is what the import compares and stores; fields keeps the directory's
    // spelling.
    u.username = Lower(TextOf(u.fields, "username"));
    // These two attributes tie the realm user to its entry. ImportLdapUsers finds a known user by
    // LDAP_ID, and ImportLdapGroups matches members by LDAP_ENTRY_DN.
    u.attributes["LDAP_ID"] = Json::array({u.uuid});
    u.attributes["LDAP_ENTRY_DN"] = Json::array({u.dn});
    out.push_back(std::move(u));
  }
  return out;
}

Result<std::vector<LdapGroup>> FetchLdapGroups(const LdapStorage& storage, const LdapGroupMapping& mapping) {
  if (mapping.groups_dn.empty()) return Fail("the groups DN is not set");
  auto filter = SearchFilter(mapping.object_classes, mapping.filter, "");
  if (!filter) return Fail(filter.error());
  auto client = OpenDirectory(storage);
  if (!client) return Fail(client.error());
  // The search returns only the attributes listed, so the name and membership attributes must join
  // the mapped ones.
  std::vector<std::string> wanted = mapping.mapped_attributes;
  wanted.push_back(mapping.name_attribute);
  wanted.push_back(mapping.membership_attribute);
  auto entries = client->Search(mapping.groups_dn, LdapScope::kSubtree, *filter, wanted);
  if (!entries) return Fail(entries.error());
  std::vector<LdapGroup> out;
  for (const auto& e : *entries) {
    LdapGroup g;
    g.name = e.First(mapping.name_attribute);
    for (const auto& member : e.Values(mapping.membership_attribute)) {
      (mapping.membership_by_dn ? g.member_dns : g.member_names).push_back(member);
    }
    for (const auto& a : mapping.mapped_attributes) {
      const auto& values = e.Values(a);
      if (!values.empty()) g.attributes[a] = values;
    }
    out.push_back(std::move(g));
  }
  return out;
}

// Uses a connection of its own and binds with the given DN instead of bindDn. The bind result is
// the whole answer; no entry is read.
Result<void> LdapBindAs(const LdapStorage& storage, const std::string& dn, const std::string& password) {
  auto client = LdapClient::Connect(storage.connection);
  if (!client) return Fail(client.error());
  return client->SimpleBind(dn, password);
}

// Each directory user is matched, checked for conflicts and only then written, so a refused user
// leaves the realm unchanged and adds one to failed. remove_missing needs the complete list: with
// a list limited by modified_since, linked users that had not changed would count as missing and
// be deleted.
SyncCounts ImportLdapUsers(Json& realm, const LdapStorage& storage, const std::vector<LdapUser>& users,
                           bool remove_missing) {
  SyncCounts counts;
  Json& all = realm["users"];
  std::set<std::string> seen;  // LDAP ids the directory answered
  for (const auto& u : users) {
    // Recorded before the checks, so a user who is still in the directory but fails to import is
    // not deleted as missing below.
    if (!u.uuid.empty()) seen.insert(u.uuid);
    if (u.username.empty() || u.uuid.empty()) {
      ++counts.failed;
      continue;
    }
    std::string found, same_name;
    for (const auto& [id, user] : all.items()) {
      // Matching by LDAP_ID lets a user keep the realm id through a rename. If alice becomes
      // alicia with the same LDAP id, found is her old record, same_name stays empty and the
      // record gets the new name.
      if (LinkedTo(user, storage.id) && UserAttribute(user, "LDAP_ID") == u.uuid) found = id;
      if (TextOf(user, "username") == u.username) same_name = id;
    }
    // A local user (or one of another storage) of the same name is not
    // taken over; an entry made anew under a known name is.
    if (found.empty() && !same_name.empty()) {
      if (!LinkedTo(all[same_name], storage.id)) {
        ++counts.failed;
        continue;
      }
      found = same_name;
    }
    if (!same_name.empty() && same_name != found) {
      ++counts.failed;  // renamed onto a name another user holds
      continue;
    }
    std::string email = Lower(TextOf(u.fields, "email"));
    bool email_taken = false;
    for (const auto& [id, user] : all.items()) {
      // E-mail addresses are compared in lower case, and the user's own record is left out, so an
      // update with an unchanged address passes. Users without an address do not conflict.
      email_taken |= !email.empty() && id != found && Lower(TextOf(user, "email")) == email;
    }
    if (email_taken) {
      ++counts.failed;
      continue;
    }
    if (found.empty()) {
      found = NewID();
      all[found] = Json{{"id", found},
                        {"enabled", true},
                        {"emailVerified", false},
                        {"createdTimestamp", NowMillis()},
                        {"federationLink", storage.id},
                        {"attributes", Json::object()}};
      ++counts.added;
    } else {
      ++counts.updated;
    }
    Json& user = all[found];
    for (const char* field : kUserFields) {
      if (u.fields.contains(field)) {
        user[field] = u.fields[field];
      } else if (std::string(field) != "username") {
        // A property the directory no longer supplies is removed from the realm user. The username
        // is exempt because it is known to be non-empty here and is set just below.
        user.erase(field);
      }
    }
    // Replaces the directory's spelling copied by the loop with the lower-case form, on which the
    // name comparison above and the one in ImportLdapGroups rely.
    user["username"] = u.username;
    if (!email.empty()) user["email"] = email;
    // Mapped attributes follow the directory; the realm's own ones stay.
    Json& attrs = user["attributes"];
    if (!attrs.is_object()) attrs = Json::object();
    for (const auto& [name, values] : u.attributes.items()) {
      // An empty list means that the mapped attribute has no value in the entry, so the stored one
      // is erased.
      if (values.empty()) {
        attrs.erase(name);
      } else {
        attrs[name] = values;
      }
    }
  }
  if (remove_missing) {
    // The ids are collected first because RemoveUser erases from the object this loop walks, which
    // would invalidate its iterators.
    std::vector<std::string> gone;
    for (const auto& [id, user] : all.items()) {
      if (LinkedTo(user, storage.id) && !seen.count(UserAttribute(user, "LDAP_ID"))) gone.push_back(id);
    }
    for (const auto& id : gone) RemoveUser(realm, id);
    counts.removed = static_cast<int>(gone.size());
  }
  return counts;
}

// Works in two passes like the removal in ImportLdapUsers: the ids are gathered before anything is
// erased from the users.
void RemoveFederatedUsers(Json& realm, const std::string& storage_id) {
  std::vector<std::string> linked;
  for (const auto& [id, user] : realm["users"].items()) {
    if (LinkedTo(user, storage_id)) linked.push_back(id);
  }
  for (const auto& id : linked) RemoveUser(realm, id);
}

// Groups are matched by name, as they carry no directory id, so a group renamed in the directory
// arrives as a new one. Nothing is deleted here, and removed stays 0.
SyncCounts ImportLdapGroups(Json& realm, const LdapStorage& storage, const std::vector<LdapGroup>& groups) {
  SyncCounts counts;
  Json& all = realm["groups"];
  for (const auto& g : groups) {
    if (g.name.empty()) {
      ++counts.failed;
      continue;
    }
    std::string gid;
    for (const auto& [id, group] : all.items()) {
      if (TextOf(group, "name") == g.name && TextOf(group, "parentId").empty()) gid = id;  // top-level only
    }
    if (gid.empty()) {
      gid = NewID();
      all[gid] = Json{{"id", gid}, {"name", g.name}, {"attributes", Json::object()}};
      ++counts.added;
    } else {
      ++counts.updated;
    }
    Json& attrs = all[gid]["attributes"];
    if (!attrs.is_object()) attrs = Json::object();
    for (const auto& [name, values] : g.attributes.items()) attrs[name] = values;

    std::set<std::string> dns, names;
    // Both the listed DNs and each user's stored DN are normalized, so "UID=Alice, OU=People" and
    // "uid=alice,ou=people" count as the same member.
    for (const auto& dn : g.member_dns) dns.insert(NormalizeDn(dn));
    for (const auto& name : g.member_names) names.insert(Lower(name));
    // The storage's users are members exactly when the directory says so;
    // members the realm added itself are not the directory's to remove.
    for (const auto& [uid, user] : realm["users"].items()) {
      if (!LinkedTo(user, storage.id)) continue;
      // FetchLdapGroups fills either the DNs or the names, so one of the two sets is empty and
      // cannot match. Names were put in lower case above to agree with the stored username.
      bool member = dns.count(NormalizeDn(UserAttribute(user, "LDAP_ENTRY_DN"))) > 0 ||
                    names.count(TextOf(user, "username")) > 0;
      SetMembership(realm, uid, gid, member);
    }
  }
  return counts;
}

// Removed and failed appear in the status text only when above zero. For 2 added, 1 updated and 1
// failed with "users" it reads "2 imported users, 1 updated users, 1 users failed sync! See server
// log for more details".
Json SyncAnswer(const SyncCounts& counts, const char* what, bool ignored) {
  std::string w = what;
  std::string status = std::to_string(counts.added) + " imported " + w + ", " + std::to_string(counts.updated) +
                       " updated " + w;
  if (counts.removed > 0) status += ", " + std::to_string(counts.removed) + " removed " + w;
  if (counts.failed > 0) {
    status += ", " + std::to_string(counts.failed) + " " + w + " failed sync! See server log for more details";
  }
  return Json{{"added", counts.added},     {"updated", counts.updated}, {"removed", counts.removed},
              {"failed", counts.failed},   {"ignored", ignored},        {"status", status}};
}

// The result has the form FetchLdapUsers expects for modified_since. For example, 0 gives
// "19700101000000Z".
std::string GeneralizedTime(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // The trailing Z stands for UTC, so the time is split with gmtime_r and not as local time. It
  // fills the caller's tm instead of a shared static one, so concurrent calls do not disturb each
  // other.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

}  // namespace orvane::standins::identity
