// The database locks as the API server uses them: the identity-server set-up
// runs inside Transaction, one replica at a time; WithLock serializes other
// check-then-write steps across replicas under a name of their own.
#pragma once

#include <chrono>
#include <memory>

#include "internal/domain/distributed_lock.h"

namespace orvane::service {

inline constexpr std::string_view kInitKeycloakLockName = "INIT_KEYCLOAK";
inline constexpr std::string_view kInitKeycloakLockedBy = "ORVANE_APISERVER";

class DistributedLockService : public domain::IDistributedLockService {
 public:
  static constexpr int kAcquireAttempts = 60;
  static constexpr std::chrono::seconds kAcquireRetryWait{6};

  explicit DistributedLockService(std::shared_ptr<domain::IDistributedLockRepository> repo,
                                  std::chrono::milliseconds retry_wait = kAcquireRetryWait)
      : repo_(std::move(repo)), retry_wait_(retry_wait) {}

  // Tries up to 60 times, waiting 6 seconds after each ErrLocked (the last
  // included); any other result is returned at once. A context that ends
  // while waiting ends the wait with its error.
  Result<void> GetDistributedLockByInitKeycloak(const Context& ctx) override;
  Result<void> ReleaseDistributedLockByInitKeycloak(const Context& ctx) override;
  Result<void> Transaction(const Context& ctx, const domain::LockedFunc& fn) override;
  Result<void> WithLock(const Context& ctx, const std::string& lockName, const domain::LockedFunc& fn) override;

 private:
  std::shared_ptr<domain::IDistributedLockRepository> repo_;
  std::chrono::milliseconds retry_wait_;
};

}  // namespace orvane::service
