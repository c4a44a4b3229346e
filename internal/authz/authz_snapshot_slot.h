// A published snapshot that checks read without writing any shared memory.
//
// Checks run on many threads at once and each reads one or two snapshots.
// Copying a shared_ptr for each read would make every check write the same
// reference count (and the atomic shared_ptr's lock word): four atomic
// operations per read on one thread, and cache lines bouncing between cores
// on many. Instead a check marks its own thread as reading (a readSection:
// one store to a line only that thread writes), reads plain pointers, and
// clears the mark. A publisher swaps the pointer and, before it lets go of
// the snapshot it replaced, waits until every thread that was reading at the
// swap has ended that read. Sections are short (one check), so the wait is
// too; it falls on the refresh task, never on a check.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

namespace orvane::repository::authz {

struct readerRecord;

// Marks the calling thread as reading published snapshots while it lives.
// Sections nest; a publisher on the same thread does not wait for its own.
class readSection {
 public:
  readSection();
  ~readSection();
  readSection(const readSection&) = delete;
  readSection& operator=(const readSection&) = delete;

 private:
  readerRecord* record_;
};

// Returns once every read section of another thread that had begun when it
// was called has ended.
void waitForReadSections();

template <class T>
class snapshotSlot {
 public:
  // The current snapshot (null before the first publish), valid until the
  // enclosing readSection ends.
  const T* read() const { return raw_.load(std::memory_order_seq_cst); }
  // The current snapshot, owned.
  std::shared_ptr<const T> load() const { return owner_.load(); }

  // Publishes next. The snapshot it replaces is released once no read
  // section can still be reading it.
  void publish(std::shared_ptr<const T> next) {
    std::lock_guard lock(publishMu_);
    raw_.store(next.get(), std::memory_order_seq_cst);
    std::shared_ptr<const T> old = owner_.exchange(std::move(next));
    if (old) waitForReadSections();
  }

 private:
  std::mutex publishMu_;
  std::atomic<std::shared_ptr<const T>> owner_;
  std::atomic<const T*> raw_{nullptr};
};

}  // namespace orvane::repository::authz
