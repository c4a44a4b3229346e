// Decompresses a gzip body piece by piece into a sink, so that the whole
// decompressed text is never held at once, and stops with an error as soon
// as more than `max_output` bytes came out (a small body that inflates to
// gigabytes is refused after `max_output`). Concatenated gzip members are
// read one after the other.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::auditserver {

// Errors: "the body is not gzip data" (empty, or a bad header), "the gzip
// data is corrupt: ...", "the gzip data ends early", "the body inflates to
// more than N bytes", or the sink's error.
Result<void> Gunzip(std::string_view body, size_t max_output,
                    const std::function<Result<void>(std::string_view piece)>& sink);

}  // namespace orvane::auditserver
