#include "internal/service/ldap_lock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "internal/infra/log/log.h"
#include "internal/infra/utils/random.h"
#include "pkg/base/gofmt.h"

namespace orvane::service {
namespace {

// Release and renewal run on a context of their own: a caller whose request
// was cancelled still gives its lease back.
constexpr auto kLdapLeaseCallTimeout = std::chrono::seconds(5);

// The callers of one lock name in this process: at most one of them runs
// (or asks the database for the lease); the others wait on `turn`.
struct LdapLockQueue {
  bool busy = false;
  int callers = 0;
  std::condition_variable_any turn;
};

class LdapLeaseLocks {
 public:
  LdapLeaseLocks(std::shared_ptr<domain::ILdapLeaseRepository> leases, LdapLockOptions options)
      : leases_(std::move(leases)), options_(options) {}

  Result<void> Run(const Context& ctx, const std::string& name, const domain::LockedFunc& fn) {
    const auto giveUpAt = GiveUpAt(ctx);
    auto turn = TakeTurn(ctx, name, giveUpAt);
    if (!turn) return Fail(turn.error());
    struct TurnBack {
      LdapLeaseLocks& locks;
      const std::string& name;
      ~TurnBack() { locks.GiveTurnBack(name); }
    } turnBack{*this, name};

    const std::string holder = "ldap-service/" + utils::NewUUID();
    if (auto taken = TakeLease(ctx, name, holder, giveUpAt); !taken) return taken;
    struct LeaseBack {
      LdapLeaseLocks& locks;
      const std::string& name;
      const std::string& holder;
      ~LeaseBack() { locks.ReleaseLease(name, holder); }
    } leaseBack{*this, name, holder};
    // Declared after leaseBack, so it stops (and joins) before the release.
    std::jthread renewer;
    try {
      renewer = std::jthread([this, &name, &holder](std::stop_token stop) { KeepRenewing(stop, name, holder); });
    } catch (const std::system_error& e) {
      // The work still runs; only a piece of work longer than the time to
      // live could then meet another process's under the same name.
      log::Warnf("the lock %s is not renewed: no thread could be started: %s", name, e.what());
    }
    return fn();
  }

 private:
  std::chrono::steady_clock::time_point GiveUpAt(const Context& ctx) const {
    auto at = std::chrono::steady_clock::now() + options_.maxWait;
    if (auto deadline = ctx.Deadline()) at = std::min(at, *deadline);
    return at;
  }

  static Error WaitEnded(const Context& ctx, const std::string& name) {
    return Error(gofmt::Sprintf("waiting for the lock %s ended: %s", name,
                                ctx.Done() ? ctx.Err().text() : std::string("it was held too long")));
  }

  Result<void> TakeTurn(const Context& ctx, const std::string& name, std::chrono::steady_clock::time_point giveUpAt) {
    std::unique_lock l(mu_);
    LdapLockQueue& q = queues_[name];
    ++q.callers;
    if (!q.turn.wait_until(l, ctx.stop_token(), giveUpAt, [&] { return !q.busy; })) {
      DropCaller(name, q);
      return Fail(WaitEnded(ctx, name));
    }
    q.busy = true;
    return Ok();
  }

  void GiveTurnBack(const std::string& name) {
    std::lock_guard l(mu_);
    LdapLockQueue& q = queues_[name];
    q.busy = false;
    q.turn.notify_all();
    DropCaller(name, q);
  }

  // Called with mu_ held.
  void DropCaller(const std::string& name, LdapLockQueue& q) {
    if (--q.callers == 0) queues_.erase(name);
  }

  Result<void> TakeLease(const Context& ctx, const std::string& name, const std::string& holder,
                         std::chrono::steady_clock::time_point giveUpAt) {
    auto pause = options_.firstPoll;
    for (;;) {
      auto taken = leases_->TakeLease(ctx, name, holder, options_.ttl);
      if (!taken) return Fail(taken.error());
      if (*taken) return Ok();
      // Another process holds it: ask again after a pause that grows, so a
      // long holder is asked seldom, and that is cut short by the context.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock l(m);
      const auto wakeAt = std::min(giveUpAt, std::chrono::steady_clock::now() + pause);
      cv.wait_until(l, ctx.stop_token(), wakeAt, [] { return false; });
      if (ctx.Done() || std::chrono::steady_clock::now() >= giveUpAt) return Fail(WaitEnded(ctx, name));
      pause = std::min(options_.lastPoll, pause * 2);
    }
  }

  void KeepRenewing(std::stop_token stop, const std::string& name, const std::string& holder) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock l(m);
    for (;;) {
      cv.wait_for(l, stop, options_.renewEvery, [&] { return stop.stop_requested(); });
      if (stop.stop_requested()) return;
      auto renewed = leases_->RenewLease(Context::Background().WithTimeout(kLdapLeaseCallTimeout), name, holder);
      if (!renewed) {
        log::Warnf("renewing the lock %s failed: %v", name, renewed.error());
      } else if (!*renewed) {
        // Not renewed in time (the database was out of reach): another
        // process may be working under the same name now.
        log::Warnf("the lock %s was taken over while its work still ran", name);
      }
    }
  }

  void ReleaseLease(const std::string& name, const std::string& holder) {
    // A failed release leaves the row to expire after its time to live.
    auto r = leases_->ReleaseLease(Context::Background().WithTimeout(kLdapLeaseCallTimeout), name, holder);
    if (!r) log::Warnf("releasing the lock %s failed: %v", name, r.error());
  }

  std::shared_ptr<domain::ILdapLeaseRepository> leases_;
  const LdapLockOptions options_;
  std::mutex mu_;
  std::map<std::string, LdapLockQueue> queues_;
};

}  // namespace

LdapLockFunc LdapLockOver(std::shared_ptr<domain::ILdapLeaseRepository> leases, LdapLockOptions options) {
  auto locks = std::make_shared<LdapLeaseLocks>(std::move(leases), options);
  return [locks](const Context& ctx, const std::string& name, const domain::LockedFunc& fn) {
    return locks->Run(ctx, name, fn);
  };
}

}  // namespace orvane::service
