// Waiting for a condition that another thread or process brings about, in
// place of a fixed sleep: the condition is polled every few milliseconds
// until it holds or the limit passes, and checked once more at the end.
#pragma once

#include <chrono>
#include <thread>

namespace orvane::testsupport {

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace orvane::testsupport
