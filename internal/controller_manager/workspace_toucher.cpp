/*
 * Queues workspaces whose objects need a touch and works through them with several threads, or by
 * hand through Drain. Under `mu_` an id moves between states: Enqueue puts it in `waiting_` and
 * `order_`, Next moves it to `busy_`, and Finished releases it, puts it back in front if it was
 * handed over meanwhile, or parks it in `delayed_` after a failure. PromoteDelayedLocked brings
 * parked ids back. Touch runs without the lock, and `busy_` keeps two workers off the same
 * workspace.
 */
#include "internal/controller_manager/workspace_toucher.h"

#include <algorithm>
#include <thread>

#include "api/crd/apis/orvane/v1alpha1/authz_types.h"
#include "api/crd/apis/orvane/v1alpha1/register.h"
#include "internal/controller_manager/reconcile_common.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"
#include "pkg/kube/status_error.h"

namespace orvane::controller_manager {

namespace {
namespace touched_kinds = ::orvane::crd::v1alpha1;
}  // namespace

// Fewer than one worker would leave the queue standing, so `parallel` is raised to 1. The client
// is held as a plain pointer and must outlive this object.
WorkspaceToucher::WorkspaceToucher(controller::Client* client, int parallel,
                                   std::shared_ptr<controller::ItemRateLimiter> limiter)
    : client_(client),
      parallel_(parallel < 1 ? 1 : parallel),
      limiter_(limiter ? std::move(limiter) : controller::DefaultControllerRateLimiter()) {}

void WorkspaceToucher::Enqueue(const std::vector<Target>& targets) {
  {
    std::lock_guard lock(mu_);
    std::set<int64_t> moved;
    for (const auto& t : targets) {
      if (busy_.contains(t.id)) {
        // A running touch may have read older data, so the new target is kept for one more round.
        // Several hand-overs during one touch collapse into the last.
        again_[t.id] = t;
        continue;
      }
      delayed_.erase(t.id);  // a new change: touched now, whatever the back-off
      if (waiting_.contains(t.id)) moved.insert(t.id);
      waiting_[t.id] = t;
    }
    if (!moved.empty()) {
      // Ids already queued leave their old place before they go in front, so `order_` holds each
      // id once. With `order_` 1, 2, 3, handing over 3 and 4 gives 3, 4, 1, 2.
      std::erase_if(order_, [&](int64_t id) { return moved.contains(id); });
    }
    // Ahead of the older ones, in the order given.
    std::vector<int64_t> front;
    std::set<int64_t> placed;
    for (const auto& t : targets) {
      // A target given twice in one call keeps its first position but, through `waiting_`, its
      // last content.
      if (!busy_.contains(t.id) && placed.insert(t.id).second) front.push_back(t.id);
    }
    order_.insert(order_.begin(), front.begin(), front.end());
  }
  cv_.notify_all();
}

size_t WorkspaceToucher::Waiting() const {
  std::lock_guard lock(mu_);
  // Counts states, not distinct ids: a workspace handed over again while being touched counts
  // twice.
  return waiting_.size() + busy_.size() + again_.size() + delayed_.size();
}

std::optional<std::chrono::steady_clock::time_point> WorkspaceToucher::RetryAtForTest(int64_t id) const {
  std::lock_guard lock(mu_);
  auto it = delayed_.find(id);
  if (it == delayed_.end()) return std::nullopt;
  return it->second.at;
}

// The caller must hold `mu_`. With `all` set, due times are ignored; promoted ids go behind those
// already queued.
void WorkspaceToucher::PromoteDelayedLocked(bool all) {
  const auto now = std::chrono::steady_clock::now();
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (!all && it->second.at > now) {
      ++it;
      continue;
    }
    waiting_[it->first] = it->second.target;
    order_.push_back(it->first);
    it = delayed_.erase(it);
  }
}

bool WorkspaceToucher::Next(std::stop_token stop, Target& out) {
  std::unique_lock lock(mu_);
  // Once stop is asked for, nothing more is taken, whatever still waits.
  while (!stop.stop_requested()) {
    PromoteDelayedLocked(false);
    if (!order_.empty()) break;
    if (delayed_.empty()) {
      // Also wakes for a new delayed entry, since the loop must then work out a due time to wait
      // for.
      cv_.wait(lock, stop, [&] { return !order_.empty() || !delayed_.empty(); });
      continue;
    }
    auto first = delayed_.begin()->second.at;
    for (const auto& [id, d] : delayed_) first = std::min(first, d.at);
    // Sleeps until the earliest retry: with entries due in 5 s and 2 s it waits 2 s, unless new
    // work arrives first.
    cv_.wait_until(lock, stop, first, [&] { return !order_.empty(); });
  }
  if (stop.stop_requested()) return false;
  const int64_t id = order_.front();
  order_.pop_front();
  // Relies on each id in `order_` having an entry in `waiting_`; without one, operator[] would
  // hand out an empty target.
  out = waiting_[id];
  waiting_.erase(id);
  busy_.insert(id);
  return true;
}

void WorkspaceToucher::Finished(const Target& target, bool touched) {
  {
    std::lock_guard lock(mu_);
    busy_.erase(target.id);
    auto again = again_.find(target.id);
    if (again != again_.end()) {
      // Handed over again meanwhile: once more, first.
      waiting_[target.id] = again->second;
      order_.push_front(target.id);
      again_.erase(again);
    } else if (!touched && !waiting_.contains(target.id)) {
      // Tried again after its back-off, as a failed reconcile is: a write
      // the cluster refuses must not be repeated at a fixed pace for ever.
      const auto delay = limiter_->When(std::to_string(target.id));
      delayed_[target.id] = Delayed{std::chrono::steady_clock::now() + delay, target};
    }
    // Reset only after success, so failures in a row keep lengthening the back-off even when new
    // changes arrive between them.
    if (touched) limiter_->Forget(std::to_string(target.id));
  }
  cv_.notify_all();
}

Result<void> WorkspaceToucher::Run(std::stop_token stop) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::stop_callback onStop(stop, cancel);
  std::vector<std::jthread> workers;
  for (int i = 0; i < parallel_; ++i) {
    workers.emplace_back([this, stop, ctx = ctx] {
      Target t;
      while (Next(stop, t)) Finished(t, bool(Touch(ctx, t)));
    });
  }
  // The stop request a jthread makes on destruction has no effect here, because the workers watch
  // the captured `stop`; the join therefore lasts until that token is triggered.
  workers.clear();  // joins, once stop is requested
  return Ok();
}

void WorkspaceToucher::Drain(const Context& ctx) {
  size_t n = 0;
  {
    // Those waiting for a back-off too: a caller without a task drains by hand.
    std::lock_guard lock(mu_);
    PromoteDelayedLocked(true);
    // The count is fixed up front, so work added during the drain cannot keep it running without
    // end. A touch that fails goes to `delayed_` and is left for a later call.
    n = order_.size();
  }
  std::stop_source never;
  for (size_t i = 0; i < n; ++i) {
    Target t;
    {
      std::lock_guard lock(mu_);
      // Next would block on an empty queue, as the token passed to it is never stopped.
      if (order_.empty()) return;
    }
    if (!Next(never.get_token(), t)) return;
    Finished(t, bool(Touch(ctx, t)));
  }
}

// The result steers Finished: a failure leads to a retry after the back-off, success clears the
// failure count.
Result<void> WorkspaceToucher::Touch(const Context& ctx, const Target& target) {
  const std::string name = touched_kinds::WorkspaceObjectName(target.id);
  crd::meta::Condition cond{"Calculated", "True", 0, nowConditionTime(), "FolderModified",
                            gofmt::Sprintf("Folder is modified (folder ID equals %v)", target.folderId)};
  auto got = client_->Get(ctx, gvkOf<touched_kinds::Workspace>(), "", name);
  if (!got) {
    if (!kube::IsNotFound(got.error())) {
      log::Infow("Failed to get Workspace", "Workspace.Name", name, "detail", got.error());
      return Fail(got.error());
    }
    touched_kinds::Workspace fresh;
    fresh.ObjectMeta = kube::Object{{"name", name}};
    fresh.Spec.Alias = target.alias;
    fresh.Spec.ChangeTriggeredTime = nowMillisText();
    setCondition(fresh.Status.Conditions, cond);
    auto created = client_->Create(ctx, toObject(fresh));
    // Created meanwhile (by the workspace re-synchronisation): touched next time.
    if (!created) {
      log::Infow("Failed to create new Workspace", "Workspace.Name", name, "detail", created.error());
      return Fail(created.error());
    }
    return Ok();
  }
  auto current = fromObject<touched_kinds::Workspace>(*got);
  if (!current) {
    log::Infow("Failed to get Workspace", "Workspace.Name", name, "detail", current.error());
    return Fail(current.error());
  }
  // With an unchanged alias the object needs no write: the name goes to `recompute_` instead. A
  // changed alias, or no `recompute_`, takes the update below.
  if (recompute_ && current->Spec.Alias == target.alias) {
    recompute_(name);
    return Ok();
  }
  setCondition(current->Status.Conditions, cond);
  current->Spec.Alias = target.alias;
  // The new time changes the spec even if the alias is the same, and that change makes the
  // workspace controller read the tables again.
  current->Spec.ChangeTriggeredTime = nowMillisText();
  auto updated = client_->Update(ctx, toObject(*current));
  if (!updated) {
    // A conflict: the cache was behind; the retry reads it again.
    if (kube::IsConflict(updated.error())) {
      log::Infow("update conflict", "Warning", updated.error().text());
    } else {
      log::Infow("Failed to update Workspace", "Workspace.Name", name, "detail", updated.error());
    }
    return Fail(updated.error());
  }
  return Ok();
}

}  // namespace orvane::controller_manager
