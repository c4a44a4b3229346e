// The member keys of the in-memory authorizer: how a member (an
// identity-server id and a member type) is written and hashed as the key its
// platform roles, folder bindings and workspace roles are found under, and
// the text hash every table of the snapshots uses. Here, beside the other
// member-key rule (MemberKey in authz_cache.h), so that the caller's keys can
// be built once per request above the authorizer (AuthzCallerKeys) with
// exactly the rule the snapshots were built with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvane::domain::authzkey {

inline uint64_t mixId(int64_t id) {
  uint64_t x = static_cast<uint64_t>(id) + 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A hash of text, eight bytes at a time, folded through a final mix: a
// member key or permission text takes two or three multiplications. The
// length is mixed in last, so that the hashes of every start of one text
// come from one pass over it (see requestedPermission).
inline constexpr uint64_t kHashSeed = 0x243f6a8885a308d3ULL;
inline uint64_t hashWord(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0xbf58476d1ce4e5b9ULL;
  return h ^ (h >> 31);
}
// The tailLength (1 to 7) bytes at tail as one word, byte i in bits 8i..8i+7.
// When the text is 8 bytes or longer the bytes before tail are part of it, so
// one load of the 8 bytes ending the text, shifted, gives them; a shorter text
// is read as two overlapping halves (or three single bytes). No loop and no
// call of a variable-length copy.
inline uint64_t tailBytes(const char* tail, size_t tailLength, size_t length) {
  uint64_t w;
  if (length >= 8) {
    std::memcpy(&w, tail + tailLength - 8, 8);
    return w >> (8 * (8 - tailLength));
  }
  if (tailLength >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, tail, 4);
    std::memcpy(&hi, tail + tailLength - 4, 4);
    return uint64_t{lo} | (uint64_t{hi} << (8 * (tailLength - 4)));
  }
  const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(tail[i])); };
  w = byte(0) | (byte(tailLength / 2) << (8 * (tailLength / 2))) | (byte(tailLength - 1) << (8 * (tailLength - 1)));
  return w;
}
// Ends a hash after the whole words of a text: the rest (fewer than 8
// bytes, tailLength of them) as one word, length the whole text's.
inline uint64_t hashFinishWord(uint64_t h, uint64_t tail, size_t tailLength, size_t length) {
  if (tailLength > 0) {
    h = (h ^ tail) * 0x94d049bb133111ebULL;
    h ^= h >> 29;
  }
  return mixId(static_cast<int64_t>(h ^ (static_cast<uint64_t>(length) * 0x9e3779b97f4a7c15ULL)));
}
// The same, the rest read at tail.
inline uint64_t hashFinish(uint64_t h, const char* tail, size_t tailLength, size_t length) {
  return hashFinishWord(h, tailLength > 0 ? tailBytes(tail, tailLength, length) : 0, tailLength, length);
}
inline uint64_t hashText(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = kHashSeed;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = hashWord(h, w);
  }
  return hashFinish(h, p, n, s.size());
}

// A key looked up in several tables: its text and hash computed once.
struct hashedKey {
  std::string_view text;
  uint64_t hash = 0;
};

// A member's key: an id in the canonical UUID form (what the identity server
// gives) is packed to its 16 bytes, then the type and a marker byte, so that
// the key fits beside the member's items in its bucket; any other id is kept
// as text, then "-", the type and another marker byte. Distinct (id, type)
// pairs give distinct keys, except texts that run together the way "a-b" +
// "c" and "a" + "b-c" do.
hashedKey memberKey(std::string_view id, std::string_view type, std::string& buffer);
// Writes the key at out (room for memberKeyBound bytes, which may all be
// written to); its length.
size_t writeMemberKeyText(char* out, std::string_view id, std::string_view type);
size_t memberKeyBound(std::string_view id, std::string_view type);
// Writes the key at text (room for memberKeyBound bytes) and returns it
// hashed, the text viewed where it was written. A packed key of a short type
// (the usual case) is hashed from the words in registers.
hashedKey writeMemberKey(char* text, std::string_view id, std::string_view type);

}  // namespace orvane::domain::authzkey
