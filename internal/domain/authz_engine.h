// The authorizer as the API server runs it: its checks and change triggers
// (IAuthzCacheRepository) and its life beside them, which the server's
// start-up, readiness and shutdown drive: when the snapshots may be trusted,
// how the administrator is granted before the mirrors carry its binding,
// and when the refresh tasks end.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "internal/domain/authz_cache.h"
#include "internal/domain/role.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// The administrator's own platform bindings with their roles (the
// database's rows).
using AdministratorBindingsFunc = std::function<Result<std::vector<RoleSubject>>()>;

class IAuthzEngine : public IAuthzCacheRepository {
 public:
  // Notes the moment the informers hold their first lists and asks for a
  // build of every snapshot; from then on SnapshotsBuiltSinceSync tells
  // whether each snapshot has been published by a build that began after
  // that moment (a build that began earlier may have seen a partial list).
  virtual void MarkSourcesSynced() = 0;
  virtual bool SnapshotsBuiltSinceSync() const = 0;
  // Asks for a build of every snapshot again, never waiting: a build that
  // fails publishes nothing, so a caller waiting for the snapshots asks again.
  virtual void RequestSnapshotBuilds() = 0;
  // The administrator `adminId` holds its platform roles as `read` gives
  // them from the database until the mirrors carry its binding, whichever
  // process started first. Set before MarkSourcesSynced, so that the builds
  // readiness waits for see it.
  virtual void HoldAdministratorUntilMirrored(std::string adminId, AdministratorBindingsFunc read) = 0;
  // Ends the refresh tasks (a build in progress finishes, its store reads
  // cancelled); signals are dropped from then on. The builds read a store:
  // they end before its database closes.
  virtual void StopRefresh() = 0;
};

}  // namespace orvane::domain
