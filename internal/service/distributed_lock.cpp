/*
 * Takes, releases and runs work under named locks held in a repository, passing the same holder
 * name on each call. Acquiring the start-up lock polls the repository and sleeps between tries,
 * while the two transaction forms make a single repository call and hand it the work to run.
 */
#include "internal/service/distributed_lock.h"

#include <condition_variable>
#include <mutex>

namespace orvane::service {
namespace {

// Sleeps for `d` unless the context ends first; false when it did.
bool SleepFor(const Context& ctx, std::chrono::milliseconds d) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  auto until = Context::Clock::now() + d;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  // Nothing notifies cv, and the predicate stays false, so a spurious wake-up goes back to
  // waiting: the end comes from a stop request or the time limit. With a 6 s wait and a deadline 2
  // s away, it comes after 2 s.
  cv.wait_until(lock, ctx.stop_token(), until, [] { return false; });
  return !ctx.Done();
}

}  // namespace

Result<void> DistributedLockService::GetDistributedLockByInitKeycloak(const Context& ctx) {
  const std::string name(kInitKeycloakLockName), by(kInitKeycloakLockedBy);
  for (int i = 0; i < kAcquireAttempts; ++i) {
    auto r = repo_->GetDistributedLock(ctx, name, by);
    if (r || !r.error().Is(domain::ErrLocked())) return r;
    if (!SleepFor(ctx, retry_wait_)) return Fail(ctx.Err());
  }
  return Fail(domain::ErrLocked());
}

Result<void> DistributedLockService::ReleaseDistributedLockByInitKeycloak(const Context& ctx) {
  return repo_->ReleaseDistributedLock(ctx, std::string(kInitKeycloakLockName), std::string(kInitKeycloakLockedBy));
}

Result<void> DistributedLockService::Transaction(const Context& ctx, const domain::LockedFunc& fn) {
  return repo_->Transaction(ctx, std::string(kInitKeycloakLockName), std::string(kInitKeycloakLockedBy), fn);
}

Result<void> DistributedLockService::WithLock(const Context& ctx, const std::string& lockName,
                                              const domain::LockedFunc& fn) {
  return repo_->Transaction(ctx, lockName, std::string(kInitKeycloakLockedBy), fn);
}

}  // namespace orvane::service
