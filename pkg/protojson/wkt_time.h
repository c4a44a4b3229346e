// Text forms of google.protobuf.Timestamp and Duration (RFC 3339 and "1.5s").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::protojson {

Result<std::string> FormatTimestamp(int64_t seconds, int32_t nanos);
Result<std::pair<int64_t, int32_t>> ParseTimestamp(std::string_view text);
Result<std::string> FormatDuration(int64_t seconds, int32_t nanos);
Result<std::pair<int64_t, int32_t>> ParseDuration(std::string_view text);

}  // namespace orvane::protojson
