#include "internal/authz/authz_snapshot_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace orvane::repository::authz {
namespace {

// A snapshot whose release is recorded instead of freeing it, so that a read
// of a released snapshot shows up as a flag instead of undefined behaviour.
struct probe {
  explicit probe(int v) : value(v) {}
  int value;
  mutable std::atomic<bool> released{false};
};

class probes {
 public:
  std::shared_ptr<const probe> make(int value) {
    auto* p = new probe(value);
    all_.emplace_back(p);
    return std::shared_ptr<const probe>(p, [](const probe* q) { q->released.store(true); });
  }
  size_t unreleased() const {
    size_t n = 0;
    for (const auto& p : all_) n += p->released.load() ? 0 : 1;
    return n;
  }

 private:
  std::vector<std::unique_ptr<probe>> all_;
};

bool SpinUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return done();
}

TEST(AuthzSnapshotSlot, AReplacedSnapshotIsReleasedOnlyAfterTheReadsThatSawIt) {
  probes made;
  snapshotSlot<probe> slot;
  EXPECT_EQ(slot.read(), nullptr);
  EXPECT_EQ(slot.load(), nullptr);
  auto first = made.make(1);
  const probe* firstRaw = first.get();
  slot.publish(std::move(first));

  std::atomic<bool> reading{false}, finish{false};
  std::thread reader([&] {
    const readSection section;
    const probe* seen = slot.read();
    EXPECT_EQ(seen, firstRaw);
    reading = true;
    while (!finish) std::this_thread::yield();
    EXPECT_FALSE(seen->released.load());
    EXPECT_EQ(seen->value, 1);
  });
  ASSERT_TRUE(SpinUntil([&] { return reading.load(); }));

  std::atomic<bool> published{false};
  std::thread publisher([&] {
    slot.publish(made.make(2));
    published = true;
  });
  // The new snapshot is visible at once; the old one stays while it is read.
  ASSERT_TRUE(SpinUntil([&] { return slot.read() != firstRaw; }));
  EXPECT_EQ(slot.read()->value, 2);
  EXPECT_FALSE(firstRaw->released.load());
  EXPECT_FALSE(published.load());
  finish = true;
  reader.join();
  publisher.join();
  EXPECT_TRUE(firstRaw->released.load());
  EXPECT_EQ(slot.load()->value, 2);
}

TEST(AuthzSnapshotSlot, APublisherDoesNotWaitForItsOwnOrEndedReads) {
  probes made;
  snapshotSlot<probe> slot;
  slot.publish(made.make(1));
  const probe* first = slot.read();
  {
    const readSection outer;
    const readSection inner;  // sections nest
    slot.publish(made.make(2));
  }
  EXPECT_TRUE(first->released.load());
  // A thread that read and ended, and one that ended altogether, hold nothing.
  std::thread([&] {
    const readSection section;
    EXPECT_EQ(slot.read()->value, 2);
  }).join();
  const probe* second = slot.read();
  slot.publish(made.make(3));
  EXPECT_TRUE(second->released.load());
}

TEST(AuthzSnapshotSlot, ReadersNeverSeeAReleasedSnapshotWhilePublishersReplaceIt) {
  probes made;
  snapshotSlot<probe> slot;
  slot.publish(made.make(0));
  std::vector<std::shared_ptr<const probe>> next;
  for (int i = 1; i <= 2000; ++i) next.push_back(made.make(i));

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> reads{0};
  std::atomic<int> readersStarted{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      bool counted = false;
      while (!stop) {
        const readSection section;
        const probe* p = slot.read();
        for (int k = 0; k < 8; ++k) bad += p->released.load() ? 1 : 0;
        ++reads;
        if (!counted) ++readersStarted, counted = true;
        // Readers spin; on a machine with fewer cores than threads a reader
        // preempted inside its section holds every publish up for a time
        // slice. Giving the core away between sections keeps the publishes
        // meeting reads without that wait.
        std::this_thread::yield();
      }
    });
  }
  // On a loaded machine the readers may start late: publish only once every
  // one of them is reading, so the publishes always meet reads.
  EXPECT_TRUE(SpinUntil([&] { return readersStarted.load() == 4; }));
  // Two publishers at once: the slot ends on one of the last snapshots, and
  // every snapshot but that one is released.
  std::thread other([&] {
    for (size_t i = 0; i < next.size(); i += 2) slot.publish(next[i]);
  });
  for (size_t i = 1; i < next.size(); i += 2) slot.publish(next[i]);
  other.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  const probe* last = slot.read();
  EXPECT_EQ(slot.load().get(), last);
  EXPECT_FALSE(last->released.load());
  next.clear();
  EXPECT_EQ(made.unreleased(), 1u);
}

}  // namespace
}  // namespace orvane::repository::authz
