// Refusal of text that holds the NUL character (U+0000). C strings end at
// NUL, so a text that holds one means one thing to a check written in C++
// and another to a store or library that stops reading there (PostgreSQL
// cuts the text, other stores keep it whole). No request may carry one: the
// gateway and the gRPC chain refuse such requests before any handler runs.
//
// The same chain refuses control characters in text fields: a name or other
// one-line field that holds a line break, an escape sequence (C0 or C1) or DEL is shown
// and logged as something other than what it is. A field's (orvane.text.kind)
// option says what it holds (see api/google/proto/orvane/text.proto): one line
// (the default), several lines, or data that only NUL is refused in.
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

// A control character that a field's kind refuses: where (as FindNulText
// names it) and which character. Map keys are one-line text.
struct ControlText {
  std::string where;
  char32_t code_point;
};
// The first character of `text` that a field of the kind refuses (C0 control
// characters other than NUL, DEL, the C1 controls U+0080 to U+009F, U+2028
// and U+2029, that is every character of category Cc but NUL, and the line
// and paragraph separators; a multi-line field keeps
// tab, line feed and carriage return), or nothing. NUL is left to HoldsNul.
std::optional<char32_t> FindControlCharacter(std::string_view text, bool multi_line);
std::optional<ControlText> FindControlText(const google::protobuf::Message& message);

// InvalidArgument naming the field and the character:
// `<where>: text must not contain the control character U+001B`.
Error ControlTextError(const ControlText& found);

// Refuses a call whose request message holds NUL in any string field with
// NulTextError, then one whose text fields hold a control character their
// kind refuses with ControlTextError; every other call passes to the rest of
// the chain unchanged.
UnaryInterceptor NulTextInterceptor();

}  // namespace orvane::rpc
