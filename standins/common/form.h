// application/x-www-form-urlencoded text (a request body or a query) as the
// stand-ins of signing providers read it: the signature covers every
// parameter, so a parameter given twice is ambiguous and refused.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace orvane::standins {

using FormParams = std::map<std::string, std::string>;

// Adds the parameters of `text` to `params` ('+' is a blank, %XX a byte;
// empty pairs are skipped, a name without '=' has the empty value). False for
// a broken escape or a name already in `params`, which is then left partly
// filled.
bool ParseForm(std::string_view text, FormParams& params);

}  // namespace orvane::standins
