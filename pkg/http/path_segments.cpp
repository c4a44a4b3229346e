/*
 * Builds URL paths from values by checking every segment through repeated percent-decoding, then
 * escaping it and appending it to the base after a slash.
 */
#include "pkg/http/path_segments.h"

#include "pkg/http/client.h"

namespace orvane::http {

namespace {

// The reasons are string literals, so the returned view stays valid after the caller's decoded
// buffer is gone; a new reason must be one too.
std::string_view FaultOfDecoded(std::string_view value) {
  if (value.empty()) return "empty";
  if (value == "." || value == "..") return "a dot segment";
  if (value.find('/') != std::string_view::npos) return "holds '/'";
  return {};
}

}  // namespace

std::string_view PathSegmentFault(std::string_view value) {
  // Each decoding shortens the text, so this ends; a server or proxy that
  // decodes more than once meets every stage checked here.
  std::string current(value);
  // For "%252E%252E" the passes see that text, then "%2E%2E", then "..", which is refused as a dot
  // segment.
  for (;;) {
    if (auto fault = FaultOfDecoded(current); !fault.empty()) return fault;
    if (current.find('%') == std::string::npos) return {};
    auto decoded = Unescape(current, false);
    // Text that Unescape rejects or leaves unchanged has no further stage to check, so the value
    // passes.
    if (!decoded || *decoded == current) return {};
    current = std::move(*decoded);
  }
}

Result<std::string> PathSegment(std::string_view value) {
  if (auto fault = PathSegmentFault(value); !fault.empty()) {
    return Fail(Error::WithPayload("invalid path segment: " + std::string(fault),
                                   RefusedPathSegment{std::string(value)}));
  }
  // Escapes the value as given, not its decoded form.
  return PathEscape(value);
}

namespace {

template <class Segments>
Result<std::string> Join(std::string_view base, const Segments& segments) {
  std::string out(base);
  for (const auto& s : segments) {
    auto segment = PathSegment(s);
    if (!segment) return Fail(segment.error());
    out += '/';
    out += *segment;
  }
  return out;
}

}  // namespace

Result<std::string> JoinPath(std::string_view base, std::initializer_list<std::string_view> segments) {
  return Join(base, segments);
}

Result<std::string> JoinPath(std::string_view base, const std::vector<std::string>& segments) {
  return Join(base, segments);
}

bool IsRefusedPathSegment(const Error& err) { return err.As<RefusedPathSegment>() != nullptr; }

}  // namespace orvane::http
