// The well-known text checks of the string rules. Each returns the failure's
// text (the cause of the violation) or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::validate {

std::optional<std::string> CheckHostname(std::string_view host);
std::optional<std::string> CheckEmail(std::string_view address);
std::optional<std::string> CheckUuid(std::string_view text);
bool IsIPv4(std::string_view text);
bool IsIPv6(std::string_view text);
// Parses one RFC 5322 address (bare or "Name <addr>") into its addr-spec.
std::optional<std::string> ParseMailAddress(std::string_view text, std::string& address);

}  // namespace orvane::validate
