// Decoding of response bodies. A list of thousands of objects is megabytes of
// JSON; nlohmann's parser reads it a character at a time, so bodies are read
// with simdjson's on-demand parser instead, straight into the documents the
// caches keep: every object and array is built as its text is read, with no
// second tree of the whole body.
#pragma once

#include <optional>
#include <string>

#include "pkg/kube/object.h"

namespace orvane::kube {

// The document in `text`, equal to what nlohmann::json::parse makes of it:
// object members by key (a repeated key keeps its last value), integers
// unsigned when not negative and signed when negative, floating point when
// written with a fraction or exponent or out of the 64-bit range. Nothing
// when `text` is not one JSON value or nests deeper than jsondepth::kMaxDepth
// (a document nested too deeply would overflow the stack of whoever walks it). `text` may gain spare capacity: the
// parser reads a few bytes past the end.
std::optional<Object> DecodeJSON(std::string& text);

// The simdjson path of DecodeJSON alone: nothing both for text that is not
// JSON and for the rare documents it leaves to nlohmann (a bare scalar, nesting
// beyond the bound, which the fallback refuses).
std::optional<Object> DecodeJSONFast(std::string& text);

}  // namespace orvane::kube
