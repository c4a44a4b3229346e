// Lexical clean-up of a slash-separated URL path.
#pragma once

#include <string>
#include <string_view>

namespace orvane::http {

// `p` with repeated slashes and "." elements dropped and each ".." taking
// back the element before it (a rooted path cannot climb above "/"); rooted
// when `p` is; never ending in a slash unless it is "/" itself; "." when
// nothing is left of a relative path.
std::string CleanPath(std::string_view p);

}  // namespace orvane::http
