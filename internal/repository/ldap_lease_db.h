// The LDAP work leases in the database: rows of distributed_lock (unique key
// on lock_name) committed by the holder, with created_at as the time of the
// last renewal. Every call runs its statements on a pooled connection that
// goes back to the pool when the call returns.
#pragma once

#include "internal/domain/ldap.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

class LdapLeaseDB : public domain::ILdapLeaseRepository {
 public:
  explicit LdapLeaseDB(db::DBPtr db) : db_(std::move(db)) {}

  Result<bool> TakeLease(const Context& ctx, const std::string& name, const std::string& holder,
                         std::chrono::milliseconds ttl) override;
  Result<bool> RenewLease(const Context& ctx, const std::string& name, const std::string& holder) override;
  Result<void> ReleaseLease(const Context& ctx, const std::string& name, const std::string& holder) override;

 private:
  db::DBPtr db_;
};

}  // namespace orvane::repository
