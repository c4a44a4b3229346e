// Reading the bearer token of an Authorization value (RFC 6750): the value
// splits at runs of white space into exactly two fields, the first exactly
// "Bearer" (case counts). Every layer that looks at credentials reads them
// with this one function, so a value gets one answer everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The token (a view into `value`), or nothing when `value` is not a bearer
// credential.
std::optional<std::string_view> BearerTokenOf(std::string_view value);

// The value in its plain spelling, "Bearer <token>", when it is a bearer
// credential; nothing otherwise.
std::optional<std::string> CanonicalBearer(std::string_view value);

}  // namespace orvane
