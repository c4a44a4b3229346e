// The start-up lock in the database (table distributed_lock, unique key on
// lock_name).
#pragma once

#include <memory>

#include "internal/domain/distributed_lock.h"
#include "internal/infra/db/db.h"

namespace orvane::repository {

class DistributedLockDBRepository : public domain::IDistributedLockRepository {
 public:
  explicit DistributedLockDBRepository(db::DBPtr db) : db_(std::move(db)) {}

  // Commits a lock row that outlives the call. Asking again with the same name and owner fails
  // with ErrLocked; a row of another owner makes the insert fail on the unique key.
  Result<void> GetDistributedLock(const Context& ctx, const std::string& lockName,
                                  const std::string& lockedBy) override;
  Result<void> ReleaseDistributedLock(const Context& ctx, const std::string& lockName,
                                      const std::string& lockedBy) override;
  // Keeps the lock row uncommitted while `fn` runs, so other inserts of the name wait.
  Result<void> Transaction(const Context& ctx, const std::string& lockName, const std::string& lockedBy,
                           const domain::LockedFunc& fn) override;

 private:
  db::DBPtr db_;
};

}  // namespace orvane::repository
