/*
 * Maps LDAP federation records to identity-server components and back, and compares LDAP
 * connection URLs. On the way out, LdapBaseSettings supplies configured defaults and
 * ConvertLdapToKeycloakLdapV2 lays the record over them. On the way back, SingleValue reads the
 * config keys, while the user attribute names come from separate mapper components matched by
 * name. The functions share no state, but the key texts used for writing and reading must stay in
 * step, or a setting that was written reads back empty.
 */
#include "internal/repository/ldap_convert.h"

#include <algorithm>
#include <cctype>

namespace orvane::repository {

namespace kv = keycloak::kelvoro;
using namespace ldap_names;

namespace {

// An empty text still gives a list of one element, so the key stays in the config with a blank
// value. SingleValue reads that the same as a missing key.
std::vector<std::string> LdapOneText(std::string v) { return {std::move(v)}; }

// Leaves the map's present entry alone when the record has nothing to say; otherwise the whole
// list is replaced, not extended.
void SetLdapUnlessEmpty(LdapSettings& config, const std::string& key, const std::string& value) {
  if (!value.empty()) config[key] = LdapOneText(value);
}

}  // namespace

std::string SingleValue(const kv::Component& component, const std::string& key) {
  const auto& j = component.json();
  auto config = j.find("config");
  // The end test must come first, since a component may have no config and end() must not be
  // dereferenced.
  if (config == j.end() || !config->is_object()) return "";
  auto values = config->find(key);
  // Each test guards the next, so the first element is touched only once the value is known to be
  // an array of one. ["a"] gives a, while ["a","b"], [], [5] and a bare string all give the empty
  // text.
  if (values == config->end() || !values->is_array() || values->size() != 1 || !(*values)[0].is_string()) return "";
  return (*values)[0].get<std::string>();
}

// This is only the bottom layer: ConvertLdapToKeycloakLdapV2 replaces "enabled" in every case, and
// the read timeout, edit mode and three attribute names when the record gives them. Keys can be
// spelled unlike the fields behind them, as "enabled" from enable and "useTruststoreSpi" from
// useTrustStoreSpi.
LdapSettings LdapBaseSettings(const config::LdapConfig& c, const std::string& vendor) {
  const bool ad = vendor == "ad";
  return {
      {"enabled", LdapOneText(c.enable)},
      {"priority", LdapOneText(c.priority)},
      {"changedSyncPeriod", LdapOneText(c.changedSyncPeriod)},
      {"cachePolicy", LdapOneText(c.cachePolicy)},
      {"batchSizeForSync", LdapOneText(c.batchSizeForSync)},
      {"importEnabled", LdapOneText(c.importEnabled)},
      {"syncRegistrations", LdapOneText(c.syncRegistrations)},
      {"authType", LdapOneText(c.authType)},
      {"searchScope", LdapOneText(c.searchScope)},
      {"validatePasswordPolicy", LdapOneText(c.validatePasswordPolicy)},
      {"trustEmail", LdapOneText(c.trustEmail)},
      {"useTruststoreSpi", LdapOneText(c.useTrustStoreSpi)},
      {"connectionPooling", LdapOneText(c.connectionPooling)},
      {"connectionTimeout", LdapOneText(c.connectionTimeout)},
      {"readTimeout", LdapOneText(c.readTimeout)},
      {"pagination", LdapOneText(c.pagination)},
      {"allowKerberosAuthentication", LdapOneText(c.allowKerberosAuthentication)},
      {"debug", LdapOneText(c.debug)},
      {"editMode", LdapOneText(c.editMode)},
      {"useKerberosForPasswordAuthentication", LdapOneText(c.useKerberosForPasswordAuthentication)},
      {"usernameLDAPAttribute", LdapOneText(ad ? c.usernameLDAPAttributeAD : c.usernameLDAPAttributeLdap)},
      {"rdnLDAPAttribute", LdapOneText(ad ? c.rdnLDAPAttributeAD : c.rdnLDAPAttributeLdap)},
      {"uuidLDAPAttribute", LdapOneText(ad ? c.uuidLdapAttributeAD : c.uuidLdapAttributeLdap)},
  };
}

kv::Component ConvertLdapToKeycloakLdapV2(const domain::Ldap& l, LdapSettings config) {
  // These ten keys take the record's text even when it is empty, so an empty Enabled blanks the
  // base value rather than falling back to it. Only "enabled" is among the base settings, so 23 of
  // those grow to 23 + 9 = 32.
  config["fullSyncPeriod"] = LdapOneText(l.FullSyncPeriod);
  config["startTls"] = LdapOneText(l.StartTls);
  config["connectionUrl"] = LdapOneText(l.ConnectionUrl);
  config["usersDn"] = LdapOneText(l.UsersDn);
  config["bindDn"] = LdapOneText(l.BindDn);
  config["bindCredential"] = LdapOneText(l.BindCredential);
  config["vendor"] = LdapOneText(l.Vendor);
  config["userObjectClasses"] = LdapOneText(l.UserObjectClasses);
  config["enabled"] = LdapOneText(l.Enabled);
  config["customUserSearchFilter"] = LdapOneText(l.UserLdapFilter);
  // For these five an empty text means no override. With vendor "ad" and an empty
  // UsernameLdapAttribute, for example, the configured AD attribute stays.
  SetLdapUnlessEmpty(config, "readTimeout", l.ReadTimeout);
  SetLdapUnlessEmpty(config, "usernameLDAPAttribute", l.UsernameLdapAttribute);
  SetLdapUnlessEmpty(config, "rdnLDAPAttribute", l.RDNLdapAttribute);
  SetLdapUnlessEmpty(config, "uuidLDAPAttribute", l.UUIDLdapAttribute);
  SetLdapUnlessEmpty(config, "editMode", l.EditMode);

  kv::Component c;
  // A record without an id leaves the member out altogether instead of sending an empty text.
  if (!l.ID.empty()) c.SetID(l.ID);
  c.SetName(l.Name);
  c.SetProviderID(kLdapProviderId);
  c.SetProviderType(kUserStorageType);
  c.SetConfig(std::move(config));
  return c;
}

// Fields read from the component are overwritten, with the empty text where a key is unusable. The
// four mapper fields change only when a mapper of that name turns up, so a reused record keeps its
// earlier values there.
void ConvertKeycloakLdapToLdap(const kv::Component& c, const std::vector<kv::Component>& mappers, domain::Ldap& out) {
  out.ID = c.ID().value_or("");
  out.Name = c.Name().value_or("");
  out.Vendor = SingleValue(c, "vendor");
  out.StartTls = SingleValue(c, "startTls");
  out.ConnectionUrl = SingleValue(c, "connectionUrl");
  out.UsersDn = SingleValue(c, "usersDn");
  out.BindDn = SingleValue(c, "bindDn");
  out.BindCredential = SingleValue(c, "bindCredential");
  out.UserObjectClasses = SingleValue(c, "userObjectClasses");
  out.UsernameLdapAttribute = SingleValue(c, "usernameLDAPAttribute");
  out.RDNLdapAttribute = SingleValue(c, "rdnLDAPAttribute");
  out.UUIDLdapAttribute = SingleValue(c, "uuidLDAPAttribute");
  out.FullSyncPeriod = SingleValue(c, "fullSyncPeriod");
  out.Enabled = SingleValue(c, "enabled");
  out.EditMode = SingleValue(c, "editMode");
  out.ReadTimeout = SingleValue(c, "readTimeout");
  out.UserLdapFilter = SingleValue(c, "customUserSearchFilter");
  for (const auto& m : mappers) {
    const std::string name = m.Name().value_or("");
    // Names must match exactly, case and blanks included; other mappers yield null and are passed
    // over. When a name occurs twice, the later mapper wins.
    std::string* field = name == "username"     ? &out.Username
                         : name == "first name" ? &out.FirstName
                         : name == "last name"  ? &out.LastName
                         : name == "email"      ? &out.Email
                                                : nullptr;
    // A matching mapper without a usable attribute still writes, clearing the field.
    if (field != nullptr) *field = SingleValue(m, "ldap.attribute");
  }
}

kv::LdapConnectionRepresentation ConvertLdapConnToKeycloakLdapConn(domain::LdapConnection& conn) {
  // The defaults go into the record before the form is filled from it, so both carry the same
  // values.
  if (conn.ConnectionTimeout.empty()) conn.ConnectionTimeout = "300";
  if (conn.StartTls.empty()) conn.StartTls = "false";
  if (conn.UseTruststoreSpi.empty()) conn.UseTruststoreSpi = "ldapsOnly";
  kv::LdapConnectionRepresentation r;
  r.SetAction(conn.Action);
  r.SetBindCredential(conn.BindCredential);
  r.SetBindDN(conn.BindDN);
  r.SetConnectionTimeout(conn.ConnectionTimeout);
  r.SetConnectionUrl(conn.ConnectionUrl);
  r.SetStartTls(conn.StartTls);
  r.SetUseTruststoreSpi(conn.UseTruststoreSpi);
  if (!conn.ComponentId.empty()) r.SetComponentId(conn.ComponentId);
  return r;
}

// The name and provider set here are what IsLdapGroupMapper looks for, so changing either constant
// would leave mappers already stored unrecognised. Only the first three settings come from the
// record; the rest are fixed.
kv::Component ConvertLdapGroupToKeycloakLdapGroupMapper(const domain::LdapGroup& g) {
  kv::Component c;
  if (!g.ID.empty()) c.SetID(g.ID);
  c.SetName(kGroupMapperName);
  c.SetProviderID(kGroupMapperProvider);
  c.SetProviderType(kMapperType);
  c.SetParentID(g.ParentId);
  c.SetConfig(LdapSettings{
      {"groups.dn", LdapOneText(g.GroupsDn)},
      {"group.name.ldap.attribute", LdapOneText(g.GroupNameLdapAttribute)},
      {"group.object.classes", LdapOneText(g.GroupObjectClasses)},
      {"mapped.group.attributes", LdapOneText("createTimestamp")},
      {"preserve.group.inheritance", LdapOneText("true")},
      {"ignore.missing.groups", LdapOneText("false")},
      {"membership.ldap.attribute", LdapOneText("member")},
      {"membership.attribute.type", LdapOneText("DN")},
      {"membership.user.ldap.attribute", LdapOneText("uid")},
      {"groups.ldap.filter", {}},
      {"mode", LdapOneText("READ_ONLY")},
      {"user.roles.retrieve.strategy", LdapOneText("LOAD_GROUPS_BY_MEMBER_ATTRIBUTE")},
      {"memberof.ldap.attribute", LdapOneText("memberOf")},
      {"drop.non.existing.groups.during.sync", LdapOneText("false")},
      {"groups.path", LdapOneText("/")},
  });
  return c;
}

// Reads back just the ids and the three settings that come from the record; the fixed ones have no
// field to go to.
domain::LdapGroup ConvertKeycloakLdapGroupMapperToLdapGroup(const kv::Component& m) {
  domain::LdapGroup g;
  g.ParentId = m.ParentID().value_or("");
  g.ID = m.ID().value_or("");
  g.GroupsDn = SingleValue(m, "groups.dn");
  g.GroupNameLdapAttribute = SingleValue(m, "group.name.ldap.attribute");
  g.GroupObjectClasses = SingleValue(m, "group.object.classes");
  return g;
}

bool IsLdapGroupMapper(const kv::Component& m) {
  return m.Name().value_or("") == kGroupMapperName && m.ProviderID().value_or("") == kGroupMapperProvider;
}

// Both texts must match, because other providers can share the user-storage type. An absent member
// reads as empty and so fails the comparison.
bool IsLdapComponent(const kv::Component& c) {
  return c.ProviderType().value_or("") == kUserStorageType && c.ProviderID().value_or("") == kLdapProviderId;
}

namespace {

// One URL in the form compared: scheme and host lower-cased, a lone trailing
// "/" dropped; the path, if any, as given.
std::string LdapUrlKey(std::string_view url) {
  std::string out(url);
  const size_t scheme_end = out.find("://");
  const size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  // Without a slash after the host, find gives npos; min turns that into the text's length, so the
  // loop below stays in bounds.
  const size_t host_end = std::min(out.find('/', host_start), out.size());
  for (size_t i = 0; i < host_end; ++i) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold.
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  if (host_end + 1 == out.size()) out.pop_back();
  return out;
}

std::vector<std::string> LdapUrlKeys(std::string_view urls) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < urls.size()) {
    const size_t end = std::min(urls.find(' ', at), urls.size());
    // Leading, trailing or doubled blanks give an empty piece, which is skipped and so makes no
    // difference to the comparison.
    if (end > at) out.push_back(LdapUrlKey(urls.substr(at, end - at)));
    // Steps over the blank; after the last URL this lands one past the end, which finishes the
    // loop.
    at = end + 1;
  }
  return out;
}

}  // namespace

bool SameLdapServer(std::string_view a, std::string_view b) { return LdapUrlKeys(a) == LdapUrlKeys(b); }

}  // namespace orvane::repository
