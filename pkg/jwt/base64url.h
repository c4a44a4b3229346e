// Base64 with the URL-safe alphabet and no padding (RFC 4648 section 5), the
// encoding of every JWT segment and JWK member.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::jwt {

std::string Base64UrlEncode(std::string_view bytes);

// Strict decoding: padding, white space and characters outside the alphabet
// are refused with "illegal base64 data at input byte N".
Result<std::string> Base64UrlDecode(std::string_view text);

}  // namespace orvane::jwt
