#include "internal/repository/distributed_lock_db.h"

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "internal/infra/db/errors.h"
#include "internal/infra/db/soci_types.h"
#include "internal/infra/log/log.h"

namespace orvane::repository {
namespace {

const std::string kInsert =
    "INSERT INTO distributed_lock (lock_name, locked_by, created_at) VALUES (:lock_name, :locked_by, :created_at)";
const std::string kDelete = "DELETE FROM distributed_lock WHERE lock_name = :lock_name AND locked_by = :locked_by";

// How often a lock insert that lost a deadlock is tried again. Several
// waiters on one row that its holder deletes can deadlock among themselves
// (MariaDB); the loser holds nothing yet, so trying again is safe.
constexpr int kInsertAttempts = 100;

// 10 to 40 ms, at random, so that the losers do not meet again in step.
std::chrono::milliseconds InsertRetryWait() {
  thread_local std::minstd_rand random(static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id())));
  return std::chrono::milliseconds(10 + random() % 31);
}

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
  for (int attempt = 1;; ++attempt) {
    if (auto r = s->Begin(); !r) return r;
    // While another transaction holds an uncommitted row with this name, the
    // unique key makes this insert wait for it to end.
    types::Time now = types::Time::Now();
    auto inserted = s->Exec(kInsert, lockName, lockedBy, now);
    if (inserted) break;
    RollbackQuietly(*s);
    if (attempt >= kInsertAttempts || !db::IsRetryableTransactionError(inserted.error()) || ctx.Done()) {
      return inserted;
    }
    std::this_thread::sleep_for(InsertRetryWait());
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
