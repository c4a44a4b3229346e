// The locks of LDAP work, shared by every API server on one database.
//
// A lock is a lease in the database: one short statement takes it, another
// renews it now and then while the work runs, a third ends it. No pooled
// connection or transaction is held across the identity-server calls the work
// makes, however long they take. Within one process the callers of one name
// queue in memory, so only the first of them asks the database and the others
// hold no connection while they wait. A lease that its holder stopped renewing
// (the process went away) is taken over once its time to live has passed; the
// lease times come from each process's clock, and the time to live is far
// longer than the drift of synchronised clocks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "internal/domain/distributed_lock.h"
#include "internal/domain/ldap.h"

namespace orvane::service {

// Runs fn while holding the lock `name` in every process.
using LdapLockFunc =
    std::function<Result<void>(const Context& ctx, const std::string& name, const domain::LockedFunc& fn)>;

struct LdapLockOptions {
  // A lease not renewed for this long is taken to be abandoned.
  std::chrono::milliseconds ttl{30'000};
  // How often the holder renews its lease while its work runs.
  std::chrono::milliseconds renewEvery{10'000};
  // How long a caller waits for the lock at most (less when its context ends
  // sooner).
  std::chrono::milliseconds maxWait{120'000};
  // The pause between two asks of a lease another process holds grows from
  // the first to the last value.
  std::chrono::milliseconds firstPoll{10};
  std::chrono::milliseconds lastPoll{250};
};

// A LdapLockFunc over the leases of `leases`.
LdapLockFunc LdapLockOver(std::shared_ptr<domain::ILdapLeaseRepository> leases, LdapLockOptions options = {});

}  // namespace orvane::service
