/*
 * Reduces the caller's forwarded language header to "zh-CN" or "en-US" by matching it against a
 * fixed list. An empty result means no header value was there, which GetDefaultLanguage turns into
 * "zh-CN".
 */
#include "internal/infra/utils/accept_language.h"

#include "internal/infra/log/log.h"
#include "pkg/base/metadata.h"
#include "pkg/language/matcher.h"

namespace orvane::utils {
namespace {

const language::Matcher& Supported() {
  // Built once, on the first call. The results are dereferenced unchecked, so each literal must be
  // a valid tag.
  static const language::Matcher matcher(
      {*language::Parse("zh"), *language::Parse("zh-Hans"), *language::Parse("zh-Hant"), *language::Parse("en-US")},
      {.prefer_same_script = true});
  return matcher;
}

}  // namespace

std::string GetAcceptLanguage(const Context& ctx) {
  const IncomingMetadata* md = ctx.Value<IncomingMetadata>();
  if (md == nullptr) return "";
  const auto& values = md->md.Get("grpcgateway-accept-language");
  if (values.empty()) return "";
  std::vector<language::Tag> desired;
  if (auto tags = language::ParseAcceptLanguage(values.front())) {
    desired = std::move(*tags);
  } else {
    // desired stays empty here, so Best falls back to Chinese.
    log::Infof("parse accept language error: %s", tags.error());
  }
  const language::Tag& match = Supported().supported()[Supported().Best(desired).index];
  return match.String().starts_with("zh") ? "zh-CN" : "en-US";
}

std::string GetDefaultLanguage(const Context& ctx) {
  std::string lang = GetAcceptLanguage(ctx);
  return lang.empty() ? "zh-CN" : lang;
}

}  // namespace orvane::utils
