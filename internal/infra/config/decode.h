// Turns YAML text into the configuration records, key by key. Keys that match
// no member are ignored; a missing or null key keeps the member's zero value;
// a value of the wrong kind (a mapping where a number belongs, "abc" for an
// integer) is an error naming the line and the key, never the value (values
// may be secrets).
#pragma once

#include <string_view>

#include "internal/infra/config/config.h"
#include "pkg/base/result.h"

namespace orvane::config::decode {

Result<Config> ParseConfig(std::string_view yaml_text);
Result<AuditConfig> ParseAuditConfig(std::string_view yaml_text);

// Parses one scalar as a YAML integer (the way a file value is parsed).
Result<int64_t> ParseInteger(std::string_view text);

}  // namespace orvane::config::decode
