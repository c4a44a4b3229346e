// The two clean-up jobs of the audit server: on their cron schedules they
// read the retention row and delete the Kubernetes-audit and platform-audit
// rows older than its days. A retention of 0 days or less would delete the
// whole log: such a run is skipped with a warning.
#pragma once

#include <memory>
#include <string>

#include "internal/auditserver/intake_store.h"
#include "pkg/cron/cron.h"

namespace orvane::auditserver {

// One run of each job (what the scheduler calls), under `ctx`: a run that
// is still deleting when ctx is cancelled (at shutdown) ends early.
void CleanKubeAudits(IntakeStore& store, const Context& ctx = Context::Background());
void CleanOrvaneAudits(IntakeStore& store, const Context& ctx = Context::Background());

// Adds the Kubernetes job on `kubeSpec`, then the platform job on
// `orvaneSpec`, their runs under `ctx`. Error: "create cron error: <reason>"
// for a specification that does not parse (an empty one included).
Result<void> InitCron(cron::Scheduler& scheduler, std::shared_ptr<IntakeStore> store, const std::string& kubeSpec,
                      const std::string& orvaneSpec, Context ctx = Context::Background());

}  // namespace orvane::auditserver
