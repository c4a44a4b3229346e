// The logout-policy switch: the row "logout-policy" of table config, which
// comes with the schema. Nothing here inserts or deletes it.
#pragma once

#include <memory>

#include "internal/domain/security_policy_service.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

class LogoutPolicyDBRepository : public domain::ILogoutPolicyRepository {
 public:
  explicit LogoutPolicyDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  // False when the row is missing.
  Result<bool> GetLogoutPolicy(const Context& ctx) override;
  // One update; without the row it changes nothing and succeeds.
  Result<void> SetLogoutPolicy(const Context& ctx, bool enabled) override;

  static constexpr char kLogoutPolicyName[] = "logout-policy";

 private:
  db::DBPtr db_;
};

}  // namespace orvane::repository
