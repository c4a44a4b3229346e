#include "internal/authz/authz_snapshot_slot.h"

#include <cstdint>
#include <thread>

namespace orvane::repository::authz {

// One per thread that has read (reused after the thread ends): the epoch at
// which its current section began, 0 outside a section. Never freed, so a
// publisher may walk the list at any time.
struct readerRecord {
  std::atomic<uint64_t> epoch{0};
  std::atomic<bool> taken{false};
  readerRecord* next = nullptr;
  unsigned depth = 0;  // only its own thread touches it
};

namespace {

std::atomic<readerRecord*> gReaderRecords{nullptr};
// Raised by every wait: a section that began after the raise read the
// pointers published before it.
std::atomic<uint64_t> gReadEpoch{1};

readerRecord* takeReaderRecord() {
  for (readerRecord* r = gReaderRecords.load(std::memory_order_seq_cst); r; r = r->next) {
    bool free = false;
    if (!r->taken.load(std::memory_order_relaxed) && r->taken.compare_exchange_strong(free, true)) return r;
  }
  auto* r = new readerRecord;
  r->taken.store(true, std::memory_order_relaxed);
  r->next = gReaderRecords.load(std::memory_order_relaxed);
  while (!gReaderRecords.compare_exchange_weak(r->next, r, std::memory_order_seq_cst, std::memory_order_relaxed)) {
  }
  return r;
}

// The calling thread's record, handed back when the thread ends.
struct threadReader {
  readerRecord* record = takeReaderRecord();
  ~threadReader() {
    record->epoch.store(0, std::memory_order_release);
    record->depth = 0;
    record->taken.store(false, std::memory_order_release);
  }
};

readerRecord* ownReaderRecord() {
  thread_local threadReader reader;
  return reader.record;
}

}  // namespace

readSection::readSection() : record_(ownReaderRecord()) {
  if (record_->depth++ == 0)
    record_->epoch.store(gReadEpoch.load(std::memory_order_acquire), std::memory_order_seq_cst);
}

readSection::~readSection() {
  if (--record_->depth == 0) record_->epoch.store(0, std::memory_order_release);
}

void waitForReadSections() {
  const readerRecord* own = ownReaderRecord();
  const uint64_t now = gReadEpoch.fetch_add(1, std::memory_order_seq_cst) + 1;
  for (readerRecord* r = gReaderRecords.load(std::memory_order_seq_cst); r; r = r->next) {
    if (r == own) continue;
    for (;;) {
      const uint64_t e = r->epoch.load(std::memory_order_seq_cst);
      if (e == 0 || e >= now) break;
      std::this_thread::yield();
    }
  }
}

}  // namespace orvane::repository::authz
