// Setting message fields from text, as the query string and path variables
// give them, with the converters' usual error texts
// (`strconv.ParseInt: parsing "abc": invalid syntax`).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace google::protobuf {
class Message;
class FieldDescriptor;
class Descriptor;
}  // namespace google::protobuf

namespace orvane::gateway {

// Key/values of a query string in order of first appearance, as
// application/x-www-form-urlencoded decoding gives them. A malformed escape
// or a ';' fails ("invalid URL escape \"%zz\"").
struct QueryValues {
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  void Add(std::string key, std::string value);
};
Result<QueryValues> ParseQuery(std::string_view query);

// Binds query parameters to `message`; keys whose field path has a prefix in
// `filter` (schema names, dotted) are skipped. `log_info` receives the
// "field not found" notes.
Result<void> PopulateQueryParameters(google::protobuf::Message* message, const QueryValues& values,
                                     const std::vector<std::string>& filter,
                                     const std::function<void(std::string_view)>& log_info);

// Fails with `unknown query parameter "k" for pkg.Message` for the first key
// whose dotted path (schema or JSON names, a "[...]" suffix aside) does not
// lead to a field.
Result<void> CheckQueryParameterNames(const google::protobuf::Descriptor* descriptor, const QueryValues& values);

// Sets the field at a dotted path (schema or JSON names) from one text value.
// A value that does not convert fails with the converter's text alone
// (`strconv.ParseInt: parsing "abc": invalid syntax`): the caller names the
// parameter.
Result<void> PopulateFieldFromPath(google::protobuf::Message* message, std::string_view field_path,
                                   std::string_view value);

}  // namespace orvane::gateway
