// Verification codes at rest: only a salted SHA-256 of a code is stored, so
// that a read of the table (or of a backup) does not hand out usable codes.
//
//   "sha256$<salt, 32 hex digits>$<SHA-256(salt || code), 64 hex digits>"
#pragma once

#include <string>
#include <string_view>

namespace orvane::sms {

// A fresh random salt each call: equal codes give different texts.
std::string HashVerificationCode(std::string_view code);
// Whether `code` is the code `stored` was made from; the digests are
// compared in constant time. A stored text of another form never matches.
bool VerificationCodeMatches(std::string_view stored, std::string_view code);

// `text` with every occurrence of `secret` replaced by "******" (nothing
// replaced for an empty secret): for error texts and logs that may quote
// what was sent.
std::string Redact(std::string text, std::string_view secret);

}  // namespace orvane::sms
