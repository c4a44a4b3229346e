// A bound on how deeply a JSON text from outside may nest its arrays and
// objects, checked on the bytes before the text is parsed. The parser itself
// copes with any depth, but a document nested a hundred thousand levels deep
// is a tree that every recursive walk (printing, copying, comparing,
// converting) follows down the call stack until the stack runs out: texts
// nested deeper than the bound are refused before a tree is built.
#pragma once

#include <cstddef>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::jsondepth {

// The nesting a document from outside may have: 512 arrays or objects, one
// inside the other.
inline constexpr size_t kMaxDepth = 512;

// Whether no point of `text` lies inside more than `max_depth` arrays and
// objects. Brackets inside strings do not count; text that is not JSON is
// counted as far as it goes and left to the parser to refuse. One pass over
// the bytes, whatever they hold.
bool Within(std::string_view text, size_t max_depth = kMaxDepth);

// The same as an error: "the JSON text nests deeper than <max_depth> levels".
Result<void> Check(std::string_view text, size_t max_depth = kMaxDepth);

}  // namespace orvane::jsondepth
