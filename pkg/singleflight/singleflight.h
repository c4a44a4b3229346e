// Call collapsing: while a call under a key is running, further calls under
// the same key wait for it and share its result instead of running again.
//
//   singleflight::Group<Result<void>> group;
//   auto r = group.Do("patch-5", std::chrono::seconds(3), [&] { return Patch(5); });
//
// A run holds its key from its start until it ends, or until its window has
// passed, whichever comes first. Once the window has passed, the next call
// under the key starts a run of its own even while the first is still going
// (the first run's callers still get the first run's result). A call that
// comes after a run has ended always starts a new run. Expiry is checked when
// a call arrives, so no timer task is needed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace orvane::singleflight {

template <class T>
class Group {
 public:
  using Clock = std::chrono::steady_clock;

  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn under key unless a run holding the key is in progress, in which
  // case it waits for that run and returns its result. `shared` (when given)
  // is set to whether the result went to more than one caller. A window of
  // zero or less lets a run hold its key until it ends.
  T Do(const std::string& key, Clock::duration window, const std::function<T()>& fn, bool* shared = nullptr) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<call> c = it->second;
      if (!c->expires || Clock::now() < *c->expires) {
        ++c->dups;
        c->cv.wait(lock, [&] { return c->done; });
        if (shared) *shared = true;
        if (c->error) std::rethrow_exception(c->error);
        return *c->value;
      }
      calls_.erase(it);  // the window has passed: this call runs on its own
    }
    auto c = std::make_shared<call>();
    if (window > Clock::duration::zero()) c->expires = Clock::now() + window;
    calls_[key] = c;
    lock.unlock();

    std::optional<T> value;
    try {
      value.emplace(fn());
    } catch (...) {
      finish(key, c, std::nullopt, std::current_exception());  // the joined callers get the exception too
      throw;
    }
    const bool wasShared = finish(key, c, value, nullptr);
    if (shared) *shared = wasShared;
    return std::move(*value);
  }

  // Drops the key, whichever run holds it: the next call starts a new run.
  // Callers already waiting keep waiting for the run they joined.
  void Forget(const std::string& key) {
    std::lock_guard lock(mu_);
    calls_.erase(key);
  }

  // How many callers share the run that holds key now (the one running it
  // included); 0 when no run holds it.
  std::size_t Callers(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    if (it == calls_.end() || (it->second->expires && Clock::now() >= *it->second->expires)) return 0;
    return 1 + it->second->dups;
  }

 private:
  struct call {
    std::condition_variable cv;
    bool done = false;
    std::size_t dups = 0;
    std::optional<Clock::time_point> expires;
    std::optional<T> value;
    std::exception_ptr error;  // what fn threw, if it did
  };

  // Publishes the run's result and drops its key (when the run still holds
  // it); true when callers joined the run.
  bool finish(const std::string& key, const std::shared_ptr<call>& c, const std::optional<T>& value,
              std::exception_ptr error) {
    std::lock_guard lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end() && it->second == c) calls_.erase(it);
    c->value = value;
    c->error = std::move(error);
    c->done = true;
    c->cv.notify_all();
    return c->dups > 0;
  }

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<call>> calls_;
};

}  // namespace orvane::singleflight
