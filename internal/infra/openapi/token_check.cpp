#include "internal/infra/openapi/token_check.h"

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/gofmt.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/base64url.h"

namespace orvane::openapi {
namespace {

bool IsHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The token of a value that is exactly "Bearer" and one more field.
std::optional<std::string_view> BearerTokenOf(std::string_view value) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < value.size() && fields.size() <= 2) {
    while (i < value.size() && IsHeaderSpace(value[i])) ++i;
    const size_t start = i;
    while (i < value.size() && !IsHeaderSpace(value[i])) ++i;
    if (i > start) fields.push_back(value.substr(start, i - start));
  }
  if (fields.size() != 2 || fields[0] != "Bearer") return std::nullopt;
  return fields[1];
}

}  // namespace

Result<std::string> AccessTokenIdOfRequest(const Context& ctx, const SigningKey& key, int64_t now) {
  const IncomingMetadata* md = ctx.Value<IncomingMetadata>();
  if (md == nullptr) return Fail("metadata does not exist");
  const auto& values = md->md.Get("authorization");
  if (values.empty()) return Fail("metadata does not have authorization");
  auto token = BearerTokenOf(values.front());
  if (!token) return Fail("bearer token not found or bad format");

  const size_t first = token->find('.');
  const size_t second = first == std::string_view::npos ? first : token->find('.', first + 1);
  if (second == std::string_view::npos || token->find('.', second + 1) != std::string_view::npos) {
    return Fail("jwt token cannot be format");
  }
  auto payload = jwt::Base64UrlDecode(token->substr(first + 1, second - first - 1));
  if (!payload) return Fail(payload.error());
  nlohmann::json claims;
  try {
    claims = nlohmann::json::parse(*payload);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  if (!claims.is_object()) {
    return Fail(gofmt::Sprintf("json: cannot unmarshal %s into a claims map", std::string(claims.type_name())));
  }

  auto verified = key.Verify(*token, now);
  if (!verified) return Fail("jwt token cannot be verified: " + verified.error().text());
  auto id = claims.find("id");
  if (id == claims.end() || !id->is_string()) return Fail("jwt token does not exist id");
  return id->get<std::string>();
}

}  // namespace orvane::openapi
