/*
 * Cuts form text into pairs at '&' and at the first '=', decodes both halves and adds them to the
 * caller's map.
 */
#include "standins/common/form.h"

#include "pkg/http/client.h"

namespace orvane::standins {

bool ParseForm(std::string_view text, FormParams& params) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, which would yield the same text again
    // and loop forever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Decoding follows the split, so an escaped '&' or '=' stays part of its name or value.
    auto name = http::Unescape(pair.substr(0, eq), /*plus_as_space=*/true);
    if (!name) return false;
    std::string value;
    if (eq != std::string_view::npos) {
      auto decoded = http::Unescape(pair.substr(eq + 1), /*plus_as_space=*/true);
      if (!decoded) return false;
      value = std::move(*decoded);
    }
    // The map may already hold names from an earlier call, so repeats are caught across texts too.
    if (!params.emplace(std::move(*name), std::move(value)).second) return false;
  }
  return true;
}

}  // namespace orvane::standins
