// The caller's preferred language, from the forwarded Accept-Language header
// (metadata "grpcgateway-accept-language"): "zh-CN" or "en-US".
#pragma once

#include <string>

#include "pkg/base/context.h"

namespace orvane::utils {

// "" without metadata or without the key. Otherwise the value is matched
// against Chinese, Simplified and Traditional Chinese and American English;
// with no match, a supported language of the same script, else Chinese. A
// Chinese match gives "zh-CN", any other "en-US". A value that does not
// parse is logged and gives "zh-CN". Never fails.
std::string GetAcceptLanguage(const Context& ctx);

// GetAcceptLanguage, or "zh-CN" when that is empty.
std::string GetDefaultLanguage(const Context& ctx);

}  // namespace orvane::utils
