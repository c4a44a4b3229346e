/*
 * Converts the shared value types to and from JSON, with base64 text standing for byte lists.
 * Bytes goes through the two local base64 helpers, and Taint nests Time through OmitAbsent and
 * Read.
 */
#include "api/lodmir/crd/apis/common/values.h"

#include <stdexcept>

namespace orvane::lodmir::common {

using crd::meta::OmitEmpty;
using crd::meta::Read;
using crd::meta::Written;

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each 3 bytes become 4 characters: "Man" gives TWFu. A tail of 2 or 1 bytes is padded, so "Ma"
// gives TWE= and "M" gives TQ==.
std::string Base64Encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> s) & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint8_t(in[i]) << 16;
    if (rest == 2) n |= uint8_t(in[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Collects 6 bits per character and emits a byte once 8 are held: TQ== brings 19 and 16, 12 bits
// in all, giving 0x4D and dropping the 4 left over. Empty input gives empty output.
std::string Base64Decode(const std::string& in) {
  if (in.size() % 4 != 0) throw std::invalid_argument("illegal base64 data: length is not a multiple of 4");
  std::string out;
  uint32_t n = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '=') {
      // Padding may only fill the last two places.
      if (i + 2 < in.size()) throw std::invalid_argument("illegal base64 data: misplaced padding");
      ++pad;
      continue;
    }
    if (pad) throw std::invalid_argument("illegal base64 data: misplaced padding");
    // Length 64 keeps the terminating zero of kAlphabet out of the search.
    const char* p = std::char_traits<char>::find(kAlphabet, 64, c);
    if (!p) throw std::invalid_argument("illegal base64 data: unexpected character");
    n = (n << 6) | uint32_t(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((n >> bits) & 0xFF));
    }
  }
  return out;
}
}  // namespace

void to_json(json& j, const Time& t) { j = t.value.empty() ? json(nullptr) : json(t.value); }
void from_json(const json& j, Time& t) { t.value = j.is_null() ? "" : j.get<std::string>(); }

void to_json(json& j, const RawJSON& r) { j = r.value; }
void from_json(const json& j, RawJSON& r) { r.value = j; }

void to_json(json& j, const Bytes& b) { j = Base64Encode(b.data); }
void from_json(const json& j, Bytes& b) { b.data = j.is_null() ? "" : Base64Decode(j.get<std::string>()); }

void to_json(json& j, const Taint& t) {
  j = json::object();
  Written(j, "key", t.Key);
  OmitEmpty(j, "value", t.Value);
  Written(j, "effect", t.Effect);
  // A present zero time writes null here; an unset one writes no key.
  OmitAbsent(j, "timeAdded", t.TimeAdded);
}
void from_json(const json& j, Taint& t) {
  Read(j, "key", t.Key);
  Read(j, "value", t.Value);
  Read(j, "effect", t.Effect);
  Read(j, "timeAdded", t.TimeAdded);
}

}  // namespace orvane::lodmir::common
