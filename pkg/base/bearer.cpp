#include "pkg/base/bearer.h"

#include <cstdint>
#include <cstring>

#include "pkg/base/whitespace_fields.h"

namespace orvane {

namespace {

// Where the field that starts at `i` ends: the first ASCII space at or
// after i, or the end. A token is a kilobyte or more of characters above
// the space, so sixteen bytes, then eight, are tested at a time for any
// byte below 0x21 (every space is); only a block holding one is looked at
// byte by byte.
size_t FieldEnd(std::string_view s, size_t i) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  while (i + 16 <= s.size()) {
    Bytes w;
    std::memcpy(&w, s.data() + i, sizeof w);
    const auto low = w <= static_cast<unsigned char>(0x20);
    uint64_t halves[2];
    std::memcpy(halves, &low, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
    i += 16;
  }
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  while (i + 8 <= s.size()) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (((w - kOnes * 0x21) & ~w & kHighs) != 0) break;  // some byte below 0x21
    i += 8;
  }
  while (i < s.size() && !IsAsciiSpace(s[i])) ++i;
  return i;
}

size_t SpacesEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsAsciiSpace(s[i])) ++i;
  return i;
}

}  // namespace

std::optional<std::string_view> BearerTokenOf(std::string_view value) {
  // Exactly two fields, split at runs of spaces, the first "Bearer".
  const size_t scheme = SpacesEnd(value, 0);
  const size_t schemeEnd = FieldEnd(value, scheme);
  if (value.substr(scheme, schemeEnd - scheme) != "Bearer") return std::nullopt;
  const size_t token = SpacesEnd(value, schemeEnd);
  const size_t tokenEnd = FieldEnd(value, token);
  if (tokenEnd == token || SpacesEnd(value, tokenEnd) != value.size()) return std::nullopt;
  return value.substr(token, tokenEnd - token);
}

std::optional<std::string> CanonicalBearer(std::string_view value) {
  auto token = BearerTokenOf(value);
  if (!token) return std::nullopt;
  std::string out;
  out.reserve(7 + token->size());
  out.append("Bearer ").append(*token);
  return out;
}

}  // namespace orvane
