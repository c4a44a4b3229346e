// Object name rules (DNS-1123) and generated-name suffixes.
#pragma once

#include <string>
#include <string_view>

namespace orvane::standins::kubeapiserver {

// Empty when `name` is a DNS-1123 subdomain (at most 253 characters of
// lower-case letters, digits, '-' and '.', starting and ending alphanumeric);
// otherwise the reason it is not.
std::string ValidateSubdomain(std::string_view name);
// Same for a DNS-1123 label (at most 63 characters, no '.'): namespace names.
std::string ValidateLabel(std::string_view name);

// Five random characters from the set the real server uses for generateName.
std::string RandomNameSuffix();

}  // namespace orvane::standins::kubeapiserver
