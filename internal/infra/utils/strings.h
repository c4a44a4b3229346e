// Small text helpers shared by several services.
#pragma once

#include <string>
#include <string_view>

namespace orvane::utils {

// False for ""; else whether `name` is 1 to 63 characters of lower-case
// ASCII letters, digits, "-", "." and "@", beginning and ending with a
// letter or digit (group names).
bool CheckNameIsValid(std::string_view name);

// An 11-character number, or a 14-character one beginning "+86", with its
// middle four digits replaced by "****"; an accepted length that is not all
// digits comes back unchanged; any other length gives "-".
std::string MaskPhoneNumber(std::string_view phone_number);

inline int BoolToInt(bool v) { return v ? 1 : 0; }

}  // namespace orvane::utils
