// Flat, open-addressing look-up tables of the authorization snapshots. Both
// are built once and then only read (a snapshot never changes), so they need
// no erase and no growth while in use: one array of slots, linear probing,
// at most half full.
//
//   idIndex      int64 id -> dense index (folder nodes)
//   keyIndex     text key -> dense index, keys kept in one character arena
//                (numbers member keys and permission texts while a build runs)
//   recordIndex  text key -> the key's list of items, stored behind the key
//                (what the checks look up)
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::repository::authz {

inline constexpr uint32_t kNone = UINT32_MAX;

inline uint64_t mixId(int64_t id) {
  uint64_t x = static_cast<uint64_t>(id) + 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A hash of text (64-bit FNV-1a folded through a final mix): cheap for the
// short names and permission texts the snapshots hold.
inline uint64_t hashText(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return mixId(static_cast<int64_t>(h));
}

inline size_t slotCountFor(size_t n) {
  size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  return cap;
}

class idIndex {
 public:
  // Adds id with the next dense index unless it is already there; returns
  // its index either way. reserve first with the expected count.
  void reserve(size_t n) {
    slots_.assign(slotCountFor(n), Slot{0, kNone});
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
    slots_[i] = Slot{id, static_cast<uint32_t>(size_)};
    return static_cast<uint32_t>(size_++);
  }
  uint32_t find(int64_t id) const {
    if (slots_.empty()) return kNone;
    size_t i = mixId(id) & mask_;
    while (slots_[i].value != kNone) {
      if (slots_[i].id == id) return slots_[i].value;
      i = (i + 1) & mask_;
    }
    return kNone;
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
  };
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{0, kNone});
    mask_ = slots_.size() - 1;
    for (const auto& s : old) {
      if (s.value == kNone) continue;
      size_t i = mixId(s.id) & mask_;
      while (slots_[i].value != kNone) i = (i + 1) & mask_;
      slots_[i] = s;
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

// A key looked up in several tables: its text and hash computed once.
struct hashedKey {
  std::string_view text;
  uint64_t hash = 0;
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
      if (slots_[i].tag == tag && text(slots_[i]) == k.text) return slots_[i].value;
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
      if (slot.tag == tag && slot.length == k.text.size() && text(slot) == k.text) return slot.value;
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

// A keyIndex whose keys each carry a list of items stored right behind the
// key's text, so that one look-up brings in the key and (for a short list)
// its items in the same cache lines: a record is
//
//   uint32 count, uint32 key length, the key's bytes, padding to 8, the items.
//
// Built once from a keyIndex (which numbered the keys) and each key's items.
template <class T>
class recordIndex {
 public:
  static_assert(alignof(T) <= 8);

  struct found {
    const T* items = nullptr;
    uint32_t count = 0;
    uint32_t idx = kNone;
    bool ok() const { return idx != kNone; }
    std::span<const T> span() const { return {items, count}; }
  };

  // begin has keys.size() + 1 offsets into items.
  void build(const keyIndex& keys, const std::vector<uint32_t>& begin, const std::vector<T>& items) {
    const size_t n = keys.size();
    size_t words = 0;
    for (uint32_t i = 0; i < n; ++i) words += recordWords(keys.key(i).size(), begin[i + 1] - begin[i]);
    arena_.assign(words, 0);
    offsets_.assign(n, 0);
    slots_.assign(slotCountFor(n), Slot{0, kNone, 0, 0});
    mask_ = slots_.size() - 1;
    size_t at = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const std::string_view k = keys.key(i);
      const uint32_t count = begin[i + 1] - begin[i];
      char* rec = reinterpret_cast<char*>(arena_.data() + at);
      const uint32_t header[2] = {count, static_cast<uint32_t>(k.size())};
      std::memcpy(rec, header, sizeof header);
      std::memcpy(rec + 8, k.data(), k.size());
      if (count) std::memcpy(rec + itemsOffset(k.size()), items.data() + begin[i], count * sizeof(T));
      offsets_[i] = static_cast<uint32_t>(at);
      const uint64_t h = hashText(k);
      size_t s = h & mask_;
      while (slots_[s].idx != kNone) s = (s + 1) & mask_;
      slots_[s] = Slot{static_cast<uint32_t>(h >> 32), i, static_cast<uint32_t>(at), static_cast<uint32_t>(k.size())};
      at += recordWords(k.size(), count);
    }
  }

  found find(const hashedKey& k) const {
    if (slots_.empty()) return {};
    size_t i = k.hash & mask_;
    const auto tag = static_cast<uint32_t>(k.hash >> 32);
    while (slots_[i].idx != kNone) {
      const Slot& s = slots_[i];
      if (s.tag == tag && s.length == k.text.size()) {
        const char* rec = reinterpret_cast<const char*>(arena_.data() + s.offset);
        if (std::memcmp(rec + 8, k.text.data(), k.text.size()) == 0) return record(s.idx, rec);
      }
      i = (i + 1) & mask_;
    }
    return {};
  }
  void prefetch(const hashedKey& k) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[k.hash & mask_]);
  }
  // find for several keys, each stage's loads started for every key first.
  void findMany(std::span<const hashedKey> keys, found* out) const {
    if (slots_.empty()) {
      for (size_t n = 0; n < keys.size(); ++n) out[n] = found{};
      return;
    }
    for (const auto& k : keys) prefetch(k);
    for (const auto& k : keys) {
      const Slot& s = slots_[k.hash & mask_];
      if (s.idx != kNone) __builtin_prefetch(arena_.data() + s.offset);
    }
    for (size_t n = 0; n < keys.size(); ++n) out[n] = find(keys[n]);
  }

  found at(uint32_t idx) const { return record(idx, reinterpret_cast<const char*>(arena_.data() + offsets_[idx])); }
  std::string_view key(uint32_t idx) const {
    const char* rec = reinterpret_cast<const char*>(arena_.data() + offsets_[idx]);
    uint32_t header[2];
    std::memcpy(header, rec, sizeof header);
    return {rec + 8, header[1]};
  }
  size_t size() const { return offsets_.size(); }
  size_t heapBytes() const {
    return slots_.capacity() * sizeof(Slot) + arena_.capacity() * 8 + offsets_.capacity() * sizeof(uint32_t);
  }

 private:
  struct Slot {
    uint32_t tag;
    uint32_t idx;
    uint32_t offset;  // in 8-byte words
    uint32_t length;  // of the key
  };
  static size_t itemsOffset(size_t keyLength) { return (8 + keyLength + 7) & ~size_t{7}; }
  static size_t recordWords(size_t keyLength, size_t count) {
    return (itemsOffset(keyLength) + count * sizeof(T) + 7) / 8;
  }
  found record(uint32_t idx, const char* rec) const {
    uint32_t header[2];
    std::memcpy(header, rec, sizeof header);
    return found{reinterpret_cast<const T*>(rec + itemsOffset(header[1])), header[0], idx};
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<uint64_t> arena_;
  std::vector<uint32_t> offsets_;  // by key number, in words
};

}  // namespace orvane::repository::authz
