// Flat, open-addressing look-up tables of the authorization snapshots. Both
// are built once and then only read (a snapshot never changes), so they need
// no erase and no growth while in use: one array of slots, linear probing,
// at most half full.
//
//   idIndex      int64 id -> dense index and one number beside it (folder
//                nodes and their pre-order numbers)
//   keyIndex     text key -> dense index, keys kept in one character arena
//                (numbers member keys and permission texts while a build runs)
//   recordIndex  text key -> the key's list of items, stored with the key in
//                its bucket when they fit (what the checks look up)
//
// The large arrays of a snapshot are read at random by every check, so they
// live on huge pages where the kernel grants them (snapshotVector): a check
// then finds its address translations in the TLB instead of walking page
// tables for each of its cache misses.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/domain/authz_member_key.h"

namespace orvane::repository::authz {

// The text hash and the key type every table shares with the member keys
// (internal/domain/authz_member_key.h).
using domain::authzkey::hashedKey;
using domain::authzkey::hashFinish;
using domain::authzkey::hashFinishWord;
using domain::authzkey::hashText;
using domain::authzkey::hashWord;
using domain::authzkey::kHashSeed;
using domain::authzkey::mixId;
using domain::authzkey::tailBytes;

inline constexpr uint32_t kNone = UINT32_MAX;

// Blocks of 2 MiB and more are mapped on their own, as whole, aligned huge
// pages (advised, not required: without transparent huge pages they are
// ordinary pages). A fresh mapping, not heap memory that was touched before,
// since only memory first touched after the advice gets huge pages. Such
// blocks are not in malloc's statistics; mappedSnapshotBytes counts them.
inline std::atomic<size_t> gMappedSnapshotBytes{0};
inline size_t mappedSnapshotBytes() { return gMappedSnapshotBytes.load(std::memory_order_relaxed); }

inline constexpr size_t kHugePage = size_t{2} << 20;

inline void* mapHugePages(size_t bytes) {
  // Over-map by one huge page, then trim to an aligned range.
  void* raw = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) ::munmap(raw, aligned - start);
  if (const uintptr_t end = start + bytes + kHugePage; end > aligned + bytes)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  gMappedSnapshotBytes.fetch_add(bytes, std::memory_order_relaxed);
  return reinterpret_cast<void*>(aligned);
}

inline void unmapHugePages(void* p, size_t bytes) {
  ::munmap(p, bytes);
  gMappedSnapshotBytes.fetch_sub(bytes, std::memory_order_relaxed);
}

// Smaller blocks come from operator new.
template <class T>
struct hugePageAllocator {
  using value_type = T;

  hugePageAllocator() = default;
  template <class U>
  hugePageAllocator(const hugePageAllocator<U>&) {}  // NOLINT: rebinding

  static size_t roundedBytes(size_t n) { return (n * sizeof(T) + kHugePage - 1) & ~(kHugePage - 1); }
  static bool huge(size_t n) { return n * sizeof(T) >= kHugePage; }

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T) / 2) throw std::bad_alloc();
    if (!huge(n)) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
    return static_cast<T*>(mapHugePages(roundedBytes(n)));
  }
  void deallocate(T* p, size_t n) {
    if (!huge(n)) {
      ::operator delete(p, std::align_val_t{alignof(T)});
      return;
    }
    unmapHugePages(p, roundedBytes(n));
  }
  template <class U>
  bool operator==(const hugePageAllocator<U>&) const {
    return true;
  }
};

template <class T>
using snapshotVector = std::vector<T, hugePageAllocator<T>>;

inline size_t slotCountFor(size_t n) {
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  return cap;
}

class idIndex {
 public:
  // What a look-up finds: the id's dense index and the number set beside it.
  struct found {
    uint32_t value = kNone;
    uint32_t extra = 0;
  };

  // Adds id with the next dense index unless it is already there; returns
  // its index either way. reserve first with the expected count.
  void reserve(size_t n) {
    slots_.assign(slotCountFor(n), Slot{0, kNone, 0});
    mask_ = slots_.size() - 1;
    size_ = 0;
  }
  uint32_t insert(int64_t id) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = mixId(id) & mask_;
    while (slots_[i].value != kNone) {
      if (slots_[i].id == id) return slots_[i].value;
      i = (i + 1) & mask_;
    }
    slots_[i] = Slot{id, static_cast<uint32_t>(size_), 0};
    return static_cast<uint32_t>(size_++);
  }
  // Sets the number kept beside id (which must be there), so that a look-up
  // brings it in with the index.
  void setExtra(int64_t id, uint32_t extra) {
    if (Slot* s = slotOf(id)) s->extra = extra;
  }
  uint32_t find(int64_t id) const { return lookup(id).value; }
  found lookup(int64_t id) const {
    const Slot* s = slotOf(id);
    return s ? found{s->value, s->extra} : found{};
  }
  // Starts loading the slot of id, so that a later find does not wait for it.
  void prefetch(int64_t id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[mixId(id) & mask_]);
  }
  size_t size() const { return size_; }
  size_t heapBytes() const { return slots_.capacity() * sizeof(Slot); }

 private:
  struct Slot {
    int64_t id;
    uint32_t value;
    uint32_t extra;
  };
  const Slot* slotOf(int64_t id) const {
    if (slots_.empty()) return nullptr;
    size_t i = mixId(id) & mask_;
    while (slots_[i].value != kNone) {
      if (slots_[i].id == id) return &slots_[i];
      i = (i + 1) & mask_;
    }
    return nullptr;
  }
  Slot* slotOf(int64_t id) { return const_cast<Slot*>(std::as_const(*this).slotOf(id)); }
  void grow() {
    snapshotVector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{0, kNone, 0});
    mask_ = slots_.size() - 1;
    for (const auto& s : old) {
      if (s.value == kNone) continue;
      size_t i = mixId(s.id) & mask_;
      while (slots_[i].value != kNone) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  snapshotVector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// Whether n bytes at a and b are equal, a word at a time: keys are short, and
// a call of memcmp would cost more than the comparison.
// The last bytes are compared as one word overlapping the one before (or as
// two overlapping halves of a short key), not byte by byte. Always inlined:
// out of line, its call costs as much as the comparison.
[[gnu::always_inline]] inline bool sameBytes(const char* a, const char* b, size_t n) {
  uint64_t x, y;
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) return false;
    }
    std::memcpy(&x, a + n - 8, 8);
    std::memcpy(&y, b + n - 8, 8);
    return x == y;
  }
  if (n >= 4) {
    uint32_t x0, y0, x1, y1;
    std::memcpy(&x0, a, 4);
    std::memcpy(&y0, b, 4);
    std::memcpy(&x1, a + n - 4, 4);
    std::memcpy(&y1, b + n - 4, 4);
    return x0 == y0 && x1 == y1;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Room for up to N objects of a trivial type, left uninitialised: the
// per-check buffers are written before they are read, and clearing them
// first would cost more than the check's own work.
template <class T, size_t N>
struct scratchArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  alignas(T) unsigned char bytes[N * sizeof(T)];
  T* data() { return reinterpret_cast<T*>(bytes); }
  const T* data() const { return reinterpret_cast<const T*>(bytes); }
  static constexpr size_t size() { return N; }
};

class keyIndex {
 public:
  void reserve(size_t n, size_t textBytes) {
    slots_.assign(slotCountFor(n), Slot{0, kNone, 0, 0});
    mask_ = slots_.size() - 1;
    offsets_.clear();
    offsets_.reserve(n + 1);
    offsets_.push_back(0);
    arena_.clear();
    arena_.reserve(textBytes);
  }
  // The key's index, adding it with the next index when it is new.
  uint32_t insert(const hashedKey& k) {
    if (offsets_.empty()) offsets_.push_back(0);
    if ((size() + 1) * 2 > slots_.size()) grow();
    size_t i = k.hash & mask_;
    const auto tag = static_cast<uint32_t>(k.hash >> 32);
    while (slots_[i].value != kNone) {
      if (slots_[i].tag == tag && same(slots_[i], k.text)) return slots_[i].value;
      i = (i + 1) & mask_;
    }
    const auto idx = static_cast<uint32_t>(size());
    slots_[i] = Slot{tag, idx, static_cast<uint32_t>(arena_.size()), static_cast<uint32_t>(k.text.size())};
    arena_.append(k.text);
    offsets_.push_back(static_cast<uint32_t>(arena_.size()));
    return idx;
  }
  uint32_t find(const hashedKey& k) const {
    if (slots_.empty()) return kNone;
    size_t i = k.hash & mask_;
    const auto tag = static_cast<uint32_t>(k.hash >> 32);
    while (slots_[i].value != kNone) {
      const Slot& slot = slots_[i];
      if (slot.tag == tag && same(slot, k.text)) return slot.value;
      i = (i + 1) & mask_;
    }
    return kNone;
  }
  std::string_view key(uint32_t idx) const {
    return std::string_view(arena_).substr(offsets_[idx], offsets_[idx + 1] - offsets_[idx]);
  }
  size_t size() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  size_t heapBytes() const {
    return slots_.capacity() * sizeof(Slot) + offsets_.capacity() * sizeof(uint32_t) + arena_.capacity();
  }

 private:
  // The slot holds where its key lies in the arena, so that a look-up
  // touches the slot and the key's text and nothing else.
  struct Slot {
    uint32_t tag;
    uint32_t value;
    uint32_t offset, length;
  };
  std::string_view text(const Slot& s) const { return std::string_view(arena_).substr(s.offset, s.length); }
  bool same(const Slot& s, std::string_view k) const {
    return s.length == k.size() && sameBytes(arena_.data() + s.offset, k.data(), k.size());
  }
  void grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, Slot{0, kNone, 0, 0});
    mask_ = slots_.size() - 1;
    for (uint32_t idx = 0; idx < size(); ++idx) {
      const std::string_view k = key(idx);
      const uint64_t h = hashText(k);
      size_t i = h & mask_;
      while (slots_[i].value != kNone) i = (i + 1) & mask_;
      slots_[i] = Slot{static_cast<uint32_t>(h >> 32), idx, offsets_[idx], static_cast<uint32_t>(k.size())};
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<uint32_t> offsets_;
  std::string arena_;
};

}  // namespace orvane::repository::authz

namespace orvane::repository::authz {

// What a look-up of a recordIndex finds: the key's items and the key's
// number (kNone when the key is not there).
template <class T>
struct recordFound {
  const T* items = nullptr;
  uint32_t count = 0;
  uint32_t idx = kNone;
  bool ok() const { return idx != kNone; }
  std::span<const T> span() const { return {items, count}; }
};

// A keyIndex whose keys each carry a list of items, found in one load: the
// table's buckets (BucketBytes each, whole cache lines) hold a key and its
// items in place when they fit, so that the bucket a look-up reads first
// already holds the answer. A key with more items than fit (or a long key)
// keeps them in a record of an overflow arena,
//
//   uint32 count, uint32 key length, the key's bytes, padding to 8, the items,
//
// which its bucket points at: a second load, for those few.
//
// Built once from a keyIndex (which numbered the keys) and each key's items.
// Linear probing over a table about 60% full, sized to the count rather than
// to a power of two, so that wide buckets do not double the memory. At that
// fill about one key in three lies past its first bucket, and a key that is
// not there would walk on to the next empty bucket, each step a cache miss
// after the one before. So each bucket also tells which of the fifteen
// buckets from it on hold the keys whose first bucket it is: a look-up reads
// only its first bucket and those, and a key that is not there costs its
// first bucket alone.
//
// A check looks up several keys in several tables in stages: prefetch (the
// first buckets), prefetchRecord (the other buckets the first ones name, and
// the overflow records), then find, so that the cache misses of one stage
// overlap instead of following each other.
//
// How full a table is, as buckets per key: 5/3 (60%) unless the build asks
// for more. A key past its first bucket makes its check wait for a second
// miss, so the tables of member keys, where almost every check finds a key
// that is not in cache, are built emptier.
struct tableRoom {
  uint32_t buckets = 5, perKeys = 3;
};
inline constexpr tableRoom kMemberTableRoom{5, 2};  // 40% full: about one key in five past its first bucket

template <class T, size_t BucketBytes = 64>
class recordIndex {
 public:
  static_assert(alignof(T) <= 8);
  static_assert(BucketBytes % 64 == 0);
  using found = recordFound<T>;

  // begin has keys.size() + 1 offsets into items.
  template <class Items>
  void build(const keyIndex& keys, const std::vector<uint32_t>& begin, const Items& items, tableRoom room = {}) {
    const size_t n = keys.size();
    size_t words = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const size_t length = keys.key(i).size(), count = begin[i + 1] - begin[i];
      if (!fitsInPlace(length, count)) words += recordWords(length, count);
    }
    arena_.assign(words, 0);
    where_.assign(n, 0);
    buckets_.assign(n == 0 ? 0 : n * room.buckets / room.perKeys + 1, Bucket{});
    size_t at = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const std::string_view k = keys.key(i);
      const uint32_t count = begin[i + 1] - begin[i];
      const uint64_t h = hashText(k);
      const size_t first = home(h);
      size_t b = first, distance = 0;
      for (; buckets_[b].idx != kNone; b = next(b)) ++distance;
      buckets_[first].homed |= distance < kNear ? uint16_t(1u << distance) : kFar;
      Bucket& bucket = buckets_[b];
      bucket.tag = static_cast<uint32_t>(h >> 32);
      bucket.idx = i;
      bucket.keyLength = clamp16(k.size());
      if (fitsInPlace(k.size(), count)) {
        bucket.count = static_cast<uint16_t>(count);
        std::memcpy(bucket.payload, k.data(), k.size());
        if (count) std::memcpy(bucket.payload + itemsInPlace(k.size()), items.data() + begin[i], count * sizeof(T));
      } else {
        char* rec = reinterpret_cast<char*>(arena_.data() + at);
        const uint32_t header[2] = {count, static_cast<uint32_t>(k.size())};
        std::memcpy(rec, header, sizeof header);
        std::memcpy(rec + 8, k.data(), k.size());
        if (count) std::memcpy(rec + itemsOffset(k.size()), items.data() + begin[i], count * sizeof(T));
        const size_t recWords = recordWords(k.size(), count);
        bucket.outWords = clamp16(recWords);
        const uint64_t offset = at;
        std::memcpy(bucket.payload, &offset, sizeof offset);
        at += recWords;
      }
      where_[i] = static_cast<uint32_t>(b);
    }
  }

  found find(const hashedKey& k) const {
    if (buckets_.empty()) return {};
    const size_t first = home(k.hash);
    const uint16_t homed = buckets_[first].homed;
    found out;
    for (uint32_t near = homed & (kFar - 1); near != 0; near &= near - 1) {
      if (holds(buckets_[ahead(first, std::countr_zero(near))], k, out)) return out;
    }
    if (homed & kFar) {
      // Some key of this first bucket lies farther: walk on from there.
      for (size_t b = ahead(first, kNear);; b = next(b)) {
        const Bucket& s = buckets_[b];
        if (s.idx == kNone) break;  // the table is never full
        if (holds(s, k, out)) return out;
      }
    }
    return {};
  }
  // Starts loading the key's first bucket.
  void prefetch(const hashedKey& k) const {
    if (!buckets_.empty()) prefetchBucket(home(k.hash));
  }
  // Reads the key's first bucket (prefetch it first), starts loading the
  // next two buckets it names, and, when it holds the key's tag and its items
  // lie in the arena, up to four lines of that record. Only a hint: the tag
  // may be another key's.
  void prefetchRecord(const hashedKey& k) const {
    if (buckets_.empty()) return;
    const size_t first = home(k.hash);
    const Bucket& s = buckets_[first];
    uint32_t others = s.homed & (kFar - 2);
    for (int n = 0; others != 0 && n < 2; ++n, others &= others - 1)
      prefetchBucket(ahead(first, std::countr_zero(others)));
    if (s.idx == kNone || s.outWords == 0 || s.tag != static_cast<uint32_t>(k.hash >> 32)) return;
    const auto start = reinterpret_cast<uintptr_t>(outOfPlace(s));
    const uintptr_t last = std::min(start + s.outWords * 8 - 1, start + 3 * 64);
    for (uintptr_t line = start & ~uintptr_t{63}; line <= last; line += 64)
      __builtin_prefetch(reinterpret_cast<const char*>(line));
  }
  // find for several keys, each stage's loads started for every key first.
  void findMany(std::span<const hashedKey> keys, found* out) const {
    if (buckets_.empty()) {
      for (size_t n = 0; n < keys.size(); ++n) out[n] = found{};
      return;
    }
    for (const auto& k : keys) prefetch(k);
    for (const auto& k : keys) prefetchRecord(k);
    findAll(keys, out);
  }
  // find for several keys whose loads were started already.
  void findAll(std::span<const hashedKey> keys, found* out) const {
    for (size_t n = 0; n < keys.size(); ++n) out[n] = find(keys[n]);
  }

  found at(uint32_t idx) const {
    const Bucket& s = buckets_[where_[idx]];
    return s.outWords == 0 ? inPlace(s) : record(idx, outOfPlace(s));
  }
  std::string_view key(uint32_t idx) const {
    const Bucket& s = buckets_[where_[idx]];
    if (s.outWords == 0) return {reinterpret_cast<const char*>(s.payload), s.keyLength};
    const char* rec = outOfPlace(s);
    uint32_t header[2];
    std::memcpy(header, rec, sizeof header);
    return {rec + 8, header[1]};
  }
  size_t size() const { return where_.size(); }
  size_t heapBytes() const {
    return buckets_.capacity() * sizeof(Bucket) + arena_.capacity() * 8 + where_.capacity() * sizeof(uint32_t);
  }

 private:
  static constexpr size_t kPayload = BucketBytes - 16;
  // Bit d of Bucket::homed: the bucket d places on holds a key whose first
  // bucket this is; kFar: one lies kNear or more places on.
  static constexpr size_t kNear = 15;
  static constexpr uint16_t kFar = uint16_t(1u << kNear);
  struct alignas(64) Bucket {
    uint32_t tag = 0;
    uint32_t idx = kNone;  // kNone: empty
    uint16_t count = 0;    // of the items in place (the arena's record has its own)
    uint16_t homed = 0;
    uint16_t keyLength = 0;  // clamped to 65535
    // 0: the key, then the items, in payload. Else the record's length in
    // words (clamped), its offset in words in payload's first 8 bytes.
    uint16_t outWords = 0;
    alignas(8) unsigned char payload[kPayload] = {};
  };
  static_assert(sizeof(Bucket) == BucketBytes);

  void prefetchBucket(size_t b) const {
    const char* at = reinterpret_cast<const char*>(&buckets_[b]);
    for (size_t line = 0; line < BucketBytes; line += 64) __builtin_prefetch(at + line);
  }
  static uint16_t clamp16(size_t n) { return static_cast<uint16_t>(n < 0xffff ? n : 0xffff); }
  static constexpr size_t itemsInPlace(size_t keyLength) { return (keyLength + alignof(T) - 1) & ~(alignof(T) - 1); }
  static bool fitsInPlace(size_t keyLength, size_t count) {
    return keyLength <= kPayload && count <= kPayload / sizeof(T) &&
           itemsInPlace(keyLength) + count * sizeof(T) <= kPayload;
  }
  static size_t itemsOffset(size_t keyLength) { return (8 + keyLength + 7) & ~size_t{7}; }
  static size_t recordWords(size_t keyLength, size_t count) {
    return (itemsOffset(keyLength) + count * sizeof(T) + 7) / 8;
  }
  // The first bucket of a hash: its low half scaled to the table, so that
  // the tag (the high half) still tells apart the keys that meet there.
  size_t home(uint64_t hash) const {
    return static_cast<size_t>((uint64_t{static_cast<uint32_t>(hash)} * buckets_.size()) >> 32);
  }
  size_t next(size_t b) const { return b + 1 == buckets_.size() ? 0 : b + 1; }
  // The bucket distance places after b; distance is below the table's size.
  size_t ahead(size_t b, size_t distance) const {
    b += distance;
    return b >= buckets_.size() ? b - buckets_.size() : b;
  }
  // Whether s holds k; if so, out is what it holds.
  bool holds(const Bucket& s, const hashedKey& k, found& out) const {
    if (s.idx == kNone || s.tag != static_cast<uint32_t>(k.hash >> 32) || s.keyLength != clamp16(k.text.size()))
      return false;
    if (s.outWords == 0) {
      if (!sameBytes(reinterpret_cast<const char*>(s.payload), k.text.data(), k.text.size())) return false;
      out = inPlace(s);
      return true;
    }
    const char* rec = outOfPlace(s);
    uint32_t header[2];
    std::memcpy(header, rec, sizeof header);
    if (header[1] != k.text.size() || !sameBytes(rec + 8, k.text.data(), k.text.size())) return false;
    out = record(s.idx, rec);
    return true;
  }
  found inPlace(const Bucket& s) const {
    return found{reinterpret_cast<const T*>(s.payload + itemsInPlace(s.keyLength)), s.count, s.idx};
  }
  const char* outOfPlace(const Bucket& s) const {
    uint64_t offset;
    std::memcpy(&offset, s.payload, sizeof offset);
    return reinterpret_cast<const char*>(arena_.data() + offset);
  }
  found record(uint32_t idx, const char* rec) const {
    uint32_t header[2];
    std::memcpy(header, rec, sizeof header);
    return found{reinterpret_cast<const T*>(rec + itemsOffset(header[1])), header[0], idx};
  }

  snapshotVector<Bucket> buckets_;
  snapshotVector<uint64_t> arena_;
  std::vector<uint32_t> where_;  // by key number, its bucket
};

}  // namespace orvane::repository::authz
