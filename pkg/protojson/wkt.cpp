/*
 * Supports the special JSON forms of the google.protobuf types. It sorts a message descriptor into
 * the kind of form it needs, converts names between snake case and lower camel case, and turns an
 * Any's type URL into an empty message of that type. The functions keep no state of their own and
 * do not call each other.
 */
#include "pkg/protojson/wkt.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cctype>

#include "pkg/base/gofmt.h"

namespace orvane::protojson {

// The package is compared first, so a message that is merely called Timestamp or Value in another
// package stays kNone.
WellKnown WellKnownKind(const google::protobuf::Descriptor* d) {
  if (d->file()->package() != "google.protobuf") return WellKnown::kNone;
  const std::string& n = d->name();
  if (n == "Timestamp") return WellKnown::kTimestamp;
  if (n == "Duration") return WellKnown::kDuration;
  if (n == "FieldMask") return WellKnown::kFieldMask;
  if (n == "Struct") return WellKnown::kStruct;
  if (n == "Value") return WellKnown::kValue;
  if (n == "ListValue") return WellKnown::kListValue;
  if (n == "Empty") return WellKnown::kEmpty;
  if (n == "Any") return WellKnown::kAny;
  if (n == "DoubleValue" || n == "FloatValue" || n == "Int64Value" || n == "UInt64Value" || n == "Int32Value" ||
      n == "UInt32Value" || n == "BoolValue" || n == "StringValue" || n == "BytesValue") {
    return WellKnown::kWrapper;
  }
  return WellKnown::kNone;
}

// Drops each underscore and capitalises the character after it: user_name becomes userName. Dots
// pass through, so inner.n is unchanged.
std::string SnakeToLowerCamel(std::string_view path) {
  std::string out;
  bool upper = false;
  for (char c : path) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values, which a plain char may hold for non-ASCII bytes,
    // hence the cast.
    out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return out;
}

std::string LowerCamelToSnake(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// The type name is whatever follows the last slash, or the whole text if there is none. The caller
// owns the returned message.
Result<std::unique_ptr<google::protobuf::Message>> NewMessageForTypeUrl(std::string_view type_url) {
  auto slash = type_url.rfind('/');
  std::string name(slash == std::string_view::npos ? type_url : type_url.substr(slash + 1));
  const auto* d = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  if (d == nullptr) return Fail(gofmt::Sprintf("proto: unable to resolve %q: not found", std::string(type_url)));
  // The prototype belongs to the factory and is shared, so New() makes a separate instance to
  // fill.
  const auto* proto = google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
  return std::unique_ptr<google::protobuf::Message>(proto->New());
}

}  // namespace orvane::protojson
