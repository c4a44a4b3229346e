// The API's JSON form of protobuf messages, over protobuf reflection.
//
// Writing: every field in declaration order under its JSON name, fields at
// their default values included (empty texts, zeros, false, [] and {}), unset
// message fields as null, 64-bit integers as strings, enumerations by value
// name, well-known types (Timestamp, Duration, Struct, Value, ListValue,
// wrappers, FieldMask, Any, Empty) in their proto3 JSON forms. An unset member
// of a oneof is left out, as is an unset proto3 `optional` field.
//
// Reading: only the first JSON value of the text is read; a text that holds
// no value at all (empty or white space) leaves the message unchanged.
// Members are found by JSON name or schema name, unknown members are ignored,
// enumerations are accepted by name or number, an unknown enumeration name is
// an error. Errors are plain texts; callers decide the status.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace google::protobuf {
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace orvane::protojson {

Result<std::string> Marshal(const google::protobuf::Message& message);
// Appends the JSON of `message` to `out`.
Result<void> AppendMessage(std::string& out, const google::protobuf::Message& message);

// Appends the JSON value of one field of `message` (no name).
Result<void> AppendField(std::string& out, const google::protobuf::Message& message,
                         const google::protobuf::FieldDescriptor* field);

Result<void> Unmarshal(std::string_view json, google::protobuf::Message* message);

struct UnmarshalOptions {
  // A member that names no field, at any depth, fails with
  // `proto: unknown field "<name>" in <message full name>`.
  bool reject_unknown_members = false;
  // The most values (objects, arrays, members and elements) the text may
  // hold, counted before it is parsed, so that the memory decoding takes is
  // bounded by this rather than by the text's size; 0: no bound. Beyond, or
  // nested deeper than a message may be, it fails without being parsed.
  size_t max_values = 0;
};
Result<void> Unmarshal(std::string_view json, google::protobuf::Message* message, const UnmarshalOptions& options);

// The JSON of a text value, with quotes and escapes; bytes that are not valid
// UTF-8 are written as U+FFFD.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace orvane::protojson
