// Refusal of text that holds the NUL character (U+0000). C strings end at
// NUL, so a text that holds one means one thing to a check written in C++
// and another to a store or library that stops reading there (PostgreSQL
// cuts the text, other stores keep it whole). No request may carry one: the
// gateway and the gRPC chain refuse such requests before any handler runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "pkg/base/result.h"
#include "pkg/rpc/method_table.h"

namespace orvane::rpc {

inline bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The first string field of `message` (nested messages, repeated fields and
// map keys and values included) whose text holds NUL, as a path of JSON
// field names ("members[2].name", "labels[key]", "labels[value]"); nothing
// when there is none. Bytes fields are data, not text, and are not looked at.
std::optional<std::string> FindNulText(const google::protobuf::Message& message);

// InvalidArgument naming where the NUL was found (a field path, "path" or
// "query"): `<where>: text must not contain the NUL character (U+0000)`.
Error NulTextError(std::string_view where);

// Refuses a call whose request message holds NUL in any string field with
// NulTextError; every other call passes to the rest of the chain unchanged.
UnaryInterceptor NulTextInterceptor();

}  // namespace orvane::rpc
