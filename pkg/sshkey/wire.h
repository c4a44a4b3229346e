// The SSH wire encoding of RFC 4251 section 5: big-endian integers, length-
// prefixed strings and multiple-precision integers, read strictly (a short
// buffer is an error, never a partial value) and written canonically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::sshkey::wire {

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  bool Byte(uint8_t& out);
  bool Uint32(uint32_t& out);
  bool Uint64(uint64_t& out);
  bool String(std::string_view& out);
  // A positive mpint in its one canonical form: no superfluous leading zero
  // byte, not negative, not zero. `out` is the encoded bytes as they stand.
  bool PositiveMpint(std::string_view& out);

  bool Empty() const { return in_.empty(); }
  std::string_view Rest() const { return in_; }

 private:
  std::string_view in_;
};

void PutByte(std::string& out, uint8_t v);
void PutUint32(std::string& out, uint32_t v);
void PutUint64(std::string& out, uint64_t v);
void PutString(std::string& out, std::string_view s);

}  // namespace orvane::sshkey::wire
