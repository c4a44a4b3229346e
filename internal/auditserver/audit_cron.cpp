/*
 * Parses the two schedules and adds one clean-up job for each. A run reads the retention setting
 * afresh, so a change counts from the next run on. Failures inside a run are logged and not
 * returned, which leaves the following run to try again.
 */
#include "internal/auditserver/audit_cron.h"

#include "internal/infra/log/log.h"

namespace orvane::auditserver {
namespace {

void CleanRun(IntakeStore& store, bool kube, const Context& ctx) {
  auto setting = store.GetAutoClearAuditSetting(ctx);
  if (!setting) {
    log::Warnw("read auto clear audit setting failed", "error", setting.error());
    return;
  }
  const int64_t days = kube ? setting->Kube : setting->Orvane;
  const char* what = kube ? "kube" : "orvane";
  if (days <= 0) {
    log::Warnw("auto clean skipped: the retention is not a positive number of days", "table", what, "days", days);
    return;
  }
  auto cleared = kube ? store.ClearKubeAuditsNow(ctx, days) : store.ClearAuditsNow(ctx, days);
  if (!cleared) log::Warnw("auto clean audit failed", "table", what, "error", cleared.error());
  log::Infof("auto clean %s audit before %d", what, days);
}

}  // namespace

void CleanKubeAudits(IntakeStore& store, const Context& ctx) { CleanRun(store, true, ctx); }
void CleanOrvaneAudits(IntakeStore& store, const Context& ctx) { CleanRun(store, false, ctx); }

Result<void> InitCron(cron::Scheduler& scheduler, std::shared_ptr<IntakeStore> store, const std::string& kubeSpec,
                      const std::string& orvaneSpec, Context ctx) {
  // Both specifications are parsed before either job is added, so an error in the second leaves
  // the scheduler untouched.
  auto kube = cron::Parse(kubeSpec);
  if (!kube) return Fail("create cron error: " + kube.error().text());
  auto orvane = cron::Parse(orvaneSpec);
  if (!orvane) return Fail("create cron error: " + orvane.error().text());
  // The job holds its own reference to the store and a copy of the context, since it runs long
  // after InitCron has returned.
  scheduler.Add(*kube, [store, ctx] { CleanKubeAudits(*store, ctx); });
  scheduler.Add(*orvane, [store, ctx] { CleanOrvaneAudits(*store, ctx); });
  return Ok();
}

}  // namespace orvane::auditserver
