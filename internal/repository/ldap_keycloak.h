// The LDAP federations of the product realm, kept entirely in the identity
// server: a user-storage component per federation, with its attribute
// mappers, the hard-coded mapper that marks federated users with the
// federation's name (user attribute source-name), and at most one group
// mapper.
//
// Only LDAP user-storage components count as federations: an id naming any
// other component is ErrLdapNotFound, so no call of this store reads,
// rewrites or deletes a component of another kind. The stored bind
// credential is used only with the stored connection URL and bind DN.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/domain/ldap.h"
#include "internal/infra/config/config.h"
#include "internal/infra/keycloak/keycloak_interface.h"

namespace orvane::repository {

class LdapKeycloak : public domain::ILdapRepository {
 public:
  LdapKeycloak(std::shared_ptr<keycloak::KeycloakInterface> keycloak, config::LdapConfig config)
      : keycloak_(std::move(keycloak)), config_(std::move(config)) {}

  Result<std::string> CreateLdapGroupV2(const Context& ctx, const std::string& ldapId,
                                        const domain::LdapGroup& group) override;
  // Bind test (with the record's StartTLS), component, attribute mappers,
  // hard-coded mapper, full user sync; a failed sync deletes the component.
  Result<std::string> CreateLdapV2(const Context& ctx, domain::Ldap ldap) override;
  Result<void> DeleteLdap(const Context& ctx, const std::string& id) override;
  Result<void> DeleteLdapGroup(const Context& ctx, const std::string& id) override;
  Result<domain::Ldap> GetLdapById(const Context& ctx, const std::string& id) override;
  Result<domain::LdapGroup> GetLdapGroup(const Context& ctx, const std::string& ldapId) override;
  Result<std::vector<domain::Ldap>> ListLdaps(const Context& ctx) override;
  Result<domain::LdapSyncResult> SyncLdapGroups(const Context& ctx, const std::string& ldapId,
                                                const std::string& id) override;
  Result<domain::LdapSyncResult> SyncUsers(const Context& ctx, const std::string& id) override;
  Result<void> TestLdapAuthentication(const Context& ctx, domain::LdapConnection conn) override;
  Result<void> TestLdapConnection(const Context& ctx, domain::LdapConnection conn) override;
  Result<void> UpdateLdapGroup(const Context& ctx, const domain::LdapGroup& group) override;
  // Reads the stored component, runs the bind test, writes the component
  // (the vendor never changes; the mask keeps the stored credential), the
  // mappers, then a full sync; a failed sync writes the component as read
  // back.
  Result<void> UpdateLdapV2(const Context& ctx, domain::Ldap ldap) override;
  Result<domain::LdapGroup> FindLdapGroup(const Context& ctx, const std::string& ldapId,
                                          const std::string& id) override;

 private:
  Result<keycloak::kelvoro::Component> ldapComponent(const Context& ctx, const std::string& id);
  Result<void> testConnection(const Context& ctx, domain::LdapConnection conn, const char* action);
  // Lists the federation's mappers once, then rewrites the attribute
  // mappers and writes the hard-coded mapper from that listing.
  Result<void> writeMappers(const Context& ctx, const domain::Ldap& ldap);
  Result<void> createOrUpdateLdapMappers(const Context& ctx, const domain::Ldap& ldap,
                                         std::vector<keycloak::kelvoro::Component>& mappers);
  Result<void> createOrUpdateHardCodeMappers(const Context& ctx, const domain::Ldap& ldap,
                                             std::vector<keycloak::kelvoro::Component>& mappers);

  std::shared_ptr<keycloak::KeycloakInterface> keycloak_;
  const config::LdapConfig config_;
};

}  // namespace orvane::repository
