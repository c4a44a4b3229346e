// One phone number, one spelling: the form under which the platform sends,
// counts, stores and compares numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::utils {

// The reason a request's phone number is refused with, in the validation
// texts ("invalid <Message>.Phone: <reason>").
inline constexpr char kNotOnePhoneNumber[] =
    "value must be one phone number: a country code and the number's digits, single blanks, hyphens or dots "
    "between them";

// The canonical form of the number a caller gives as a country code and a
// national number: "+", the country code's digits without leading zeros,
// then the national number's digits ("+8613800000001"). The country code may
// be written "86", "+86", "086", "+086" or "0086"; blanks around either part
// and single blanks, hyphens or dots between the national number's digits are
// dropped. Anything that is not one number (letters, commas or semicolons
// listing several, a second "+", control characters, more than 15 digits in
// all, a country code of more than three digits) gives nullopt.
std::optional<std::string> CanonicalPhoneNumber(std::string_view countryCode, std::string_view national);

// The country code's canonical form ("+86" for "86", "0086" or "+086");
// nullopt when it is not one.
std::optional<std::string> CanonicalCountryCode(std::string_view countryCode);

// The canonical form of a number held as one text, as accounts store it:
// the country code directly followed by the national number, with or without
// a leading "+" or "00" ("8613800000001", "+86 138-0000-0001"); the same
// blanks, hyphens and dots are dropped. Anything else gives nullopt.
std::optional<std::string> CanonicalStoredPhoneNumber(std::string_view text);

// Whether `text` is already a canonical phone number.
bool IsCanonicalPhoneNumber(std::string_view text);

}  // namespace orvane::utils
