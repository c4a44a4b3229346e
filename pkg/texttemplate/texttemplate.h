// A small text-template engine: literal text with actions between two
// delimiters ("{{" and "}}" unless chosen otherwise), each action a field
// reference into JSON data:
//
//   auto t = texttemplate::Template::Parse("greeting", "Hi {{ .user.Name }}!");
//   auto out = t->Execute(data);                       // "Hi Ann!"
//   auto url = t->Execute(data, http::QueryEscape);    // each value escaped
//
// An action holds "." (the data itself) or a chain of field names ".A.B",
// with blanks around it. A field missing from an object prints "<no value>";
// a field of something that is not an object is an execution error. Values
// print in their plain text form (PrintValue). Nothing else of a template
// language is understood: anything else in an action is a parse error.
//
// Parse and Execute never throw and are bounded: a template longer than
// kMaxTemplateBytes, a chain of more than kMaxFieldDepth names, values nested
// deeper than kMaxValueDepth and output beyond the given limit are errors.
// A parsed template is immutable and may be executed from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"

namespace orvane::texttemplate {

inline constexpr size_t kMaxTemplateBytes = 64 * 1024;
inline constexpr size_t kMaxFieldDepth = 32;
inline constexpr size_t kMaxValueDepth = 64;
inline constexpr size_t kDefaultMaxOutputBytes = 1024 * 1024;

struct Delimiters {
  std::string left = "{{";
  std::string right = "}}";
};

// Turns a printed value into the text that is inserted: the place the value
// goes decides (query-escape inside a URL, JSON-string-escape inside a JSON
// string). Literal template text is never passed through it.
using Escaper = std::function<std::string(std::string_view)>;

class Template {
 public:
  // Parses `text`; errors read "template: <name>:<line>: <what>".
  static Result<Template> Parse(std::string name, std::string_view text, const Delimiters& delims = {});

  // Renders over `data`, passing each printed value through `escape` when
  // one is given.
  Result<std::string> Execute(const nlohmann::json& data, const Escaper& escape = nullptr,
                              size_t maxOutputBytes = kDefaultMaxOutputBytes) const;

  const std::string& name() const { return name_; }

 private:
  struct Node {
    bool is_action = false;
    std::string text;                 // literal text
    std::vector<std::string> fields;  // action: the chain (empty: ".")
    int line = 1;
  };
  std::string name_;
  std::vector<Node> nodes_;
};

// The plain text form of a value: a text as it is, true/false, integers in
// decimal, other numbers in shortest form with an exponent when the decimal
// exponent is below -4 or at least 6 (1.234567e+06, 123456, 1e-05), null as
// <nil>, a list as its items between [ and ] separated by single blanks, an
// object as map[ key:value ... ] in key order. With `numbersAsFloat`,
// integers print like other numbers (1234567 gives 1.234567e+06). Fails for
// values nested deeper than kMaxValueDepth.
Result<std::string> PrintValue(const nlohmann::json& value, bool numbersAsFloat = false);

// A double in the shortest form described above.
std::string FormatFloat(double v);

}  // namespace orvane::texttemplate
