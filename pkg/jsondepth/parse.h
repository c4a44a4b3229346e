// nlohmann parsing of a JSON text from outside, with the nesting bound of
// jsondepth.h checked first.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/jsondepth/jsondepth.h"

namespace orvane::jsondepth {

// The document in `text`; a discarded value when it does not parse or nests
// deeper than `max_depth` (as nlohmann::json::parse(text, nullptr, false)
// answers malformed text).
nlohmann::json Parse(std::string_view text, size_t max_depth = kMaxDepth);

// The same for callers that take parse errors as exceptions: a text nested
// too deeply throws nlohmann::json::parse_error like malformed text does.
nlohmann::json ParseOrThrow(std::string_view text, size_t max_depth = kMaxDepth);

}  // namespace orvane::jsondepth
