// Touches Workspace objects for the folder-bindings controller: a fresh
// spec.changeTriggeredTime (and the workspace's alias) raises the object's
// generation, so that the workspace controller recomputes the roles it
// inherits; a missing object is created.
//
// A change on a large folder has hundreds of workspaces below it. Touching
// them one request after another inside the folder reconcile kept every
// later folder change (a revocation) waiting behind them, so the touches
// run here instead, off that path: the reconcile hands them over and
// returns. Up to `parallel` touches run at once, so at most that many
// requests of this kind wait in the client's limiter ahead of any other
// write. The newest hand-over goes first (the change someone waits for),
// each workspace waits once however often it is handed over, one being
// touched is touched once more afterwards, and a touch that fails (the API
// away, the write refused as forbidden, a conflict) is tried again after
// the controllers' back-off for that workspace: 5 ms doubling up to 1000 s,
// under an overall 10 a second. A workspace handed over again while it
// waits for its back-off is touched at once (a new change); a touch that
// succeeds clears its back-off.
//
// A touch writes only what changes. When the object's alias is already the
// workspace's and a workspace controller runs in this process (SetRecompute),
// the touch hands the object's name to that controller's queue instead of
// stamping the spec: the recompute then writes the status only if the
// inherited roles differ. Without one, the spec is stamped as before, so a
// controller elsewhere sees the generation change.
#pragma once

#include <functional>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/controller/client.h"
#include "pkg/controller/workqueue.h"

namespace orvane::controller_manager {

class WorkspaceToucher {
 public:
  struct Target {
    int64_t id = 0;         // the workspace id, the object's name in decimal
    std::string alias;      // written into the spec
    int64_t folderId = 0;   // the changed folder, for the condition's message
  };

  static constexpr int kDefaultParallel = 8;

  // `limiter`: the back-off of failed touches, by workspace id in decimal
  // (default: the controllers' default rate limiter).
  explicit WorkspaceToucher(controller::Client* client, int parallel = kDefaultParallel,
                            std::shared_ptr<controller::ItemRateLimiter> limiter = nullptr);

  // Where touches that change no spec field go (the workspace controller's
  // queue, by object name). Set before Run starts.
  void SetRecompute(std::function<void(const std::string& name)> recompute) { recompute_ = std::move(recompute); }
  // Whether a workspace controller of this process takes the recomputes.
  bool Recomputes() const { return bool(recompute_); }

  // Queues the touches ahead of those still waiting.
  void Enqueue(const std::vector<Target>& targets);
  // The manager task: touches whatever waits, `parallel` at a time, until stop.
  Result<void> Run(std::stop_token stop);
  // Touches, on the calling thread, each workspace waiting now once (one
  // that fails stays queued); for callers that run no task.
  void Drain(const Context& ctx);
  // How many workspaces wait (being touched, and waiting for a back-off, included).
  size_t Waiting() const;
  // When a workspace whose touch failed is tried again; none when it does
  // not wait for a back-off.
  std::optional<std::chrono::steady_clock::time_point> RetryAtForTest(int64_t id) const;

  // One touch: get from the cache; update, or create when missing.
  Result<void> Touch(const Context& ctx, const Target& target);

 private:
  // Takes the next target; false when stop came first.
  bool Next(std::stop_token stop, Target& out);
  void Finished(const Target& target, bool touched);
  // Moves the targets whose back-off is over (all, with `all`) to the back
  // of the order. Needs mu_.
  void PromoteDelayedLocked(bool all);

  controller::Client* client_;
  const int parallel_;
  std::shared_ptr<controller::ItemRateLimiter> limiter_;
  std::function<void(const std::string& name)> recompute_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<int64_t> order_;          // waiting ids, next first
  std::map<int64_t, Target> waiting_;  // by id
  std::set<int64_t> busy_;             // being touched
  std::map<int64_t, Target> again_;    // handed over again while busy
  struct Delayed {
    std::chrono::steady_clock::time_point at;
    Target target;
  };
  std::map<int64_t, Delayed> delayed_;  // failed: waiting for their back-off
};

}  // namespace orvane::controller_manager
