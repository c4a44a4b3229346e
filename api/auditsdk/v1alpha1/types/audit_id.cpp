// Event ids from the kernel's random source: an id only has to be unique,
// but a generator seeded per process could repeat another process's ids
// (forked workers, or one restarted with the same seed), and the audit
// store keeps a single record per id.
#include <sys/random.h>

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "api/auditsdk/v1alpha1/types/types.h"

namespace orvane::auditsdk::v1alpha1::types {

std::string NewAuditID() {
  std::array<uint8_t, 16> b{};
  size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes for an audit event id");
    }
    got += static_cast<size_t>(n);
  }
  // The first 48 bits are the time in milliseconds (version 7): ids made
  // one after another sort together, so the store's unique key grows at
  // its end instead of at a random page for every record.
  const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x70);  // version 7
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace orvane::auditsdk::v1alpha1::types
