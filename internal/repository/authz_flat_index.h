// Flat, open-addressing look-up tables of the authorization snapshots. Both
// are built once and then only read (a snapshot never changes), so they need
// no erase and no growth while in use: one array of slots, linear probing,
// at most half full.
//
//   idIndex      int64 id -> dense index (folder nodes)
//   keyIndex     text key -> dense index, keys kept in one character arena
//                (member keys "name-type")
#pragma once

#include <cstdint>
#include <cstring>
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
