/*
 * Decides whether a text is an inline Base64 image, or a video where the use permits one, and
 * turns a refusal into an InvalidArgument error naming the field. CheckImageField lets empty and
 * oversized texts through first, then asks DataURLProblem, which tests scheme, marker, type and
 * payload in that order and returns the first reason that applies. Nothing is kept between calls.
 */
#include "internal/apiserver/handler/image_data_url.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "internal/domain/top_nav.h"
#include "internal/infra/utils/smtp_password_cipher.h"
#include "pkg/rpc/status.h"

namespace orvane::apiserver::handler {
namespace {

// Raster formats browsers show in <img>, the icon types and SVG.
constexpr std::array<std::string_view, 9> kImageTypes = {
    "image/png",  "image/jpeg", "image/gif",     "image/webp",   "image/avif",
    "image/bmp",  "image/x-icon", "image/vnd.microsoft.icon", "image/svg+xml"};
constexpr std::array<std::string_view, 2> kVideoTypes = {"video/mp4", "video/webm"};

// Goes through unsigned char because std::tolower is undefined for negative values other than EOF,
// which bytes above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

template <size_t N>
bool Listed(const std::array<std::string_view, N>& list, std::string_view type) {
  // The match is exact, so list entries must be lower case, as the caller lowers the type.
  return std::find(list.begin(), list.end(), type) != list.end();
}

}  // namespace

std::optional<std::string> DataURLProblem(std::string_view text, ImageUse use) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kBase64 = ";base64,";
  if (text.size() < kScheme.size() || Lower(text.substr(0, kScheme.size())) != kScheme) return "not a data URL";
  const std::string_view rest = text.substr(kScheme.size());
  // For "data:image/png;base64,AA==" the marker is found at 9 in the rest, so the payload starts
  // at 9 + 8 = 17.
  const size_t marker = rest.find(kBase64);
  if (marker == std::string_view::npos) return "not base64 data";
  // The type alone: parameters (charset=...) have no place in an image.
  const std::string type = Lower(rest.substr(0, marker));
  const bool video = use == ImageUse::kImageOrVideo && Listed(kVideoTypes, type);
  if (!Listed(kImageTypes, type) && !video) return "type not accepted";
  const std::string_view payload = rest.substr(marker + kBase64.size());
  if (payload.empty()) return "no data";
  // The decoded bytes are dropped; just the success of decoding counts.
  if (!utils::Base64StdDecode(payload)) return "broken base64";
  return std::nullopt;
}

Result<void> CheckImageField(std::string_view message, std::string_view field, std::string_view text, ImageUse use) {
  // Passing oversized texts here also spares decoding them.
  if (text.empty() || text.size() > domain::kMaxImageTextBytes) return Ok();
  if (!DataURLProblem(text, use)) return Ok();
  std::string what = "value must be an image as a base64 data URL (data:image/png;base64,...) of type png, jpeg, "
                     "gif, webp, avif, bmp, x-icon or svg+xml";
  if (use == ImageUse::kImageOrVideo) what += ", or a video of type mp4 or webm";
  return Fail(rpc::StatusError(rpc::Code::kInvalidArgument,
                               "invalid " + std::string(message) + "." + std::string(field) + ": " + what));
}

}  // namespace orvane::apiserver::handler
