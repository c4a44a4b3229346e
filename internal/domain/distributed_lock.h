// Locks shared by every API server process on one database: a row of
// distributed_lock that exists only inside the transaction of the process
// holding it (see DistributedLockDBRepository). The start-up lock is one of
// them; others are named after what they guard.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

struct DistributedLock {
  std::string LockName;  // column lock_name, JSON "lock_name"; unique
  std::string LockedBy;  // column locked_by, JSON "locked_by"
  types::Time CreatedAt;  // column created_at, JSON "created_at"

  static constexpr std::string_view TableName() { return "distributed_lock"; }
};

// "lock is held by another": the lock row exists already.
const Error& ErrLocked();

// The work run while the lock is held.
using LockedFunc = std::function<Result<void>()>;

class IDistributedLockRepository {
 public:
  virtual ~IDistributedLockRepository() = default;
  // Takes the lock as a committed row; ErrLocked when the row is there.
  virtual Result<void> GetDistributedLock(const Context& ctx, const std::string& lockName,
                                          const std::string& lockedBy) = 0;
  // Deletes the row; deleting nothing is no error.
  virtual Result<void> ReleaseDistributedLock(const Context& ctx, const std::string& lockName,
                                              const std::string& lockedBy) = 0;
  // Runs fn inside a transaction that holds an uncommitted lock row, so
  // another process's Transaction with the same name waits until this one
  // ends. A failing fn leaves no row.
  virtual Result<void> Transaction(const Context& ctx, const std::string& lockName, const std::string& lockedBy,
                                   const LockedFunc& fn) = 0;
};

class IDistributedLockService {
 public:
  virtual ~IDistributedLockService() = default;
  virtual Result<void> GetDistributedLockByInitKeycloak(const Context& ctx) = 0;
  virtual Result<void> ReleaseDistributedLockByInitKeycloak(const Context& ctx) = 0;
  virtual Result<void> Transaction(const Context& ctx, const LockedFunc& fn) = 0;
  // Runs fn while holding the lock `lockName` (at most 128 characters): a
  // holder in any process makes the call wait until it is done.
  virtual Result<void> WithLock(const Context& ctx, const std::string& lockName, const LockedFunc& fn) = 0;
};

}  // namespace orvane::domain
