#include "internal/repository/distributed_lock_db.h"

#include "internal/infra/db/soci_types.h"
#include "internal/infra/log/log.h"

namespace orvane::repository {
namespace {

const std::string kInsert =
    "INSERT INTO distributed_lock (lock_name, locked_by, created_at) VALUES (:lock_name, :locked_by, :created_at)";
const std::string kDelete = "DELETE FROM distributed_lock WHERE lock_name = :lock_name AND locked_by = :locked_by";

void RollbackQuietly(db::Session& s) {
  if (auto r = s.Rollback(); !r) log::Warnf("rollback of the lock transaction failed: %v", r.error());
}

}  // namespace

Result<void> DistributedLockDBRepository::GetDistributedLock(const Context& ctx, const std::string& lockName,
                                                             const std::string& lockedBy) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  if (auto r = s->Begin(); !r) return r;
  int found = 0;
  auto r = s->Run([&](soci::session& sql) {
    sql << "SELECT 1 FROM distributed_lock WHERE lock_name = :lock_name AND locked_by = :locked_by FOR UPDATE",
        soci::use(lockName), soci::use(lockedBy), soci::into(found);
    if (!sql.got_data()) found = 0;
  });
  if (!r) {
    RollbackQuietly(*s);
    return r;
  }
  if (found != 0) {
    RollbackQuietly(*s);
    return Fail(domain::ErrLocked());
  }
  types::Time now = types::Time::Now();
  if (auto ins = s->Exec(kInsert, lockName, lockedBy, now); !ins) {
    RollbackQuietly(*s);
    return ins;
  }
  return s->Commit();
}

Result<void> DistributedLockDBRepository::ReleaseDistributedLock(const Context& ctx, const std::string& lockName,
                                                                 const std::string& lockedBy) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  return s->Exec(kDelete, lockName, lockedBy);
}

Result<void> DistributedLockDBRepository::Transaction(const Context& ctx, const std::string& lockName,
                                                      const std::string& lockedBy, const domain::LockedFunc& fn) {
  auto s = db_->Session(ctx);
  if (!s) return std::unexpected(s.error());
  if (auto r = s->Begin(); !r) return r;
  // While another transaction holds an uncommitted row with this name, the
  // unique key makes this insert wait for it to end.
  types::Time now = types::Time::Now();
  if (auto r = s->Exec(kInsert, lockName, lockedBy, now); !r) {
    RollbackQuietly(*s);
    return r;
  }
  if (auto r = fn(); !r) {
    RollbackQuietly(*s);
    return r;
  }
  if (auto r = s->Exec(kDelete, lockName, lockedBy); !r) {
    RollbackQuietly(*s);
    return r;
  }
  return s->Commit();
}

}  // namespace orvane::repository
