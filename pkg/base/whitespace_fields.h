// Splitting text at runs of ASCII white space, as Go's strings.Fields does
// for ASCII input: no empty fields, leading and trailing white space dropped.
#pragma once

#include <string_view>
#include <vector>

namespace orvane {

// Space, tab, newline, vertical tab, form feed and carriage return.
bool IsAsciiSpace(char c);

// The fields of `s` between runs of white space; views into `s`.
std::vector<std::string_view> WhitespaceFields(std::string_view s);

}  // namespace orvane
