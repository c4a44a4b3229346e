// The wire form of the platform's open API: the common request parameters,
// the text a request signature covers, form encoding, and the exact text of
// one member of an answer (the platform signs the "<method>_response"
// member's JSON text as sent, so it must be taken from the answer verbatim,
// never re-serialized).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::certify::ali {

using Params = std::map<std::string, std::string>;

// The parameters sorted by name as "k=v" joined by "&", raw values, without
// `sign` and without empty values.
std::string SignContent(const Params& params);

// application/x-www-form-urlencoded: unreserved bytes stay, others %XX.
std::string FormEncode(const Params& params);

// "alipay.user.certify.open.query" -> "alipay_user_certify_open_query_response".
std::string ResponseNodeName(std::string_view method);

// The exact text of the value of the top-level member `name` of the JSON
// object `text`; fails when `text` is not an object or has no such member.
Result<std::string_view> RawMember(std::string_view text, std::string_view name);

// The time as the gateway expects it: "yyyy-MM-dd HH:mm:ss" in UTC+8.
std::string GatewayTimestamp(int64_t unix_seconds);

}  // namespace orvane::certify::ali
