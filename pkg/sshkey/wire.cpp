/*
 * Decodes and encodes SSH wire fields over a buffer the caller owns. Reader methods take bytes
 * from the front of in_ and return false on a short buffer; the Put functions append to the
 * caller's string. Views from String and PositiveMpint point into the input, so that buffer must
 * outlive them.
 */
#include "pkg/sshkey/wire.h"

namespace orvane::sshkey::wire {

bool Reader::Byte(uint8_t& out) {
  if (in_.empty()) return false;
  out = static_cast<uint8_t>(in_[0]);
  in_.remove_prefix(1);
  return true;
}

bool Reader::Uint32(uint32_t& out) {
  if (in_.size() < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) out = (out << 8) | static_cast<uint8_t>(in_[i]);
  in_.remove_prefix(4);
  return true;
}

bool Reader::Uint64(uint64_t& out) {
  if (in_.size() < 8) return false;
  out = 0;
  for (int i = 0; i < 8; ++i) out = (out << 8) | static_cast<uint8_t>(in_[i]);
  in_.remove_prefix(8);
  return true;
}

bool Reader::String(std::string_view& out) {
  uint32_t n = 0;
  // Reads through a copy, so a length larger than the bytes left leaves this reader still before
  // the prefix.
  Reader probe = *this;
  if (!probe.Uint32(n) || probe.in_.size() < n) return false;
  out = probe.in_.substr(0, n);
  probe.in_.remove_prefix(n);
  *this = probe;
  return true;
}

bool Reader::PositiveMpint(std::string_view& out) {
  std::string_view v;
  // A value refused below has already been consumed, but out stays untouched.
  if (!String(v)) return false;
  if (v.empty()) return false;                               // zero
  const auto first = static_cast<uint8_t>(v[0]);
  if (first & 0x80) return false;                            // negative
  // 00 80 passes because the zero keeps it positive; 00 7F is refused.
  if (first == 0 && (v.size() == 1 || !(static_cast<uint8_t>(v[1]) & 0x80))) return false;  // padded
  out = v;
  return true;
}

void PutByte(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void PutUint32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void PutUint64(std::string& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void PutString(std::string& out, std::string_view s) {
  PutUint32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

}  // namespace orvane::sshkey::wire
