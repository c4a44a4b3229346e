// SIGINT and SIGTERM for the commands. The watcher blocks both signals in the
// calling thread before any other thread exists, so every thread started
// later inherits the mask and only the watcher's own thread receives them.
//
// Until Arm() a signal ends the process at once (status 128 + signal), as
// an unhandled one would: start-up work (a wait on the start-up lock, say)
// is not interrupted half-way. Once armed, the first signal calls the armed
// action; with `exit_on_second` a further one ends the process at once with
// status 1.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace orvane::cmd {

class SignalWatcher {
 public:
  explicit SignalWatcher(bool exit_on_second);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // From now on a signal is handled: `on_signal` (may be empty) runs on the
  // watcher's thread once, for the first signal.
  void Arm(std::function<void()> on_signal = nullptr);
  // Waits up to `timeout` for the first handled signal; true once one came.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  void Run(std::stop_token stop);

  bool exit_on_second_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool signaled_ = false;
  std::function<void()> on_signal_;
  std::jthread thread_;
};

// Whichever comes first: a serving failure from `failures` (a channel whose
// Receive(timeout) gives an optional error) or a handled signal. The
// failure, or none for a signal. Neither is logged here (the serving tasks
// log their own failures).
template <class Failures>
auto WaitForFailureOrSignal(SignalWatcher& signals, Failures& failures) {
  decltype(failures.Receive(std::chrono::milliseconds(0))) failure;
  while (!signals.WaitFor(std::chrono::milliseconds(100))) {
    if ((failure = failures.Receive(std::chrono::milliseconds(0)))) break;
  }
  return failure;
}

}  // namespace orvane::cmd
