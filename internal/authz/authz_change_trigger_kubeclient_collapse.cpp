#include "internal/authz/authz_change_trigger_kubeclient_collapse.h"

#include <exception>

namespace orvane::repository {

Result<void> TriggerCollapser::Do(const std::string& key, Clock::duration window,
                                  const std::function<Result<void>()>& send) {
  std::unique_lock lock(mu_);
  // std::map keeps references valid while the entry stays; it is erased
  // only when neither a patch in flight nor one waiting holds it.
  slot& s = slots_[key];
  if (s.waiting) {
    std::shared_ptr<run> joined = s.waiting;
    ++joined->callers;
    joined->cv.wait(lock, [&] { return joined->done; });
    return joined->result;
  }
  auto mine = std::make_shared<run>();
  if (s.sending) {
    s.waiting = mine;
    std::shared_ptr<run> before = s.sending;
    before->cv.wait_until(lock, Clock::now() + window, [&] { return before->done; });
    s.waiting = nullptr;
  }
  // A patch still in flight after the window keeps its own bookkeeping: it
  // clears the slot only while it is the one recorded there.
  s.sending = mine;
  lock.unlock();

  Result<void> result;
  try {
    result = send();
  } catch (const std::exception& e) {
    result = Fail(std::string("change trigger failed: ") + e.what());
  } catch (...) {
    result = Fail("change trigger failed");
  }

  lock.lock();
  if (auto it = slots_.find(key); it != slots_.end()) {
    if (it->second.sending == mine) it->second.sending = nullptr;
    if (!it->second.sending && !it->second.waiting) slots_.erase(it);
  }
  mine->result = result;
  mine->done = true;
  mine->cv.notify_all();
  return result;
}

std::size_t TriggerCollapser::Waiting(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  return it == slots_.end() || !it->second.waiting ? 0 : it->second.waiting->callers;
}

bool TriggerCollapser::Sending(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  return it != slots_.end() && it->second.sending != nullptr;
}

}  // namespace orvane::repository
