// The LDAP federation API (gRPC service v1alpha2.ldap.Ldap and its 13 REST
// routes under /apis/orvane.io/v1alpha2/): federations, their connection and
// bind tests, user sync, and the group mapper of a federation.
//
// Every method but ListLdaps and GetLdap checks its request with the schema's
// rules first. The stored bind credential never leaves the system: GetLdap
// answers it as a fixed mask, and the mask in an update or a test stands for
// the stored credential (only with the stored connection URL and bind DN).
// An id that names no LDAP federation, or no group mapper of the federation
// in the path, is NotFound. The routes are bound through the in-process
// path, so REST calls pass the gRPC interceptors like direct calls.
#pragma once

#include <memory>
#include <string_view>

#include "api/protogen/v1alpha2/ldap/ldap.pb.h"
#include "internal/apiserver/server_options.h"
#include "internal/domain/ldap.h"

namespace orvane::apiserver::handler {

namespace ldappb = ::v1alpha2::ldap;

inline constexpr std::string_view kLdapServiceName = "v1alpha2.ldap.Ldap";

class LdapV2Handler : public IHandler, public std::enable_shared_from_this<LdapV2Handler> {
 public:
  explicit LdapV2Handler(std::shared_ptr<domain::ILdapService> ldapService) : LdapService(std::move(ldapService)) {}

  // Adds the 13 methods to the method table, then binds the REST routes
  // through the in-process path. Must be held by a shared_ptr.
  Result<void> RegisterToServer(const ServerOptions& opts) override;

  Result<ldappb::ListLdapsResponse> ListLdaps(const Context& ctx, const ldappb::ListLdapsRequest& req);
  Result<ldappb::GetLdapResponse> GetLdap(const Context& ctx, const ldappb::GetLdapRequest& req);
  Result<ldappb::CreateLdapResponse> CreateLdap(const Context& ctx, const ldappb::CreateLdapRequest& req);
  Result<ldappb::TestLdapConnectionResponse> TestLdapConnection(const Context& ctx,
                                                                const ldappb::TestLdapConnectionRequest& req);
  Result<ldappb::TestLdapAuthenticationResponse> TestLdapAuthentication(
      const Context& ctx, const ldappb::TestLdapAuthenticationRequest& req);
  Result<ldappb::UpdateLdapResponse> UpdateLdap(const Context& ctx, const ldappb::UpdateLdapRequest& req);
  Result<ldappb::SyncUsersResponse> SyncUsers(const Context& ctx, const ldappb::SyncUsersRequest& req);
  Result<ldappb::DeleteLdapResponse> DeleteLdap(const Context& ctx, const ldappb::DeleteLdapRequest& req);
  Result<ldappb::GetLdapGroupResponse> GetLdapGroup(const Context& ctx, const ldappb::GetLdapGroupRequest& req);
  Result<ldappb::CreateLdapGroupResponse> CreateLdapGroup(const Context& ctx,
                                                          const ldappb::CreateLdapGroupRequest& req);
  Result<ldappb::UpdateLdapGroupResponse> UpdateLdapGroup(const Context& ctx,
                                                          const ldappb::UpdateLdapGroupRequest& req);
  Result<ldappb::DeleteLdapGroupResponse> DeleteLdapGroup(const Context& ctx,
                                                          const ldappb::DeleteLdapGroupRequest& req);
  Result<ldappb::SyncLdapGroupsResponse> SyncLdapGroups(const Context& ctx, const ldappb::SyncLdapGroupsRequest& req);

  const std::shared_ptr<domain::ILdapService> LdapService;
};

std::shared_ptr<LdapV2Handler> NewLdapV2Handler(std::shared_ptr<domain::ILdapService> service);

}  // namespace orvane::apiserver::handler
