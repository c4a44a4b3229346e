// Collapsing of change-trigger patches per key (one folder, or one workspace
// with one alias).
//
// A trigger must be followed by a patch that was sent after it was called:
// only then does the reconcile that the patch causes read the database
// after the caller's own write. So a call joins only a patch of its key that
// has not been sent yet. While a patch of the key is in flight, the first
// new call prepares the next one and waits for the one in flight to end (for
// at most the key's window); calls arriving meanwhile join that next patch.
// A burst of triggers of one key therefore sends at most two patches one
// after the other, and every caller gets the result of a patch sent after
// its call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/result.h"

namespace orvane::repository {

class TriggerCollapser {
 public:
  using Clock = std::chrono::steady_clock;

  TriggerCollapser() = default;
  TriggerCollapser(const TriggerCollapser&) = delete;
  TriggerCollapser& operator=(const TriggerCollapser&) = delete;

  // Sends under key as described above and returns the result of the patch
  // this call joined or sent. `window` bounds the wait for a patch in
  // flight: after it the next patch is sent all the same.
  Result<void> Do(const std::string& key, Clock::duration window, const std::function<Result<void>()>& send);

  // How many callers wait for the patch of key that has not been sent yet
  // (the one that will send it included); 0 when there is none.
  std::size_t Waiting(const std::string& key) const;
  // Whether a patch of key is in flight.
  bool Sending(const std::string& key) const;

 private:
  struct run {
    std::condition_variable cv;
    bool done = false;
    std::size_t callers = 1;
    Result<void> result;
  };
  struct slot {
    std::shared_ptr<run> sending;  // in flight
    std::shared_ptr<run> waiting;  // not sent yet: the one to join
  };

  mutable std::mutex mu_;
  std::map<std::string, slot> slots_;
};

}  // namespace orvane::repository
