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

// How long a lock insert that lost a deadlock is tried again. Several
// waiters on one row that its holder deletes can deadlock among themselves
// (MariaDB), once per hand-over, so a waiter behind many others can lose
// many times; the loser holds nothing yet, so trying again is safe. The
// bound is time, not a count: under load each holder keeps the row longer.
constexpr auto kInsertRetryBudget = std::chrono::seconds(60);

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
  const auto giveUpAt = std::chrono::steady_clock::now() + kInsertRetryBudget;
  for (;;) {
    if (auto r = s->Begin(); !r) return r;
    // While another transaction holds an uncommitted row with this name, the
    // unique key makes this insert wait for it to end.
    types::Time now = types::Time::Now();
    auto inserted = s->Exec(kInsert, lockName, lockedBy, now);
    if (inserted) break;
    RollbackQuietly(*s);
    if (std::chrono::steady_clock::now() >= giveUpAt || !db::IsRetryableTransactionError(inserted.error()) ||
        ctx.Done()) {
      return inserted;
    }
    std::this_thread::sleep_for(InsertRetryWait());
  }
  if (auto r = fn(); !r) {
    RollbackQuietly(*s);
    return r;
  }
  // The work of `fn` is done and is not part of this transaction, which
  // holds only the lock row. A deadlock from here on (MariaDB may pick this
  // delete as the victim of a cycle among the waiters' inserts) rolls the
  // transaction back, which drops the row just as the delete would have:
  // the lock is released and the work stands.
  auto releasedAnyway = [&](Result<void> r) -> Result<void> {
    if (r || !db::IsRetryableTransactionError(r.error())) return r;
    RollbackQuietly(*s);
    return Ok();
  };
  if (auto r = s->Exec(kDelete, lockName, lockedBy); !r) {
    if (db::IsRetryableTransactionError(r.error())) return releasedAnyway(std::move(r));
    RollbackQuietly(*s);
    return r;
  }
  return releasedAnyway(s->Commit());
}

}  // namespace orvane::repository
