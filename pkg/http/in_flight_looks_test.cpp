#include "pkg/http/in_flight_looks.h"

#include <gtest/gtest.h>

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using Clock = InFlightLooks::Clock;

// One wait for replies: the thread looks until they come or the window ends.
// Returns whether it looked at all.
bool Wait(InFlightLooks& looks, Clock::time_point& now, bool reply_within_window) {
  looks.Worked(now, false);  // sent, replies in flight
  const bool looked = looks.Look(now + 10us);
  if (reply_within_window && looked) {
    looks.Worked(now + 50us, true);
  } else {
    EXPECT_FALSE(looks.Look(now + InFlightLooks::kWindow + 1us));  // sleeps
    looks.Worked(now + 300us, true);                                 // woken by the reply
  }
  now += 1ms;
  return looked;
}

TEST(InFlightLooksTest, LooksWhileItFindsRepliesAndOnlyNowAndThenAgainstASlowServer) {
  InFlightLooks looks;
  Clock::time_point now = Clock::now();
  // Quick replies: it looks every time.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Wait(looks, now, true)) << i;
  // A slow server: the windows that end in a sleep stop the looking...
  for (int i = 0; i < InFlightLooks::kMisses; ++i) EXPECT_TRUE(Wait(looks, now, false)) << i;
  int looked = 0;
  for (unsigned i = 0; i < 4 * InFlightLooks::kProbe; ++i) looked += Wait(looks, now, false);
  // ...but for a probe now and then.
  EXPECT_EQ(looked, 4);
  // Quick again: the next probe finds it, and it looks every time from then on.
  int until_found = 0;
  while (!Wait(looks, now, true)) ++until_found;
  EXPECT_LT(until_found, static_cast<int>(InFlightLooks::kProbe));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Wait(looks, now, true)) << i;
  // Work between looks (new requests) neither counts as a find nor a miss.
  looks.Worked(now, false);
  EXPECT_TRUE(looks.Look(now + 10us));
  looks.Worked(now + 20us, false);
  EXPECT_TRUE(looks.Look(now + 30us));
}

}  // namespace
}  // namespace orvane::http
