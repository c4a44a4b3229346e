// The store as the intakes and the clean-up jobs of a running server use it.
// Every call that reaches the database is counted while it runs, under its
// caller's context joined with the server's own end: once the shutdown
// cancels, the statements still running are cancelled with it (on both
// engines a cancelled context stops the running statement), later calls fail
// with "context canceled" without reaching the store, and the shutdown can
// wait for the running ones to return before it closes the database.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "internal/auditserver/intake_store.h"

namespace orvane::auditserver {

class TrackedIntakeStore final : public IntakeStore {
 public:
  explicit TrackedIntakeStore(std::shared_ptr<IntakeStore> store) : store_(std::move(store)) {}

  Result<void> BatchInsertAudits(const Context& ctx, std::vector<AuditRow> rows) override;
  Result<void> BatchInsertKubeAudits(const Context& ctx, std::vector<AuditRow> rows) override;
  // From the cluster cache, not the database: passed straight through.
  std::string GetClusterName(const std::string& kubeSystemId) override;
  Result<void> InsureAutoClearAudit(const Context& ctx) override;
  Result<RetentionDays> GetAutoClearAuditSetting(const Context& ctx) override;
  Result<void> ClearAuditsNow(const Context& ctx, int64_t days) override;
  Result<void> ClearKubeAuditsNow(const Context& ctx, int64_t days) override;
  Result<void> Close() override;

  // Cancels the calls running and every later one. Idempotent.
  void Cancel();
  // Waits until no call runs, at most `bound`; true when none does.
  bool WaitIdle(std::chrono::milliseconds bound);

 private:
  template <class F>
  auto Tracked(const Context& ctx, F&& call) -> decltype(call(ctx));

  std::shared_ptr<IntakeStore> store_;
  std::stop_source cancel_;
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace orvane::auditserver
