// The session-limit store over table session_limits: one row, under the
// fixed id kSessionLimitID; other rows are never read or changed.
#pragma once

#include <memory>

#include "internal/domain/security_policy_service.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

// Every operation is one statement. InsureSessionLimit inserts the default
// row only when the id is free, in that one statement, so any number of
// processes starting together leave one row and none of them fails. The three
// setters write disjoint columns: they never undo each other.
class SessionLimitDBRepository : public domain::ISessionLimitRepository {
 public:
  explicit SessionLimitDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  Result<domain::SessionLimit> GetSessionLimit(const Context& ctx) override;
  // The default row: user limit 10, system limit 1000, the window from now
  // to now, all three switches present and off.
  Result<void> InsureSessionLimit(const Context& ctx) override;
  // A number of 0 leaves the stored number (the switch is still written).
  Result<void> SetSystemSessionLimit(const Context& ctx, int64_t number, bool enabled) override;
  // A zero Time leaves the stored bound. Bounds outside the years 1000 to
  // 9999 (UTC) are refused before anything is written: both engines hold
  // them and read them back.
  Result<void> SetTimeSessionLimit(const Context& ctx, const types::Time& start, const types::Time& end,
                                   bool enabled) override;
  Result<void> SetUserSessionLimit(const Context& ctx, int64_t number, bool enabled) override;

  static constexpr int64_t kDefaultUserLimit = 10;
  static constexpr int64_t kDefaultSystemLimit = 1000;

 private:
  Result<void> setLimit(const Context& ctx, const char* numberColumn, const char* switchColumn, int64_t number,
                        bool enabled);

  db::DBPtr db_;
};

}  // namespace orvane::repository
