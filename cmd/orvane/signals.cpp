/*
 * Turns SIGINT and SIGTERM into a lasting flag and a one-time callback. The constructor blocks
 * both signals, then starts the thread that collects them in Run. Run shares its state with Arm
 * and WaitFor under mu_.
 */
#include "cmd/orvane/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cstdlib>

namespace orvane::cmd {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

SignalWatcher::SignalWatcher(bool exit_on_second) : exit_on_second_(exit_on_second) {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

SignalWatcher::~SignalWatcher() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void SignalWatcher::Arm(std::function<void()> on_signal) {
  std::lock_guard lock(mu_);
  armed_ = true;
  on_signal_ = std::move(on_signal);
}

bool SignalWatcher::WaitFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // signaled_ is never reset, so a signal that came before the wait returns true at once.
  return cv_.wait_for(lock, timeout, [this] { return signaled_; });
}

void SignalWatcher::Run(std::stop_token stop) {
  sigset_t set = StopSignals();
  // sigtimedwait with a short period lets the destructor stop the thread.
  const timespec period{0, 200'000'000};
  while (!stop.stop_requested()) {
    int sig = sigtimedwait(&set, nullptr, &period);
    if (sig <= 0) continue;
    std::function<void()> action;
    {
      std::lock_guard lock(mu_);
      // SIGINT (2) gives 130 and SIGTERM (15) gives 143.
      if (!armed_) std::_Exit(128 + sig);
      if (signaled_) {
        if (exit_on_second_) std::_Exit(1);
        continue;
      }
      signaled_ = true;
      action = std::move(on_signal_);
    }
    cv_.notify_all();
    // Called with mu_ released, so the action may itself call Arm or WaitFor without deadlock.
    if (action) action();
  }
}

}  // namespace orvane::cmd
