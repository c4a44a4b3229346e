/*
 * Maps the domain's LDAP records onto identity-server components and runs each operation as a
 * sequence of calls on keycloak_, stopping at the first error. Create and update share one path:
 * bind test, component write, mapper writes, full user sync, with a compensating call when the
 * sync fails. The order matters, since the bind test has to pass before anything is written and
 * the mappers need the component's id as their parent. Federation ids are mostly resolved through
 * ldapComponent, which doubles as a kind check. No federation data is cached between calls, so an
 * operation works from what the server answers at that moment.
 */
#include "internal/repository/ldap_keycloak.h"

#include <algorithm>
#include <limits>

#include "internal/repository/ldap_convert.h"

namespace orvane::repository {

namespace kv = keycloak::kelvoro;
using namespace ldap_names;

namespace {

// An absent count reads as 0, and a count outside 32 bits saturates instead of wrapping:
// 3000000000 becomes 2147483647.
int32_t LdapCount(std::optional<int64_t> v) {
  if (!v) return 0;
  return static_cast<int32_t>(std::clamp<int64_t>(*v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// User and group syncs report through the same record, so both end here. A reply without a status
// yields an empty string, and one without the ignored flag counts as not ignored.
domain::LdapSyncResult LdapSyncCounts(const kv::LdapSyncUserJSON& j) {
  domain::LdapSyncResult r;
  r.Ignored = j.Ignored().value_or(false);
  r.Added = LdapCount(j.Added());
  r.Updated = LdapCount(j.Updated());
  r.Removed = LdapCount(j.Removed());
  r.Failed = LdapCount(j.Failed());
  r.Status = j.Status().value_or("");
  return r;
}

// Sets one config key of a mapper read from the identity server, keeping
// every other member as it came.
void SetMapperSetting(kv::Component& mapper, const std::string& key, const std::string& value) {
  // Held by reference so that the edits below land in the mapper itself, which the caller then
  // sends back whole.
  auto& j = mapper.json();
  // A missing config, or one that is not an object, is replaced by an empty object, because the
  // next step can only index an object by key.
  if (!j.contains("config") || !j["config"].is_object()) j["config"] = kv::Json::object();
  // Config values are lists, so even a single value is wrapped: "attribute.value" set to corp is
  // stored as ["corp"], replacing whatever list was there.
  j["config"][key] = kv::Json::array({value});
}

bool IsLdapCredentialMask(const std::string& s) { return s == domain::kLdapCredentialMask; }

// Whether the masked credential may stand for the stored one: only towards
// the server, as the account and over the transport it was stored for, so
// that it is never sent to another host nor in clear where StartTLS was on.
bool MaskFitsStored(const kv::Component& stored, const std::string& url, const std::string& bindDn,
                    const std::string& startTls) {
  // An unset StartTLS counts as "false", so a blank request matches a stored "false" but not a
  // stored "true".
  auto tls = [](const std::string& v) { return v.empty() ? std::string("false") : v; };
  // All three must agree. The URL goes through SameLdapServer, which tolerates spelling
  // differences such as a trailing slash, while the bind DN is compared as exact text, so a DN
  // differing only in case is refused.
  return SameLdapServer(url, SingleValue(stored, "connectionUrl")) && bindDn == SingleValue(stored, "bindDn") &&
         tls(startTls) == tls(SingleValue(stored, "startTls"));
}

}  // namespace

// Some callers use the returned component, others only its success as a check before acting on the
// id. A failed read keeps its own error, so it stays distinct from ErrLdapNotFound.
Result<kv::Component> LdapKeycloak::ldapComponent(const Context& ctx, const std::string& id) {
  auto c = keycloak_->GetUserStorageComponent(ctx, id);
  if (!c) return Fail(c.error());
  if (!IsLdapComponent(*c)) return Fail(domain::ErrLdapNotFound());
  return c;
}

// The connection is taken by value: the action and the resolved credential are written into this
// copy and do not reach the caller.
Result<void> LdapKeycloak::testConnection(const Context& ctx, domain::LdapConnection conn, const char* action) {
  conn.Action = action;
  // A mask without a component id has no stored credential to stand for, so it goes on as a
  // literal password.
  if (IsLdapCredentialMask(conn.BindCredential) && !conn.ComponentId.empty()) {
    // The stored credential, but only towards the server it was stored for.
    auto stored = ldapComponent(ctx, conn.ComponentId);
    if (!stored) return Fail(stored.error());
    if (!MaskFitsStored(*stored, conn.ConnectionUrl, conn.BindDN, conn.StartTls)) {
      return Fail(domain::ErrLdapMaskElsewhere());
    }
    conn.BindCredential = SingleValue(*stored, "bindCredential");
  }
  auto r = keycloak_->LdapConnTest(ctx, ConvertLdapConnToKeycloakLdapConn(conn));
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> LdapKeycloak::TestLdapConnection(const Context& ctx, domain::LdapConnection conn) {
  return testConnection(ctx, std::move(conn), "testConnection");
}

Result<void> LdapKeycloak::TestLdapAuthentication(const Context& ctx, domain::LdapConnection conn) {
  return testConnection(ctx, std::move(conn), "testAuthentication");
}

// Needs ldap.ID to be set already; create fills it from the new component first.
Result<void> LdapKeycloak::writeMappers(const Context& ctx, const domain::Ldap& ldap) {
  // One listing serves both steps: the attribute step rewrites only mappers
  // of the four attribute names, never the hard-coded one the second step
  // looks for, so the listing stays true for it.
  auto mappers = keycloak_->GetUserStorageMapper(ctx, ldap.ID);
  if (!mappers) return Fail(mappers.error());
  if (auto r = createOrUpdateLdapMappers(ctx, ldap, *mappers); !r) return r;
  return createOrUpdateHardCodeMappers(ctx, ldap, *mappers);
}

Result<void> LdapKeycloak::createOrUpdateLdapMappers(const Context& ctx, const domain::Ldap& ldap,
                                                     std::vector<kv::Component>& mappers) {
  // There is no early exit: every mapper with a matching name is rewritten. Names match exactly,
  // so "Email" is not "email".
  for (auto& m : mappers) {
    const std::string name = m.Name().value_or("");
    // Points at the record's field for this mapper name; null marks a mapper that is not one of
    // the four.
    const std::string* value = name == "email"        ? &ldap.Email
                               : name == "username"   ? &ldap.Username
                               : name == "last name"  ? &ldap.LastName
                               : name == "first name" ? &ldap.FirstName
                                                      : nullptr;
    // An empty field means "leave as it is", not "clear": the mapper keeps its current attribute.
    if (value == nullptr || value->empty()) continue;
    SetMapperSetting(m, "ldap.attribute", *value);
    m.SetSubType(kMapperType);
    // A failure stops the loop, and mappers already written keep their new settings.
    if (auto r = keycloak_->UpdateComponent(ctx, m.ID().value_or(""), m); !r) return Fail(r.error());
  }
  return Ok();
}

Result<void> LdapKeycloak::createOrUpdateHardCodeMappers(const Context& ctx, const domain::Ldap& ldap,
                                                         std::vector<kv::Component>& mappers) {
  for (auto& m : mappers) {
    // Name and provider must both match, so a mapper of another provider that happens to share the
    // name is not overwritten.
    if (m.Name().value_or("") != kHardcodedMapperName || m.ProviderID().value_or("") != kHardcodedMapperProvider) {
      continue;
    }
    SetMapperSetting(m, "user.model.attribute", "source-name");
    SetMapperSetting(m, "attribute.value", ldap.Name);
    m.SetSubType(kMapperType);
    auto r = keycloak_->UpdateComponent(ctx, m.ID().value_or(""), m);
    if (!r) return Fail(r.error());
    // Returning here keeps the creation below for the case where no mapper matched, so repeated
    // updates do not add a second one.
    return Ok();
  }
  kv::Component m;
  m.SetName(kHardcodedMapperName);
  m.SetProviderID(kHardcodedMapperProvider);
  m.SetProviderType(kMapperType);
  m.SetSubType(kMapperType);
  // The parent id is what places the new mapper under its federation.
  m.SetParentID(ldap.ID);
  m.SetConfig(LdapSettings{{"user.model.attribute", {"source-name"}}, {"attribute.value", {ldap.Name}}});
  auto id = keycloak_->CreateComponent(ctx, m);
  if (!id) return Fail(id.error());
  return Ok();
}

Result<std::string> LdapKeycloak::CreateLdapV2(const Context& ctx, domain::Ldap ldap) {
  // Filled by position: StartTLS is the sixth member and the component id the last. The id stays
  // empty because nothing is stored yet that a mask could refer to.
  domain::LdapConnection conn{ldap.BindCredential, ldap.BindDn, ldap.ConnectionUrl, "", "", ldap.StartTls, "", ""};
  if (auto r = testConnection(ctx, conn, "testAuthentication"); !r) return Fail(r.error());
  // Drops any id the caller sent; the server's answer supplies the real one, which the mapper and
  // sync steps then use.
  ldap.ID.clear();
  auto component = ConvertLdapToKeycloakLdapV2(ldap, LdapBaseSettings(config_, ldap.Vendor));
  auto id = keycloak_->CreateComponent(ctx, component);
  if (!id) return Fail(id.error());
  ldap.ID = *id;
  if (auto r = writeMappers(ctx, ldap); !r) return Fail(r.error());
  if (auto synced = keycloak_->SyncLdapUser(ctx, ldap.ID); !synced) {
    // If the removal fails too, its error is returned in place of the sync error, as the
    // federation may then still exist.
    if (auto d = keycloak_->DeleteComponent(ctx, ldap.ID); !d) return Fail(d.error());
    return Fail(synced.error());
  }
  return ldap.ID;
}

Result<void> LdapKeycloak::UpdateLdapV2(const Context& ctx, domain::Ldap ldap) {
  auto stored = ldapComponent(ctx, ldap.ID);
  if (!stored) return Fail(stored.error());
  // Resolved here rather than left to testConnection, because the component written below needs
  // the real credential as well, or the mask itself would be stored.
  if (IsLdapCredentialMask(ldap.BindCredential)) {
    if (!MaskFitsStored(*stored, ldap.ConnectionUrl, ldap.BindDn, ldap.StartTls)) {
      return Fail(domain::ErrLdapMaskElsewhere());
    }
    ldap.BindCredential = SingleValue(*stored, "bindCredential");
  }
  domain::LdapConnection conn{ldap.BindCredential, ldap.BindDn, ldap.ConnectionUrl, "", "", ldap.StartTls, "",
                              ldap.ID};
  if (auto r = testConnection(ctx, conn, "testAuthentication"); !r) return Fail(r.error());
  // Must precede the conversion, since the base settings are chosen by vendor: a request saying
  // "ad" for a federation stored as "other" still gets the "other" defaults.
  ldap.Vendor = SingleValue(*stored, "vendor");
  auto component = ConvertLdapToKeycloakLdapV2(ldap, LdapBaseSettings(config_, ldap.Vendor));
  // The parent goes with the update: a server that replaces the component
  // whole would otherwise drop it out of the realm's user storages.
  if (auto parent = stored->ParentID()) component.SetParentID(*parent);
  if (auto r = keycloak_->UpdateComponent(ctx, ldap.ID, component); !r) return Fail(r.error());
  if (auto r = writeMappers(ctx, ldap); !r) return Fail(r.error());
  // Only the component is put back on failure; the mapper settings written just before stay. This
  // relies on stored not being modified anywhere above.
  if (auto synced = keycloak_->SyncLdapUser(ctx, ldap.ID); !synced) {
    // The component exactly as it was read, with the credential the
    // identity server reported: never the mask the API answers.
    if (auto w = keycloak_->UpdateComponent(ctx, ldap.ID, *stored); !w) return Fail(w.error());
    return Fail(synced.error());
  }
  return Ok();
}

// Part of the record lives in the mappers, hence the second read. The bind credential is returned
// as the server reports it; masking is left to the caller.
Result<domain::Ldap> LdapKeycloak::GetLdapById(const Context& ctx, const std::string& id) {
  auto component = ldapComponent(ctx, id);
  if (!component) return Fail(component.error());
  auto mappers = keycloak_->GetUserStorageMapper(ctx, component->ID().value_or(""));
  if (!mappers) return Fail(mappers.error());
  domain::Ldap out;
  ConvertKeycloakLdapToLdap(*component, *mappers, out);
  return out;
}

Result<std::vector<domain::Ldap>> LdapKeycloak::ListLdaps(const Context& ctx) {
  auto components = keycloak_->GetUserStorageComponents(ctx);
  if (!components) return Fail(components.error());
  std::vector<domain::Ldap> out;
  out.reserve(components->size());
  for (const auto& c : *components) {
    // Other user storages (Kerberos) are not federations this API serves:
    // listing them would show entries that get and delete answer as unknown.
    if (!IsLdapComponent(c)) continue;
    // Only these summary fields are filled. Leaving out the mapper values keeps the listing to a
    // single request, however many federations there are.
    domain::Ldap l;
    l.ID = c.ID().value_or("");
    l.Name = c.Name().value_or("");
    l.Vendor = SingleValue(c, "vendor");
    l.Enabled = SingleValue(c, "enabled");
    out.push_back(std::move(l));
  }
  return out;
}

Result<void> LdapKeycloak::DeleteLdap(const Context& ctx, const std::string& id) {
  // The component itself is not needed; the lookup only makes sure that the id names a federation
  // before it is deleted.
  if (auto c = ldapComponent(ctx, id); !c) return Fail(c.error());
  return keycloak_->DeleteComponent(ctx, id);
}

Result<domain::LdapSyncResult> LdapKeycloak::SyncUsers(const Context& ctx, const std::string& id) {
  if (auto c = ldapComponent(ctx, id); !c) return Fail(c.error());
  auto counts = keycloak_->SyncLdapUser(ctx, id);
  if (!counts) return Fail(counts.error());
  return LdapSyncCounts(*counts);
}

// ---- the group mapper ----

Result<domain::LdapGroup> LdapKeycloak::GetLdapGroup(const Context& ctx, const std::string& ldapId) {
  auto mappers = keycloak_->GetUserStorageMapper(ctx, ldapId);
  if (!mappers) return Fail(mappers.error());
  for (const auto& m : *mappers) {
    // The first group mapper in the server's order wins.
    if (IsLdapGroupMapper(m)) return ConvertKeycloakLdapGroupMapperToLdapGroup(m);
  }
  return Fail(domain::ErrLdapGroupNotFound());
}

Result<domain::LdapGroup> LdapKeycloak::FindLdapGroup(const Context& ctx, const std::string& ldapId,
                                                      const std::string& id) {
  auto mappers = keycloak_->GetUserStorageMapper(ctx, ldapId);
  if (!mappers) return Fail(mappers.error());
  for (const auto& m : *mappers) {
    // The listing is asked for by parent; the parent is checked again so
    // that a listing that ignores the filter cannot widen the match.
    if (IsLdapGroupMapper(m) && m.ID().value_or("") == id && m.ParentID().value_or("") == ldapId) {
      return ConvertKeycloakLdapGroupMapperToLdapGroup(m);
    }
  }
  return Fail(domain::ErrLdapGroupNotFound());
}

Result<std::string> LdapKeycloak::CreateLdapGroupV2(const Context& ctx, const std::string& ldapId,
                                                    const domain::LdapGroup& group) {
  auto federation = ldapComponent(ctx, ldapId);
  if (!federation) return Fail(federation.error());
  // A federation that carries this setting in its own config is treated as already having its
  // group mapping.
  if (!SingleValue(*federation, "group.name.ldap.attribute").empty()) return Fail(domain::ErrLdapGroupExist());
  auto existing = GetLdapGroup(ctx, ldapId);
  if (existing) return Fail(domain::ErrLdapGroupExist());
  // Only a definite "not found" lets the creation go on. Any other error, such as a failed
  // listing, leaves open whether a mapper exists, and continuing could add a second.
  if (!existing.error().Is(domain::ErrLdapGroupNotFound())) return Fail(existing.error());
  // Works on a copy so that the parent is the federation checked above, whatever the caller's
  // record says, and the id is left to the server.
  domain::LdapGroup mapper = group;
  mapper.ParentId = ldapId;
  mapper.ID.clear();
  auto component = ConvertLdapGroupToKeycloakLdapGroupMapper(mapper);
  return keycloak_->CreateComponent(ctx, component);
}

Result<void> LdapKeycloak::UpdateLdapGroup(const Context& ctx, const domain::LdapGroup& group) {
  auto r = keycloak_->UpdateComponent(ctx, group.ID, ConvertLdapGroupToKeycloakLdapGroupMapper(group));
  if (!r) return Fail(r.error());
  return Ok();
}

Result<void> LdapKeycloak::DeleteLdapGroup(const Context& ctx, const std::string& id) {
  return keycloak_->DeleteComponent(ctx, id);
}

Result<domain::LdapSyncResult> LdapKeycloak::SyncLdapGroups(const Context& ctx, const std::string& ldapId,
                                                            const std::string& id) {
  // Takes the federation's id and the group mapper's id, in that order; both are plain strings, so
  // swapping them would still compile.
  auto counts = keycloak_->SyncLdapGroups(ctx, ldapId, id);
  if (!counts) return Fail(counts.error());
  return LdapSyncCounts(*counts);
}

}  // namespace orvane::repository
