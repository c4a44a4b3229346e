// The link from the serving tasks to the command: holds the first error; a
// later one is dropped so that no serving task ever blocks on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "pkg/base/result.h"

namespace orvane::apiserver {

class ErrorChannel {
 public:
  // False when an error is held already (this one is dropped).
  bool Send(Error err) {
    {
      std::lock_guard lock(mu_);
      if (err_) return false;
      err_ = std::move(err);
    }
    cv_.notify_all();
    return true;
  }
  // The error, once one arrived within `timeout`.
  std::optional<Error> Receive(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return err_.has_value(); });
    return err_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Error> err_;
};

}  // namespace orvane::apiserver
