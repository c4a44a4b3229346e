/*
 * Puts locks and multi-step group-mapper changes in front of an LDAP store, whose values and
 * errors go back to the caller. Group-mapper creates, updates and deletes run as closures under
 * one lock per federation, while federation updates and deletes use a second one, so the two kinds
 * do not exclude each other. Reads, connection tests, federation creates and syncs requested on
 * their own take no lock here.
 */
#include "internal/service/ldap_service.h"

namespace orvane::service {

namespace {
// The prefixes keep the two locks of one federation apart. Servers exclude each other only while
// they build the same name, so a changed prefix no longer meets servers still using the former
// one.
constexpr char kLdapGroupLockPrefix[] = "ldap-group-mapper/";
constexpr char kLdapFederationLockPrefix[] = "ldap-federation/";
}  // namespace

std::shared_ptr<LdapService> NewLdapService(std::shared_ptr<domain::ILdapRepository> repo, LdapLockFunc lock) {
  return std::make_shared<LdapService>(std::move(repo), std::move(lock));
}

Result<void> LdapService::underGroupLock(const Context& ctx, const std::string& ldapId,
                                         const domain::LockedFunc& fn) {
  // Federation ids are UUIDs (the handler checks), so the name stays short.
  return lock_(ctx, kLdapGroupLockPrefix + ldapId, fn);
}

Result<std::string> LdapService::CreateLdapGroupV2(const Context& ctx, const std::string& ldapId,
                                                   const domain::LdapGroup& group) {
  // A locked closure can return only success or an error, so the new id leaves through this
  // captured local, which is read only after the lock call reports success.
  std::string id;
  auto r = underGroupLock(ctx, ldapId, [&]() -> Result<void> {
    auto made = LdapRepo->CreateLdapGroupV2(ctx, ldapId, group);
    if (!made) return Fail(made.error());
    id = std::move(*made);
    return Ok();
  });
  if (!r) return Fail(r.error());
  return id;
}

Result<void> LdapService::UpdateLdapGroup(const Context& ctx, const domain::LdapGroup& group) {
  return underGroupLock(ctx, group.ParentId, [&]() -> Result<void> {
    // Read inside the lock, so no other group-mapper update through this service can change the
    // settings between this read and a write-back.
    auto current = LdapRepo->FindLdapGroup(ctx, group.ParentId, group.ID);
    if (!current) return Fail(current.error());
    if (auto w = LdapRepo->UpdateLdapGroup(ctx, group); !w) return Fail(w.error());
    if (auto synced = LdapRepo->SyncLdapGroups(ctx, group.ParentId, group.ID); !synced) {
      // If the write-back fails too, its error replaces the sync's error. The sync is not run
      // again after the settings are restored.
      if (auto back = LdapRepo->UpdateLdapGroup(ctx, *current); !back) return Fail(back.error());
      return Fail(synced.error());
    }
    return Ok();
  });
}

Result<void> LdapService::DeleteLdapGroup(const Context& ctx, const std::string& ldapId, const std::string& id) {
  return underGroupLock(ctx, ldapId, [&]() -> Result<void> {
    // The store's delete takes no federation id, so this lookup is what ties the mapper to
    // `ldapId`.
    if (auto found = LdapRepo->FindLdapGroup(ctx, ldapId, id); !found) return Fail(found.error());
    return LdapRepo->DeleteLdapGroup(ctx, id);
  });
}

Result<domain::LdapSyncResult> LdapService::SyncLdapGroups(const Context& ctx, const std::string& ldapId,
                                                           const std::string& id) {
  if (auto found = LdapRepo->FindLdapGroup(ctx, ldapId, id); !found) return Fail(found.error());
  return LdapRepo->SyncLdapGroups(ctx, ldapId, id);
}

Result<std::string> LdapService::CreateLdapV2(const Context& ctx, const domain::Ldap& ldap) {
  return LdapRepo->CreateLdapV2(ctx, ldap);
}
Result<void> LdapService::DeleteLdap(const Context& ctx, const std::string& id) {
  // Shares its lock name with UpdateLdapV2: a delete waits until a running update of the same
  // federation, write-back included, is over.
  return lock_(ctx, kLdapFederationLockPrefix + id, [&]() { return LdapRepo->DeleteLdap(ctx, id); });
}
Result<domain::Ldap> LdapService::GetLdapById(const Context& ctx, const std::string& id) {
  return LdapRepo->GetLdapById(ctx, id);
}
Result<domain::LdapGroup> LdapService::GetLdapGroup(const Context& ctx, const std::string& ldapId) {
  return LdapRepo->GetLdapGroup(ctx, ldapId);
}
Result<std::vector<domain::Ldap>> LdapService::ListLdaps(const Context& ctx) { return LdapRepo->ListLdaps(ctx); }
Result<domain::LdapSyncResult> LdapService::SyncUsers(const Context& ctx, const std::string& id) {
  return LdapRepo->SyncUsers(ctx, id);
}
Result<void> LdapService::TestLdapAuthentication(const Context& ctx, const domain::LdapConnection& conn) {
  return LdapRepo->TestLdapAuthentication(ctx, conn);
}
Result<void> LdapService::TestLdapConnection(const Context& ctx, const domain::LdapConnection& conn) {
  return LdapRepo->TestLdapConnection(ctx, conn);
}
Result<void> LdapService::UpdateLdapV2(const Context& ctx, const domain::Ldap& ldap) {
  // An update whose sync fails writes back what it read at its start: a
  // second update in between would be undone, so updates of one federation
  // take turns.
  return lock_(ctx, kLdapFederationLockPrefix + ldap.ID, [&]() { return LdapRepo->UpdateLdapV2(ctx, ldap); });
}

}  // namespace orvane::service
