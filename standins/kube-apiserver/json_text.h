// Compact JSON text of a document, written without nlohmann's serializer: a
// list reply is every stored object's text one after another, megabytes for
// a large list, and nlohmann escapes each string a character at a time
// through a small buffer. Here runs of plain characters are copied whole.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace orvane::standins::kubeapiserver {

// Appends the text j.dump() gives (no blanks, non-ASCII characters as they
// are, control characters escaped); throws as dump() does on a string that
// is not UTF-8.
void AppendJsonText(std::string& out, const nlohmann::json& j);

}  // namespace orvane::standins::kubeapiserver
