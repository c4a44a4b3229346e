// The audit server's store over the audit database and the cluster cache.
#pragma once

#include <memory>

#include "internal/auditserver/intake_store.h"
#include "internal/domain/cluster_cache.h"
#include "internal/infra/db/db.h"

namespace orvane::auditserver {

std::shared_ptr<IntakeStore> NewDbIntakeStore(db::DBPtr db, std::shared_ptr<domain::ClusterMemRepository> clusters);

}  // namespace orvane::auditserver
