// Standard padded base64 (RFC 4648 section 4), the encoding of the key field
// of authorized_keys lines. Decoding is strict: no blanks, padding as needed,
// no stray bits.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::sshkey {

std::string Base64Encode(std::string_view bytes);
// Fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

}  // namespace orvane::sshkey
