// Turns YAML text into the configuration records, key by key. Keys that match
// no member are ignored and, when `unknown` is given, listed there dotted
// from the root with their line ("database.notAField (line 12)"); a missing or null key keeps the member's zero value;
// a value of the wrong kind (a mapping where a number belongs, "abc" for an
// integer) is an error naming the line and the key, never the value (values
// may be secrets).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/infra/config/config.h"
#include "pkg/base/result.h"

namespace orvane::config::decode {

Result<Config> ParseConfig(std::string_view yaml_text, std::vector<std::string>* unknown = nullptr);
Result<AuditConfig> ParseAuditConfig(std::string_view yaml_text, std::vector<std::string>* unknown = nullptr);

// Parses one scalar as a YAML integer (the way a file value is parsed).
Result<int64_t> ParseInteger(std::string_view text);

}  // namespace orvane::config::decode
