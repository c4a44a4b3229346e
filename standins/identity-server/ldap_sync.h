// LDAP user storage: what a realm's "ldap" user-storage component and its
// mappers say, reading users and groups from the directory by those settings,
// and importing them into the realm model.
//
// Reading runs outside the stand-in's lock on copies of the settings; the
// import runs under the lock on the realm document. Component configs map
// each key to a list of texts; a key counts when its list holds one text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/result.h"
#include "standins/identity-server/identity_server.h"
#include "standins/identity-server/ldap_directory_client.h"

namespace orvane::standins::identity {

inline constexpr char kUserStorageType[] = "org.keycloak.storage.UserStorageProvider";
inline constexpr char kLdapMapperType[] = "org.keycloak.storage.ldap.mappers.LDAPStorageMapper";

// The one text of a config key, or "".
std::string ConfigText(const Json& component, const std::string& key);
// True for an "ldap" user-storage component.
bool IsLdapStorage(const Json& component);
// The mappers the identity server creates with a new LDAP component (user
// name, first and last name, e-mail, creation and modification dates), each
// without an id, parentId set to `component_id`.
Json DefaultLdapMappers(const Json& component, const std::string& component_id);

// How to reach the directory and read its users.
struct LdapStorage {
  std::string id;  // the component's id
  LdapClient::Options connection;
  std::string users_dn, bind_dn, bind_credential;
  LdapScope scope = LdapScope::kOneLevel;  // searchScope "1"; "2" is the subtree
  std::vector<std::string> object_classes;
  std::string custom_filter;
  std::string username_attribute, uuid_attribute;
  bool enabled = true, import_enabled = true;
  // user-attribute mappers: a user property (username, email, firstName,
  // lastName) or attribute <- the first value of an LDAP attribute
  struct Attribute {
    std::string user_attribute, ldap_attribute;
  };
  std::vector<Attribute> attributes;
  // hard-coded mappers: a user attribute with a fixed value
  std::vector<Attribute> fixed;  // ldap_attribute holds the value
};
// `mappers`: the components whose parentId is the storage's id.
LdapStorage ReadLdapStorage(const Json& component, const Json& mappers);

// A group mapper ("group-ldap-mapper").
struct LdapGroupMapping {
  std::string groups_dn, name_attribute, membership_attribute, membership_user_attribute, filter;
  std::vector<std::string> object_classes, mapped_attributes;
  bool membership_by_dn = true;  // membership.attribute.type "DN"; "UID" names users by an attribute
};
LdapGroupMapping ReadLdapGroupMapping(const Json& mapper);

// One directory user as the realm will see it.
struct LdapUser {
  std::string dn, uuid, username;
  Json fields = Json::object();      // username, email, firstName, lastName
  Json attributes = Json::object();  // name -> [texts]
};
struct LdapGroup {
  std::string name;
  std::vector<std::string> member_dns, member_names;  // by DN or by the user attribute
  Json attributes = Json::object();
};

// The users below usersDn; with `modified_since` ("YYYYMMDDHHMMSSZ") only
// entries changed at or after that time. Connects, StartTLS when the
// component says so, binds with bindDn.
Result<std::vector<LdapUser>> FetchLdapUsers(const LdapStorage& storage,
                                             const std::optional<std::string>& modified_since);
Result<std::vector<LdapGroup>> FetchLdapGroups(const LdapStorage& storage, const LdapGroupMapping& mapping);
// A password check of a federated user: a bind with the user's DN.
Result<void> LdapBindAs(const LdapStorage& storage, const std::string& dn, const std::string& password);

struct SyncCounts {
  int added = 0, updated = 0, removed = 0, failed = 0;
};
// Creates or updates the realm users of `users` (linked to the storage by
// federationLink and LDAP_ID). With `remove_missing` (a full sync), linked
// users the directory no longer has are deleted.
SyncCounts ImportLdapUsers(Json& realm, const LdapStorage& storage, const std::vector<LdapUser>& users,
                           bool remove_missing);
// Deletes the realm users linked to the storage (the storage is gone).
void RemoveFederatedUsers(Json& realm, const std::string& storage_id);
// Creates or updates top-level groups and sets the memberships of the
// storage's users in them to the directory's.
SyncCounts ImportLdapGroups(Json& realm, const LdapStorage& storage, const std::vector<LdapGroup>& groups);
// The sync answer: {added, updated, removed, failed, ignored, status}.
Json SyncAnswer(const SyncCounts& counts, const char* what, bool ignored = false);

// The time of the directory's clock form, "YYYYMMDDHHMMSSZ", of seconds since the epoch.
std::string GeneralizedTime(int64_t unix_seconds);

}  // namespace orvane::standins::identity
