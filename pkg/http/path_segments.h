// Paths toward other servers built from values. A value that becomes a path
// segment must stay that one segment at the server, whatever the server or
// the proxies in between decode or normalise: so a value that is empty, "."
// or "..", or that holds "/" (as sent or once percent-decoded, "%2E%2E" and
// "a%2Fb" included), is refused before any call, and every other value is
// percent-encoded as one segment. The HTTP client sends such a path as built
// (no dot-segment resolution).
//
//   auto url = http::JoinPath(base, {"users", user_id, "groups"});
//   if (!url) return Fail(url.error());   // IsRefusedPathSegment(url.error())
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace orvane::http {

// The payload of a refusal: which value was refused (for logs only; never
// echo it to a client, it may be anything).
struct RefusedPathSegment {
  std::string value;
};

// Why `value` cannot stand as one path segment, or empty when it can.
std::string_view PathSegmentFault(std::string_view value);

// `value` percent-encoded as one path segment, or a RefusedPathSegment error
// ("invalid path segment: <reason>").
Result<std::string> PathSegment(std::string_view value);

// `base` followed by "/" and each segment encoded by PathSegment; the first
// refused segment fails the whole path. `base` is taken as given (an address
// or a path prefix from configuration, not from a request).
Result<std::string> JoinPath(std::string_view base, std::initializer_list<std::string_view> segments);
Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& segments);

// Whether `err` is a refusal of PathSegment or JoinPath.
bool IsRefusedPathSegment(const Error& err);

}  // namespace orvane::http
