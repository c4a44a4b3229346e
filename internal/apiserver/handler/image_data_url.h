// The images of the console's appearance settings (top-navigation icon and
// favicon, login-page icon, favicon and background) are shown by every
// browser that opens the console, signed in or not, so a change may store
// only an inline image: "data:<type>;base64,<standard Base64>" of a type of
// the list below. Other schemes (javascript:, http:), other data types
// (text/html) and broken Base64 are refused before anything is stored.
//
// SVG is accepted, as the repository's own login background is one: an SVG
// shown through an <img> element or a CSS background runs no script, and
// browsers do not open data: addresses as top-level documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace orvane::apiserver::handler {

enum class ImageUse {
  kImage,               // an icon or favicon
  kImageOrVideo,        // the login page's background (its isVideo flag says which)
};

// Why `text` is no data URL of an accepted type, or nothing when it is one.
std::optional<std::string> DataURLProblem(std::string_view text, ImageUse use);

// InvalidArgument "invalid <Message>.<Field>: value must be ..." for a
// non-empty `text` that is no accepted data URL. Empty texts (no change)
// and texts over the stored limit (refused by the store with its own size
// error) pass.
Result<void> CheckImageField(std::string_view message, std::string_view field, std::string_view text, ImageUse use);

}  // namespace orvane::apiserver::handler
