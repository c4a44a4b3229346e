#include "internal/auditserver/tracked_store.h"

#include <functional>
#include <utility>

namespace orvane::auditserver {

template <class F>
auto TrackedIntakeStore::Tracked(const Context& ctx, F&& call) -> decltype(call(ctx)) {
  {
    std::lock_guard lock(mu_);
    // Checked and counted under the lock WaitIdle takes: a call that passes
    // the check is counted before a wait that follows the cancel looks.
    if (cancel_.stop_requested()) return Fail(Context::Canceled());
    ++running_;
  }
  struct Leave {
    TrackedIntakeStore* self;
    ~Leave() {
      {
        std::lock_guard lock(self->mu_);
        --self->running_;
      }
      self->idle_.notify_all();
    }
  } leave{this};
  auto [joined, cancel] = ctx.WithCancel();
  // Runs at once when the cancel came after the check above.
  std::stop_callback onShutdown(cancel_.get_token(), std::function<void()>(cancel));
  return call(joined);
}

Result<void> TrackedIntakeStore::BatchInsertAudits(const Context& ctx, std::vector<AuditRow> rows) {
  return Tracked(ctx, [&](const Context& c) { return store_->BatchInsertAudits(c, std::move(rows)); });
}

Result<void> TrackedIntakeStore::BatchInsertKubeAudits(const Context& ctx, std::vector<AuditRow> rows) {
  return Tracked(ctx, [&](const Context& c) { return store_->BatchInsertKubeAudits(c, std::move(rows)); });
}

std::string TrackedIntakeStore::GetClusterName(const std::string& kubeSystemId) {
  return store_->GetClusterName(kubeSystemId);
}

Result<void> TrackedIntakeStore::InsureAutoClearAudit(const Context& ctx) {
  return Tracked(ctx, [&](const Context& c) { return store_->InsureAutoClearAudit(c); });
}

Result<RetentionDays> TrackedIntakeStore::GetAutoClearAuditSetting(const Context& ctx) {
  return Tracked(ctx, [&](const Context& c) { return store_->GetAutoClearAuditSetting(c); });
}

Result<void> TrackedIntakeStore::ClearAuditsNow(const Context& ctx, int64_t days) {
  return Tracked(ctx, [&](const Context& c) { return store_->ClearAuditsNow(c, days); });
}

Result<void> TrackedIntakeStore::ClearKubeAuditsNow(const Context& ctx, int64_t days) {
  return Tracked(ctx, [&](const Context& c) { return store_->ClearKubeAuditsNow(c, days); });
}

Result<void> TrackedIntakeStore::Close() { return store_->Close(); }

void TrackedIntakeStore::Cancel() {
  // Not under the lock: the cancels run here, and one on MySQL opens a
  // connection to stop its statement.
  cancel_.request_stop();
}

bool TrackedIntakeStore::WaitIdle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, bound, [&] { return running_ == 0; });
}

}  // namespace orvane::auditserver
