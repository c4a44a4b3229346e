// Lexical path operations on slash-separated paths, as the configuration
// texts need them: Clean, Join and Base behave like the usual path library of
// a Unix system (Clean("/a/../b/") is "/b", Base("/x/y.yaml") is "y.yaml").
#pragma once

#include <string>
#include <string_view>

namespace orvane::config::file_path {

// The shortest lexically equivalent path: repeated separators, "." elements
// and "dir/.." pairs removed; "" becomes ".".
std::string Clean(std::string_view path);

// The non-empty elements joined by one separator and cleaned; "" when every
// element is empty.
std::string Join(std::string_view a, std::string_view b);

// The last element, trailing separators removed; "." for "", "/" for "/".
std::string Base(std::string_view path);

}  // namespace orvane::config::file_path
