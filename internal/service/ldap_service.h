// The LDAP federations and their group mappers. Most operations pass through
// to the store; the group-mapper operations are composed here.
//
// A federation has at most one group mapper: the check and the creation run
// under a lock named after the federation, shared by every API server on the
// database, so two creates that meet cannot both add one. Updates, deletes
// and syncs of a group mapper act only on the group mapper `id` under the
// federation `ldapId` (else ErrLdapGroupNotFound). Updates and deletes of
// one federation take turns under its own lock, since a failed update writes
// back what it read at its start.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/domain/ldap.h"
#include "internal/service/ldap_lock.h"

namespace orvane::service {

class LdapService : public domain::ILdapService {
 public:
  LdapService(std::shared_ptr<domain::ILdapRepository> repo, LdapLockFunc lock)
      : LdapRepo(std::move(repo)), lock_(std::move(lock)) {}

  Result<std::string> CreateLdapGroupV2(const Context& ctx, const std::string& ldapId,
                                        const domain::LdapGroup& group) override;
  Result<std::string> CreateLdapV2(const Context& ctx, const domain::Ldap& ldap) override;
  Result<void> DeleteLdap(const Context& ctx, const std::string& id) override;
  Result<void> DeleteLdapGroup(const Context& ctx, const std::string& ldapId, const std::string& id) override;
  Result<domain::Ldap> GetLdapById(const Context& ctx, const std::string& id) override;
  Result<domain::LdapGroup> GetLdapGroup(const Context& ctx, const std::string& ldapId) override;
  Result<std::vector<domain::Ldap>> ListLdaps(const Context& ctx) override;
  Result<domain::LdapSyncResult> SyncLdapGroups(const Context& ctx, const std::string& ldapId,
                                                const std::string& id) override;
  Result<domain::LdapSyncResult> SyncUsers(const Context& ctx, const std::string& id) override;
  Result<void> TestLdapAuthentication(const Context& ctx, const domain::LdapConnection& conn) override;
  Result<void> TestLdapConnection(const Context& ctx, const domain::LdapConnection& conn) override;
  Result<void> UpdateLdapGroup(const Context& ctx, const domain::LdapGroup& group) override;
  Result<void> UpdateLdapV2(const Context& ctx, const domain::Ldap& ldap) override;

  const std::shared_ptr<domain::ILdapRepository> LdapRepo;

 private:
  // Runs fn under the group-mapper lock of the federation `ldapId`.
  Result<void> underGroupLock(const Context& ctx, const std::string& ldapId, const domain::LockedFunc& fn);

  LdapLockFunc lock_;
};

std::shared_ptr<LdapService> NewLdapService(std::shared_ptr<domain::ILdapRepository> repo, LdapLockFunc lock);

}  // namespace orvane::service
