/*
 * Turns bytes from OpenSSL's random generator into bounded integers, digit strings, order numbers
 * and UUIDs. Fill is the single source for all of them and reports failure through log::Fatal, so
 * callers get no error to check.
 */
#include "internal/infra/utils/random.h"

#include <openssl/rand.h>

#include <cstdint>
#include <ctime>
#include <limits>

#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::utils {
namespace {

void Fill(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) log::Fatal("the OS random source failed");
}

}  // namespace

// A bound of 0 would divide by zero in the first statement.
uint64_t RandomBelow(uint64_t bound) {
  // Rejection sampling keeps every value equally likely.
  const uint64_t limit = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % bound;
  // For bound 10 the 64-bit maximum ends in 615 and limit in 610, so the six values from limit up
  // are drawn again. More than half of all values lie below limit, so few rounds are needed.
  while (true) {
    uint64_t v = 0;
    Fill(reinterpret_cast<unsigned char*>(&v), sizeof v);
    if (v < limit) return v % bound;
  }
}

std::string GenRandNumberString(size_t length) {
  std::string out;
  out.reserve(length);
  unsigned char buf[64];
  while (out.size() < length) {
    Fill(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= 250) continue;  // 250 = 25 * 10: keeps the digits uniform
      out += static_cast<char>('0' + b % 10);
      // Ends within a buffer once the length is reached; the remaining bytes are discarded.
      if (out.size() == length) break;
    }
  }
  return out;
}

std::string Generate28RandomString() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  // 4 + 14 + 14 makes 32 characters. The zero padding keeps that length for small draws: 42
  // becomes twelve zeros and 42.
  return gofmt::Sprintf("TVEK%s%014d", stamp, RandomBelow(100000000000000ULL));
}

std::string NewUUID() {
  unsigned char b[16];
  Fill(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace orvane::utils
