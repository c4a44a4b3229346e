/*
 * Checks the LDAP conversions without a server, by building records or JSON components in memory
 * and comparing the converted result. The component tests layer a record from FullRecord over base
 * settings from NamedConfig, then inspect the config through ConfigOf. Others cover reading a
 * component back with its mappers, the connection-test form, and a group mapper taken out and
 * back. They pin exact key names, list shapes and which members are absent, so a change to what is
 * sent shows up here.
 */
#include "internal/repository/ldap_convert.h"

#include <gtest/gtest.h>

namespace orvane::repository {
namespace {

namespace kv = keycloak::kelvoro;
using Json = nlohmann::json;

// Every setting of the section carries its own name, so a value shows where
// it came from.
config::LdapConfig NamedConfig() {
  // A setting added to LdapBaseSettings needs its field named here as well, or a mix-up between
  // two unset fields would go unnoticed.
  config::LdapConfig c;
  c.enable = "enable", c.priority = "priority", c.changedSyncPeriod = "changedSyncPeriod";
  c.cachePolicy = "cachePolicy", c.batchSizeForSync = "batchSizeForSync", c.importEnabled = "importEnabled";
  c.syncRegistrations = "syncRegistrations", c.authType = "authType", c.searchScope = "searchScope";
  c.validatePasswordPolicy = "validatePasswordPolicy", c.trustEmail = "trustEmail";
  c.useTrustStoreSpi = "useTrustStoreSpi", c.connectionPooling = "connectionPooling", c.pagination = "pagination";
  c.allowKerberosAuthentication = "allowKerberosAuthentication", c.debug = "debug";
  c.useKerberosForPasswordAuthentication = "useKerberosForPasswordAuthentication", c.readTimeout = "readTimeout";
  c.connectionTimeout = "connectionTimeout", c.editMode = "editMode";
  c.usernameLDAPAttributeLdap = "usernameLDAPAttributeLdap", c.rdnLDAPAttributeLdap = "rdnLDAPAttributeLdap";
  c.uuidLdapAttributeLdap = "uuidLdapAttributeLdap", c.usernameLDAPAttributeAD = "usernameLDAPAttributeAD";
  c.rdnLDAPAttributeAD = "rdnLDAPAttributeAD", c.uuidLdapAttributeAD = "uuidLdapAttributeAD";
  return c;
}

// The id, read timeout, edit mode and three attribute names are left unset on purpose: tests rely
// on them being empty to see the base values come through, and fill them in where an override is
// wanted.
domain::Ldap FullRecord() {
  domain::Ldap l;
  l.Name = "corp", l.Vendor = "other", l.StartTls = "true", l.ConnectionUrl = "ldap://dir";
  l.UsersDn = "ou=people", l.BindDn = "cn=admin", l.BindCredential = "pw", l.UserObjectClasses = "inetOrgPerson";
  l.FullSyncPeriod = "600", l.Enabled = "false", l.UserLdapFilter = "";
  return l;
}

// Returns a copy, and at() throws if the component has no config. On the copy, operator[] with a
// missing key inserts null, which then fails the comparison with an array.
Json ConfigOf(const kv::Component& c) { return c.json().at("config"); }

// Covers both layers of the attribute names: the vendor picks the base value, and a non-empty
// record field replaces it. The "AD" row shows that the vendor test is case-sensitive, and the
// "mine" row that the record wins even over the AD settings.
TEST(LdapComponent, BaseSettingsVendorAndOverrides) {
  struct Case {
    const char* vendor;
    const char* username;  // record's attribute fields (all three alike)
    const char* wantUsername;
    const char* wantRdn;
    const char* wantUuid;
  } cases[] = {
      {"ad", "", "usernameLDAPAttributeAD", "rdnLDAPAttributeAD", "uuidLdapAttributeAD"},
      {"AD", "", "usernameLDAPAttributeLdap", "rdnLDAPAttributeLdap", "uuidLdapAttributeLdap"},
      {"other", "", "usernameLDAPAttributeLdap", "rdnLDAPAttributeLdap", "uuidLdapAttributeLdap"},
      {"", "", "usernameLDAPAttributeLdap", "rdnLDAPAttributeLdap", "uuidLdapAttributeLdap"},
      {"ad", "mine", "mine", "mine", "mine"},
  };
  for (const auto& c : cases) {
    auto l = FullRecord();
    l.Vendor = c.vendor;
    l.UsernameLdapAttribute = l.RDNLdapAttribute = l.UUIDLdapAttribute = c.username;
    // The vendor goes in twice, once to choose the base attributes and once inside the record,
    // which supplies the "vendor" key itself.
    auto comp = ConvertLdapToKeycloakLdapV2(l, LdapBaseSettings(NamedConfig(), c.vendor));
    Json config = ConfigOf(comp);
    // 23 base settings plus the nine record keys that the base lacks; "enabled" is in both and
    // counts once. The size is checked before the lookups below, since those could add keys.
    EXPECT_EQ(config.size(), 32u) << c.vendor;
    EXPECT_EQ(config["usernameLDAPAttribute"], Json::array({c.wantUsername})) << c.vendor;
    EXPECT_EQ(config["rdnLDAPAttribute"], Json::array({c.wantRdn})) << c.vendor;
    EXPECT_EQ(config["uuidLDAPAttribute"], Json::array({c.wantUuid})) << c.vendor;
    EXPECT_EQ(config["vendor"], Json::array({c.vendor}));
  }
}

TEST(LdapComponent, RecordFieldsAlwaysWinOrKeepTheBase) {
  auto l = FullRecord();
  auto comp = ConvertLdapToKeycloakLdapV2(l, LdapBaseSettings(NamedConfig(), "other"));
  Json config = ConfigOf(comp);
  // Written from the record even when empty; three keys spelled differently.
  EXPECT_EQ(config["enabled"], Json::array({"false"}));
  // An empty filter is sent as a list holding one empty text, which is not the same JSON as an
  // empty list.
  EXPECT_EQ(config["customUserSearchFilter"], Json::array({""}));
  // The left side is the key as sent, the right side the name of the config field it was filled
  // from.
  EXPECT_EQ(config["useTruststoreSpi"], Json::array({"useTrustStoreSpi"}));
  EXPECT_EQ(config["startTls"], Json::array({"true"}));
  EXPECT_EQ(config["bindCredential"], Json::array({"pw"}));
  // Kept from the base when the record's text is empty, replaced otherwise.
  EXPECT_EQ(config["readTimeout"], Json::array({"readTimeout"}));
  EXPECT_EQ(config["editMode"], Json::array({"editMode"}));
  // The same record is converted again with the two fields filled in; comp still holds the first
  // result, which the checks on absent members below use.
  l.ReadTimeout = "5", l.EditMode = "WRITABLE";
  config = ConfigOf(ConvertLdapToKeycloakLdapV2(l, LdapBaseSettings(NamedConfig(), "other")));
  EXPECT_EQ(config["readTimeout"], Json::array({"5"}));
  EXPECT_EQ(config["editMode"], Json::array({"WRITABLE"}));

  // The record had no id when comp was built, so the member must be missing rather than empty. A
  // parent and a subtype are not set by the conversion at all.
  EXPECT_FALSE(comp.Has("id"));
  EXPECT_FALSE(comp.Has("parentId"));
  EXPECT_FALSE(comp.Has("subType"));
  EXPECT_EQ(comp.ProviderID(), "ldap");
  EXPECT_EQ(comp.ProviderType(), "org.keycloak.storage.UserStorageProvider");
  l.ID = "f1";
  // An empty base is accepted: the id does not depend on the settings.
  EXPECT_EQ(ConvertLdapToKeycloakLdapV2(l, {}).ID(), "f1");
}

// The component holds one list of each kind: one text, two texts and none. Keys left out
// altogether, such as "enabled", stand for the missing case.
TEST(LdapComponent, ReadBackSingleValueRuleAndMappers) {
  kv::Component c(Json{{"id", "f1"},
                       {"name", "corp"},
                       {"config",
                        {{"vendor", {"ad"}},
                         {"bindDn", {"a", "b"}},
                         {"usersDn", Json::array()},
                         {"startTls", {"false"}},
                         {"bindCredential", {"pw"}}}}});
  auto mapper = [](const char* name, const char* attr) {
    return kv::Component(Json{{"name", name}, {"config", {{"ldap.attribute", {attr}}}}});
  };
  // Two entries are near misses, "Email" by case and "first  name" by its doubled blank, and must
  // be ignored. The repeated "email" shows which one wins, and the last entry has a matching name
  // but no config.
  std::vector<kv::Component> mappers = {mapper("email", "mail"), mapper("Email", "x"), mapper("first  name", "x"),
                                        mapper("email", "mail2"), mapper("last name", "sn"),
                                        kv::Component(Json{{"name", "username"}})};
  domain::Ldap out;
  // Both fields start with a value so that the test can tell a field left alone from one
  // overwritten with the empty text.
  out.FirstName = "kept";
  out.Username = "replaced";
  ConvertKeycloakLdapToLdap(c, mappers, out);
  EXPECT_EQ(out.ID, "f1");
  EXPECT_EQ(out.Vendor, "ad");
  EXPECT_EQ(out.BindDn, "");  // two texts
  EXPECT_EQ(out.UsersDn, "");  // empty list
  EXPECT_EQ(out.Enabled, "");  // missing
  EXPECT_EQ(out.BindCredential, "pw");
  EXPECT_EQ(out.Email, "mail2");  // the last "email" wins
  EXPECT_EQ(out.FirstName, "kept");  // no exact "first name" mapper
  EXPECT_EQ(out.LastName, "sn");
  EXPECT_EQ(out.Username, "");  // a mapper without config reads empty

  domain::Ldap bare;
  // A config that is a plain string must read as if it had no keys, and the missing id as empty,
  // without an exception.
  ConvertKeycloakLdapToLdap(kv::Component(Json{{"config", "not an object"}}), {}, bare);
  EXPECT_EQ(bare.ID, "");
  EXPECT_EQ(bare.Vendor, "");
}

TEST(LdapComponent, TestFormDefaults) {
  // The positional fields are credential, DN, URL, action, timeout, StartTLS, trust store and
  // component id; the last four are empty here, so the three defaults apply.
  domain::LdapConnection conn{"", "cn=a", "ldap://d", "testConnection", "", "", "", ""};
  auto form = ConvertLdapConnToKeycloakLdapConn(conn);
  // Comparing the whole document also proves that an empty component id is left out, while an
  // empty credential is still sent.
  EXPECT_EQ(form.json(), (Json{{"action", "testConnection"},
                               {"bindCredential", ""},
                               {"bindDn", "cn=a"},
                               {"connectionTimeout", "300"},
                               {"connectionUrl", "ldap://d"},
                               {"startTls", "false"},
                               {"useTruststoreSpi", "ldapsOnly"}}));
  EXPECT_EQ(conn.ConnectionTimeout, "300");  // the record takes the defaults too
  // With every field filled, no default may replace a given value, and the component id now
  // appears.
  domain::LdapConnection tls{"pw", "cn=a", "ldap://d", "testAuthentication", "9", "true", "never",
                             "7b1d7a3e-0000-4000-8000-000000000001"};
  form = ConvertLdapConnToKeycloakLdapConn(tls);
  EXPECT_EQ(form.StartTls(), "true");
  EXPECT_EQ(form.ConnectionTimeout(), "9");
  EXPECT_EQ(form.UseTruststoreSpi(), "never");
  EXPECT_EQ(form.ComponentId(), "7b1d7a3e-0000-4000-8000-000000000001");
}

TEST(LdapComponent, GroupMapperAndItsReadBack) {
  // The first two fields are the id and parent id, followed by the groups DN, object classes and
  // name attribute.
  domain::LdapGroup g{"", "", "ou=groups", "groupOfNames", "cn"};
  auto m = ConvertLdapGroupToKeycloakLdapGroupMapper(g);
  // Unlike the id, an empty parent is written as an empty text.
  EXPECT_EQ(m.json().at("parentId"), "");
  EXPECT_FALSE(m.Has("id"));
  EXPECT_FALSE(m.Has("subType"));
  EXPECT_TRUE(IsLdapGroupMapper(m));
  Json config = ConfigOf(m);
  // Three settings from the record and twelve fixed ones.
  EXPECT_EQ(config.size(), 15u);
  EXPECT_EQ(config["groups.ldap.filter"], Json::array());
  EXPECT_EQ(config["groups.dn"], Json::array({"ou=groups"}));
  EXPECT_EQ(config["membership.ldap.attribute"], Json::array({"member"}));
  EXPECT_EQ(config["groups.path"], Json::array({"/"}));

  // Editing the JSON in place stands in for the server assigning an id and parent; the getters
  // used in the read-back see these edits.
  m.json()["id"] = "g1";
  m.json()["parentId"] = "f1";
  auto back = ConvertKeycloakLdapGroupMapperToLdapGroup(m);
  EXPECT_EQ(back.ID, "g1");
  EXPECT_EQ(back.ParentId, "f1");
  EXPECT_EQ(back.GroupsDn, "ou=groups");
  EXPECT_EQ(back.GroupObjectClasses, "groupOfNames");
  EXPECT_EQ(back.GroupNameLdapAttribute, "cn");

  // The right name alone is not enough, as the provider must match too.
  EXPECT_FALSE(IsLdapGroupMapper(kv::Component(Json{{"name", "orvane-ldap-group"}, {"providerId", "other"}})));
}

}  // namespace
}  // namespace orvane::repository
