// LDAP federations: directories connected to the identity server's product
// realm as user-storage components, with the mapper components beneath them.
// The system keeps nothing of them itself; the records below are what the API
// and the store exchange, every field a text as the identity server keeps it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// One federation as the API sees it.
struct Ldap {
  std::string ID;  // the user-storage component's id; empty before creation
  std::string Name;
  std::string Vendor;  // "other" or "ad"
  std::string StartTls;  // "true" or "false"
  std::string ConnectionUrl;
  std::string UsersDn;
  std::string BindDn;
  std::string BindCredential;
  std::string UserObjectClasses;
  std::string UsernameLdapAttribute;
  std::string RDNLdapAttribute;
  std::string UUIDLdapAttribute;
  std::string FullSyncPeriod;
  std::string Enabled;  // "true" or "false"
  std::string EditMode;  // "READ_ONLY", "WRITABLE" or empty
  std::string ReadTimeout;
  std::string Email;  // directory attributes of the four attribute mappers
  std::string FirstName;
  std::string LastName;
  std::string Username;
  std::string UserLdapFilter;
};

// One connection or bind test.
struct LdapConnection {
  std::string BindCredential;
  std::string BindDN;
  std::string ConnectionUrl;
  std::string Action;
  std::string ConnectionTimeout;
  std::string StartTls;
  std::string UseTruststoreSpi;
  std::string ComponentId;
};

// The group mapper of one federation.
struct LdapGroup {
  std::string ParentId;  // the federation's component id
  std::string ID;  // the group mapper's component id
  std::string GroupsDn;
  std::string GroupObjectClasses;
  std::string GroupNameLdapAttribute;
};

// The identity server's answer to a user or group sync; absent counts are 0.
struct LdapSyncResult {
  bool Ignored = false;
  int32_t Added = 0, Updated = 0, Removed = 0, Failed = 0;
  std::string Status;
};

// The bind credential as the API answers it. A request carrying exactly this
// text stands for the stored credential.
inline constexpr std::string_view kLdapCredentialMask = "**********";

// "ldap not found": the id names no LDAP user-storage component.
const Error& ErrLdapNotFound();
// "ldap group not found": the federation has no group mapper (of that id).
const Error& ErrLdapGroupNotFound();
// "ldap group already exist": the federation has its group mapper already.
const Error& ErrLdapGroupExist();
// The stored credential may not be used with another server or bind DN.
const Error& ErrLdapMaskElsewhere();

class ILdapRepository {
 public:
  virtual ~ILdapRepository() = default;
  // Creates the group mapper of `ldapId`; ErrLdapGroupExist when it has one.
  virtual Result<std::string> CreateLdapGroupV2(const Context& ctx, const std::string& ldapId,
                                                const LdapGroup& group) = 0;
  virtual Result<std::string> CreateLdapV2(const Context& ctx, Ldap ldap) = 0;
  virtual Result<void> DeleteLdap(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> DeleteLdapGroup(const Context& ctx, const std::string& id) = 0;
  virtual Result<Ldap> GetLdapById(const Context& ctx, const std::string& id) = 0;
  // The federation's group mapper: the first one the identity server lists.
  virtual Result<LdapGroup> GetLdapGroup(const Context& ctx, const std::string& ldapId) = 0;
  virtual Result<std::vector<Ldap>> ListLdaps(const Context& ctx) = 0;
  virtual Result<LdapSyncResult> SyncLdapGroups(const Context& ctx, const std::string& ldapId,
                                                const std::string& id) = 0;
  virtual Result<LdapSyncResult> SyncUsers(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> TestLdapAuthentication(const Context& ctx, LdapConnection conn) = 0;
  virtual Result<void> TestLdapConnection(const Context& ctx, LdapConnection conn) = 0;
  virtual Result<void> UpdateLdapGroup(const Context& ctx, const LdapGroup& group) = 0;
  virtual Result<void> UpdateLdapV2(const Context& ctx, Ldap ldap) = 0;
  // The group mapper `id` under the federation `ldapId`; ErrLdapGroupNotFound
  // when `id` names no group mapper of that federation.
  virtual Result<LdapGroup> FindLdapGroup(const Context& ctx, const std::string& ldapId, const std::string& id) = 0;
};

// Leases that keep LDAP work on one federation apart across every API server
// on one database: one row per name, naming its holder and when the holder
// last renewed it. Each call is a short statement of its own; nothing is held
// open between calls.
class ILdapLeaseRepository {
 public:
  virtual ~ILdapLeaseRepository() = default;
  // Takes the lease `name` for `holder`: true when taken, false while another
  // holder renewed it less than `ttl` ago. A row older than that belongs to a
  // holder that went away, and is replaced.
  virtual Result<bool> TakeLease(const Context& ctx, const std::string& name, const std::string& holder,
                                 std::chrono::milliseconds ttl) = 0;
  // Renews the lease of `holder`; false when `holder` no longer holds it.
  virtual Result<bool> RenewLease(const Context& ctx, const std::string& name, const std::string& holder) = 0;
  // Ends the lease of `holder`; a lease held by another is left alone.
  virtual Result<void> ReleaseLease(const Context& ctx, const std::string& name, const std::string& holder) = 0;
};

class ILdapService {
 public:
  virtual ~ILdapService() = default;
  virtual Result<std::string> CreateLdapGroupV2(const Context& ctx, const std::string& ldapId,
                                                const LdapGroup& group) = 0;
  virtual Result<std::string> CreateLdapV2(const Context& ctx, const Ldap& ldap) = 0;
  virtual Result<void> DeleteLdap(const Context& ctx, const std::string& id) = 0;
  // Deletes the group mapper `id` of the federation `ldapId` (else
  // ErrLdapGroupNotFound).
  virtual Result<void> DeleteLdapGroup(const Context& ctx, const std::string& ldapId, const std::string& id) = 0;
  virtual Result<Ldap> GetLdapById(const Context& ctx, const std::string& id) = 0;
  virtual Result<LdapGroup> GetLdapGroup(const Context& ctx, const std::string& ldapId) = 0;
  virtual Result<std::vector<Ldap>> ListLdaps(const Context& ctx) = 0;
  // Syncs the group mapper `id` of the federation `ldapId` (else
  // ErrLdapGroupNotFound).
  virtual Result<LdapSyncResult> SyncLdapGroups(const Context& ctx, const std::string& ldapId,
                                                const std::string& id) = 0;
  virtual Result<LdapSyncResult> SyncUsers(const Context& ctx, const std::string& id) = 0;
  virtual Result<void> TestLdapAuthentication(const Context& ctx, const LdapConnection& conn) = 0;
  virtual Result<void> TestLdapConnection(const Context& ctx, const LdapConnection& conn) = 0;
  // Rewrites the group mapper `group.ID` of the federation `group.ParentId`,
  // syncs it, and writes the settings it read back when the sync fails.
  virtual Result<void> UpdateLdapGroup(const Context& ctx, const LdapGroup& group) = 0;
  virtual Result<void> UpdateLdapV2(const Context& ctx, const Ldap& ldap) = 0;
};

}  // namespace orvane::domain
