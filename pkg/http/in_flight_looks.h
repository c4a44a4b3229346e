// Whether a loop thread with replies in flight looks for them without
// sleeping. After its last work it looks for a short window (a database
// round trip on a local network mostly ends within it, and a sleep and the
// wake-up that ends it cost more than the looks). Against a server slower
// than the window, looking only costs: after kMisses windows in a row that
// ended in a sleep, the thread looks only once in kProbe, to notice when
// replies come quicker again.
#pragma once

#include <chrono>

namespace orvane::http {

class InFlightLooks {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kWindow = std::chrono::microseconds(100);
  static constexpr int kMisses = 4;
  static constexpr unsigned kProbe = 16;

  // Whether to look now rather than sleep (replies are in flight).
  bool Look(Clock::time_point now) {
    if (now - last_work_ >= kWindow) {
      if (looking_) ++misses_;  // the window ended without the replies
      looking_ = false;
      return false;
    }
    if (!looking_) {
      if (misses_ >= kMisses && ++probes_ % kProbe != 0) return false;
      looking_ = true;
    }
    return true;
  }
  // The thread served or resumed something; `answered` when replies
  // resumed fibers.
  void Worked(Clock::time_point now, bool answered) {
    if (answered && looking_) misses_ = 0;
    looking_ = false;
    last_work_ = now;
  }

 private:
  Clock::time_point last_work_;
  bool looking_ = false;
  int misses_ = 0;
  unsigned probes_ = 0;
};

}  // namespace orvane::http
