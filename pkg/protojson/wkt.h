// Recognising the well-known types that have their own JSON form.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace google::protobuf {
class Descriptor;
class Message;
}  // namespace google::protobuf

namespace orvane::protojson {

enum class WellKnown { kNone, kTimestamp, kDuration, kWrapper, kFieldMask, kStruct, kValue, kListValue, kEmpty, kAny };

WellKnown WellKnownKind(const google::protobuf::Descriptor* d);

// FieldMask paths: "user_name" <-> "userName".
std::string SnakeToLowerCamel(std::string_view path);
std::string LowerCamelToSnake(std::string_view path);

// A new message of the type an Any's type URL names, from the generated pool.
Result<std::unique_ptr<google::protobuf::Message>> NewMessageForTypeUrl(std::string_view type_url);

}  // namespace orvane::protojson
