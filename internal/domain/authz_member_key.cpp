#include "internal/domain/authz_member_key.h"

namespace orvane::domain::authzkey {

namespace {

// Eight lower-case hexadecimal digits (byte i the i-th) as four bytes (the
// first two digits the first byte), all in registers; bad gets a bit for any
// byte that is no such digit (it is decoded, encoded again and compared).
[[gnu::always_inline]] inline uint32_t memberKeyHexWord(uint64_t x, uint64_t& bad) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  const uint64_t n = (x & (kOnes * 0x0f)) + ((x >> 6) & kOnes) * 9;  // '0'-'9' -> 0-9, 'a'-'f' -> 10-15
  const uint64_t letter = ((n + kOnes * 6) >> 4) & kOnes;
  const uint64_t again = n + kOnes * '0' + letter * ('a' - '0' - 10);
  bad |= (again ^ x) | ((n + kOnes * 0x70) & (kOnes * 0x80));  // another byte, or a value above 15
  const uint64_t pairs = ((n & 0x00ff00ff00ff00ffULL) << 4) | ((n >> 8) & 0x00ff00ff00ff00ffULL);
  return static_cast<uint32_t>((pairs & 0xff) | ((pairs >> 8) & 0xff00) | ((pairs >> 16) & 0xff0000) |
                               ((pairs >> 24) & 0xff000000));
}

inline uint64_t memberKeyLoad8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline uint64_t memberKeyLoad4(const char* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// The 16 bytes of a UUID in its canonical text (8-4-4-4-12 lower-case hex
// digits, as the identity server writes its ids) as two words; false for any
// other text.
[[gnu::always_inline]] inline bool memberKeyPackedUuid(std::string_view id, uint64_t& w0, uint64_t& w1) {
  if (id.size() != 36) return false;
  const char* p = id.data();
  if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-') return false;
  uint64_t bad = 0;
  const uint64_t a = memberKeyHexWord(memberKeyLoad8(p), bad);
  const uint64_t b = memberKeyHexWord(memberKeyLoad4(p + 9) | memberKeyLoad4(p + 14) << 32, bad);
  const uint64_t c = memberKeyHexWord(memberKeyLoad4(p + 19) | memberKeyLoad4(p + 24) << 32, bad);
  const uint64_t d = memberKeyHexWord(memberKeyLoad8(p + 28), bad);
  w0 = a | b << 32;
  w1 = c | d << 32;
  return bad == 0;
}

// The last byte tells the two forms apart.
constexpr char kMemberKeyPacked = 1, kMemberKeyText = 2;

}  // namespace

size_t memberKeyBound(std::string_view id, std::string_view type) { return 18 + id.size() + type.size(); }

size_t writeMemberKeyText(char* out, std::string_view id, std::string_view type) {
  char* at = out;
  uint64_t w0, w1;
  if (memberKeyPackedUuid(id, w0, w1)) {
    std::memcpy(at, &w0, 8);
    std::memcpy(at + 8, &w1, 8);
    at += 16;
    std::memcpy(at, type.data(), type.size());
    at += type.size();
    *at++ = kMemberKeyPacked;
  } else {
    std::memcpy(at, id.data(), id.size());
    at += id.size();
    *at++ = '-';
    std::memcpy(at, type.data(), type.size());
    at += type.size();
    *at++ = kMemberKeyText;
  }
  return static_cast<size_t>(at - out);
}

hashedKey memberKey(std::string_view id, std::string_view type, std::string& buffer) {
  buffer.resize(memberKeyBound(id, type));
  buffer.resize(writeMemberKeyText(buffer.data(), id, type));
  return hashedKey{buffer, hashText(buffer)};
}

// A packed key of a short type is hashed from the words in registers:
// reading back the key just written would wait for its stores.
hashedKey writeMemberKey(char* text, std::string_view id, std::string_view type) {
  uint64_t w0, w1;
  if (!type.empty() && type.size() <= 6 && memberKeyPackedUuid(id, w0, w1)) {
    const uint64_t tail = tailBytes(type.data(), type.size(), type.size()) |
                          uint64_t{static_cast<unsigned char>(kMemberKeyPacked)} << (8 * type.size());
    std::memcpy(text, &w0, 8);
    std::memcpy(text + 8, &w1, 8);
    std::memcpy(text + 16, &tail, 8);
    const size_t length = 17 + type.size();
    return hashedKey{std::string_view(text, length),
                     hashFinishWord(hashWord(hashWord(kHashSeed, w0), w1), tail, type.size() + 1, length)};
  }
  const std::string_view k(text, writeMemberKeyText(text, id, type));
  return hashedKey{k, hashText(k)};
}

}  // namespace orvane::domain::authzkey
