/*
 * Tests the frame scanner by itself and then the bounds that are built on it. The scanner tests
 * cut one byte string in many ways and check the distance to the next frame boundary. The watch
 * tests build client and server traffic with the raw frame helpers, feed it with time points they
 * choose themselves, and compare the verdicts just at a bound and one past it. No test sleeps: a
 * new second is made by passing a later time.
 */
#include "pkg/rpc/h2_stream_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/support/raw_http2.h"

namespace orvane::rpc::h2_stream_bounds_test {
namespace {

namespace wire = testsupport::h2;
using Verdict = H2StreamWatch::Verdict;
using namespace std::chrono_literals;

// Feeds the bytes in cuts of the given size to one scanner, which has to carry a half-read header
// or payload over from cut to cut. The first `skip` bytes, here the client preface, are no frames.
// The input must end with a whole frame, or the boundary check fails.
std::vector<h2::FrameHeader> ScanInPieces(std::string_view bytes, size_t piece, size_t skip) {
  h2::FrameScanner scanner(skip);
  std::vector<h2::FrameHeader> seen;
  for (size_t at = 0; at < bytes.size(); at += piece) {
    scanner.Feed(bytes.substr(at, piece), [&](const h2::FrameHeader& h) {
      seen.push_back(h);
      return true;
    });
  }
  EXPECT_TRUE(scanner.at_boundary()) << "piece " << piece;
  return seen;
}

// The same headers however the bytes are cut: one at a time, across the
// header and payload boundaries, all at once.
TEST(FrameScanner, ReadsEveryHeaderWhateverThePieces) {
  const std::string bytes = std::string(h2::kClientPreface) + wire::Frame(wire::kSettings, 0, 0, "") +
                            wire::CallHeaders(1, "/a.B/C") + wire::Frame(wire::kData, 1, 1, std::string(70000, 'x')) +
                            wire::RstStream(0x7fffffff, wire::kCancel) + wire::WindowUpdate(0, 5) +
                            wire::Frame(wire::kPing, 0, 0, std::string(8, '\0'));
  // A single piece holding everything gives the reference that the smaller cuts are compared with.
  const auto want = ScanInPieces(bytes, bytes.size(), h2::kClientPreface.size());
  ASSERT_EQ(want.size(), 6u);
  EXPECT_EQ(want[2].type, h2::kData);
  // 70000 does not fit in 16 bits, so the length is right only if all three of its bytes in the
  // header are read.
  EXPECT_EQ(want[2].length, 70000u);
  EXPECT_EQ(want[2].flags, h2::kFlagEndStream);
  // The highest stream id there is, with all 31 bits set.
  EXPECT_EQ(want[3].stream, 0x7fffffffu);
  // An HTTP/2 frame header has 9 bytes and the client preface 24, so these sizes cut just before,
  // at and just after both; 4096 splits the large DATA payload many times.
  for (size_t piece : {1, 2, 7, 8, 9, 10, 24, 25, 4096}) {
    const auto got = ScanInPieces(bytes, piece, h2::kClientPreface.size());
    ASSERT_EQ(got.size(), want.size()) << "piece " << piece;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].type, want[i].type) << piece << "/" << i;
      EXPECT_EQ(got[i].length, want[i].length) << piece << "/" << i;
      EXPECT_EQ(got[i].stream, want[i].stream) << piece << "/" << i;
    }
  }
}

TEST(FrameScanner, TellsHowFarTheNextBoundaryIs) {
  h2::FrameScanner s;
  EXPECT_TRUE(s.at_boundary());
  const std::string frame = wire::Frame(wire::kData, 0, 1, "hello");
  auto ignore = [](const h2::FrameHeader&) { return true; };
  s.Feed(frame.substr(0, 4), ignore);  // within the header
  EXPECT_FALSE(s.at_boundary());
  // 4 of the 9 header bytes are in, so 5 are left. The payload length is not known yet, and the
  // distance covers the header alone.
  EXPECT_EQ(s.until_boundary(), 5u);
  s.Feed(frame.substr(4, 5), ignore);  // the header whole: the payload to come
  // Also 5, but now it is the payload "hello"; a whole header is no boundary while its payload is
  // still to come.
  EXPECT_EQ(s.until_boundary(), 5u);
  s.Feed(frame.substr(9, 3), ignore);
  EXPECT_EQ(s.until_boundary(), 2u);
  s.Feed(frame.substr(12), ignore);
  EXPECT_TRUE(s.at_boundary());
  EXPECT_EQ(s.until_boundary(), 0u);
  // A stop stops at once: the next header in the same piece is not read.
  int calls = 0;
  // The callback returns false on its first call and would return true on a second, so both the
  // false result and the single call show that the scan ended at the first frame.
  EXPECT_FALSE(s.Feed(frame + frame, [&](const h2::FrameHeader&) { return ++calls > 1; }));
  EXPECT_EQ(calls, 1);
}

// What a client sends, frame by frame, against bounds of 10 streams open,
// 5 resets and 20 frames without a call a second.
TEST(H2StreamWatch, ClosesPastEachBoundAndNotBefore) {
  const H2StreamBounds bounds{.max_concurrent_streams = 10, .max_resets_per_second = 5, .max_control_frames_per_second = 20};
  // Client streams have odd ids, hence the step of 2: opens(1, 3, true) opens 1, 3 and 5 and
  // resets each right after its headers.
  auto opens = [](uint32_t first, int n, bool reset) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += wire::CallHeaders(first + 2 * i, "/a.B/C");
      if (reset) out += wire::RstStream(first + 2 * i, wire::kCancel);
    }
    return out;
  };
  auto frames = [](const std::string& one, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += one;
    return out;
  };
  // Each breach is one frame past what passes. The calls without a message make 3 resets on
  // streams 1, 3 and 5 plus 3 streams opened with END_STREAM, 6 against a bound of 5. In the case
  // of resets after DATA, stream 1 is reset six times: it leaves the open list once, but every
  // RST_STREAM is counted.
  struct Case {
    const char* name;
    std::string bytes;
    Verdict want;
  } cases[] = {
      {"before the settings are acknowledged: streams up to 10 + 100", opens(1, 110, false), Verdict::kPass},
      {"one stream beyond that", opens(1, 111, false), Verdict::kTooManyStreams},
      {"after: streams up to the limit", wire::Frame(wire::kSettings, wire::kAck, 0, "") + opens(1, 10, false),
       Verdict::kPass},
      {"one stream beyond it", wire::Frame(wire::kSettings, wire::kAck, 0, "") + opens(1, 11, false),
       Verdict::kTooManyStreams},
      {"resets up to the bound", opens(1, 5, true), Verdict::kPass},
      {"rapid reset", opens(1, 6, true), Verdict::kTooManyResets},
      {"calls without a message count as resets", opens(1, 3, true) + wire::CallHeaders(7, "/a.B/C", {}, true) +
       wire::CallHeaders(9, "/a.B/C", {}, true) + wire::CallHeaders(11, "/a.B/C", {}, true), Verdict::kTooManyResets},
      {"resets after DATA", opens(1, 3, false) + wire::CallData(1, "m", false) + frames(wire::RstStream(1, wire::kCancel), 6),
       Verdict::kTooManyResets},
      {"window updates up to the floor", frames(wire::WindowUpdate(0, 1), 20), Verdict::kPass},
      {"window update flood", frames(wire::WindowUpdate(1, 1), 21), Verdict::kTooManyControlFrames},
      {"ping flood", frames(wire::Frame(wire::kPing, 0, 0, std::string(8, '\0')), 21), Verdict::kTooManyControlFrames},
      {"settings flood", frames(wire::Frame(wire::kSettings, 0, 0, ""), 21), Verdict::kTooManyControlFrames},
      {"empty DATA flood", frames(wire::Frame(wire::kData, 0, 1, ""), 21), Verdict::kTooManyControlFrames},
      {"messages are no control frames", opens(1, 1, false) + frames(wire::CallData(1, "m", false), 100), Verdict::kPass},
      {"trailers on an open stream open nothing", opens(1, 1, false) + frames(wire::CallHeaders(1, "/a.B/C"), 200),
       Verdict::kPass},
  };
  // One time for all the frames of a case keeps them in a single window, so no count starts again
  // midway.
  const auto now = H2StreamWatch::Clock::now();
  for (const auto& c : cases) {
    // A new watch for each case, without a shared count, so that nothing carries over from the
    // case before.
    H2StreamWatch watch(bounds);
    const std::string bytes = std::string(h2::kClientPreface) + c.bytes;
    EXPECT_EQ(watch.FromClient(bytes, now), c.want) << c.name;
  }
}

// Streams the server ends (RST_STREAM, END_STREAM on its HEADERS or DATA)
// are no longer open; frames the server sends earn the client answers.
TEST(H2StreamWatch, FollowsWhatTheServerEnds) {
  // The settings are never acknowledged here, so the limit stays at 10 + 100 = 110. A round of 100
  // streams fits only if those of the round before were taken off the list.
  const H2StreamBounds bounds{.max_concurrent_streams = 10, .max_resets_per_second = 0, .max_control_frames_per_second = 20};
  const auto now = H2StreamWatch::Clock::now();
  H2StreamWatch watch(bounds);
  ASSERT_EQ(watch.FromClient(h2::kClientPreface, now), Verdict::kPass);
  uint32_t id = 1;
  for (int round = 0; round < 30; ++round) {
    std::string open;
    for (int i = 0; i < 100; ++i, id += 2) open += wire::CallHeaders(id, "/a.B/C");
    ASSERT_EQ(watch.FromClient(open, now), Verdict::kPass) << round;
    std::string answers;
    // The loop above has already moved id on by 200, so this goes over the 100 streams of the
    // round just opened. The remainder by 3 spreads them over the three ways in which a server
    // ends a stream.
    for (uint32_t s = id - 200; s < id; s += 2) {
      switch (s % 3) {
        case 0: answers += wire::RstStream(s, wire::kRefusedStream); break;
        case 1: answers += wire::Frame(wire::kHeaders, wire::kEndStream | wire::kEndHeaders, s, "x"); break;
        default: answers += wire::Frame(wire::kData, wire::kEndStream, s, "x"); break;
      }
    }
    watch.FromServer(answers);
    EXPECT_EQ(watch.open_streams(), 0u) << round;
  }
  // id is the next unused one: 30 rounds of 100 streams use 1 to 5999 and leave id at 6001.
  EXPECT_EQ(watch.last_client_stream(), id - 2);
  // In the next second, 100 server frames earn 200 window updates over the
  // floor of 20, not one more.
  const auto next = now + 1s;
  // The empty feed starts the new window. FromServer takes no time, so without this the server
  // frames below would count in the old second and be cleared by the next client bytes.
  ASSERT_EQ(watch.FromClient("", next), Verdict::kPass);
  // The payload is 900 zero bytes, which would read as 100 empty frames if the scanner took
  // payload for headers. It must count as one.
  watch.FromServer(wire::Frame(wire::kData, 0, 0, std::string(100 * 9, '\0')));  // one frame
  std::string data;
  // With the frame before, these make 100, so the allowance is 20 + 2 * 100 = 220.
  for (int i = 0; i < 99; ++i) data += wire::Frame(wire::kData, 0, 1, "");
  watch.FromServer(data);
  std::string updates;
  for (int i = 0; i < 220; ++i) updates += wire::WindowUpdate(0, 1);
  EXPECT_EQ(watch.FromClient(updates, next), Verdict::kPass);
  // The 221st in the same window.
  EXPECT_EQ(watch.FromClient(wire::WindowUpdate(0, 1), next), Verdict::kTooManyControlFrames);
}

// Streams end in any order, by either side; ends of streams that are not
// open (ended before, never opened, the connection's stream 0) leave the
// open ones counted, and the limit holds for what is left open.
TEST(H2StreamWatch, CountsStreamsEndedInAnyOrder) {
  // Resets and control frames are unbounded here, so the repeated RST_STREAM frames below can
  // bring no verdict of their own.
  const H2StreamBounds bounds{.max_concurrent_streams = 4, .max_resets_per_second = 0, .max_control_frames_per_second = 0};
  const auto now = H2StreamWatch::Clock::now();
  H2StreamWatch watch(bounds);
  const std::string start = std::string(h2::kClientPreface) + wire::Frame(wire::kSettings, wire::kAck, 0, "");
  ASSERT_EQ(watch.FromClient(start, now), Verdict::kPass);
  std::string open;
  for (uint32_t id : {1, 3, 5, 7}) open += wire::CallHeaders(id, "/a.B/C");
  ASSERT_EQ(watch.FromClient(open, now), Verdict::kPass);
  // Ends a stream in the middle of the list 1, 3, 5, 7; the client then resets the oldest, which
  // leaves 3 and 7.
  watch.FromServer(wire::Frame(wire::kData, wire::kEndStream, 5, "x"));
  ASSERT_EQ(watch.FromClient(wire::RstStream(1, wire::kCancel), now), Verdict::kPass);
  // 5 has ended already, 9 was never opened and 0 is the connection itself: none of them may take
  // 3 or 7 off the list.
  watch.FromServer(wire::RstStream(5, wire::kRefusedStream) + wire::RstStream(9, wire::kRefusedStream) +
                   wire::Frame(wire::kHeaders, wire::kEndStream | wire::kEndHeaders, 0, "x"));
  ASSERT_EQ(watch.FromClient(wire::RstStream(1, wire::kCancel) + wire::RstStream(11, wire::kCancel), now),
            Verdict::kPass);
  EXPECT_EQ(watch.open_streams(), 2u);  // 3 and 7
  // 13 and 15 bring the count back to the limit of 4, so 17 is the fifth.
  ASSERT_EQ(watch.FromClient(wire::CallHeaders(13, "/a.B/C") + wire::CallHeaders(15, "/a.B/C"), now), Verdict::kPass);
  EXPECT_EQ(watch.FromClient(wire::CallHeaders(17, "/a.B/C"), now), Verdict::kTooManyStreams);
}

// The connections of one client address share one count of resets.
TEST(H2StreamWatch, ConnectionsOfOneAddressShareTheirResets) {
  const H2StreamBounds bounds{.max_concurrent_streams = 0, .max_resets_per_second = 5, .max_control_frames_per_second = 0};
  auto shared = std::make_shared<H2PeerResets>();
  H2StreamWatch first(bounds, shared), second(bounds, shared), elsewhere(bounds, std::make_shared<H2PeerResets>());
  const auto now = H2StreamWatch::Clock::now();
  // Three streams, each opened and reset, are 3 resets: under the bound of 5 for one connection,
  // but 6 when two connections share a count.
  std::string three = std::string(h2::kClientPreface);
  for (uint32_t id = 1; id <= 5; id += 2) three += wire::CallHeaders(id, "/a.B/C") + wire::RstStream(id, wire::kCancel);
  EXPECT_EQ(first.FromClient(three, now), Verdict::kPass);
  EXPECT_EQ(elsewhere.FromClient(three, now), Verdict::kPass);
  // Its own count is only 3 here; the shared one goes from 3 to 6 and gives the verdict.
  EXPECT_EQ(second.FromClient(three, now), Verdict::kTooManyResets) << "the sixth of the address";
  H2StreamWatch later(bounds, shared);
  // The shared window is a full second old by now, so the first reset clears the count and the
  // three pass.
  EXPECT_EQ(later.FromClient(three, now + 1s), Verdict::kPass) << "a new second";
}

// Counts are per second: the bound's worth each second passes for ever.
TEST(H2StreamWatch, CountsStartAgainEverySecond) {
  const H2StreamBounds bounds{.max_concurrent_streams = 0, .max_resets_per_second = 5, .max_control_frames_per_second = 5};
  H2StreamWatch watch(bounds);
  auto now = H2StreamWatch::Clock::now();
  ASSERT_EQ(watch.FromClient(h2::kClientPreface, now), Verdict::kPass);
  uint32_t id = 1;
  for (int second = 0; second < 5; ++second, now += 1s) {
    std::string bytes;
    for (int i = 0; i < 5; ++i, id += 2) bytes += wire::CallHeaders(id, "/a.B/C") + wire::RstStream(id, wire::kCancel) + wire::WindowUpdate(0, 1);
    // The preface opened the first window at the start, so the batch 999 ms later still falls in
    // it. The next ones come exactly a second apart, which is enough to start a new window. Each
    // batch has 5 resets and 5 window updates, the whole of both bounds.
    EXPECT_EQ(watch.FromClient(bytes, now + 999ms), Verdict::kPass) << second;
  }
  // Zero turns off each bound: 10000 streams, with as many resets and window updates, pass in one
  // window.
  H2StreamWatch off(H2StreamBounds{0, 0, 0});
  std::string flood = std::string(h2::kClientPreface);
  for (uint32_t s = 1; s < 20000; s += 2) flood += wire::CallHeaders(s, "/a.B/C") + wire::RstStream(s, wire::kCancel) + wire::WindowUpdate(0, 1);
  EXPECT_EQ(off.FromClient(flood, now), Verdict::kPass);
}

}  // namespace
}  // namespace orvane::rpc::h2_stream_bounds_test
