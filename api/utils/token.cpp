/*
 * Turns the request's authorization metadata into the caller's name, id and groups.
 * ExtractInfoFromCtx fetches the value, FormatPayload splits it, runs the optional check and
 * decodes the middle part of the token, and the claims are then read in the order name, id,
 * groups. The check comes before the decoding, so a refused token yields its error and no claims.
 */
#include "api/utils/token.h"

#include <nlohmann/json.hpp>

#include "api/utils/sdk_error.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/metadata.h"
#include "pkg/base/whitespace_fields.h"
#include "pkg/jwt/base64url.h"

namespace orvane::api::utils {
namespace {

// Empty pieces are kept, so "a..b" gives "a", "" and "b", and the number of parts is the number of
// separators plus one. The pieces are views into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The error for a partly read token: the fixed error, with what was read.
Error Partial(const Error& fixed, TokenInfo info) { return Error::WithPayload(fixed.text(), std::move(info), fixed); }

}  // namespace

Result<nlohmann::json> FormatPayload(std::string_view authorization, const Context& ctx, const TokenCheck& check) {
  auto fields = WhitespaceFields(authorization);
  if (fields.size() != 2 || fields[0] != "Bearer") return Fail(BadToken());
  std::string_view token = fields[1];
  auto parts = Split(token, '.');
  if (parts.size() != 3) return Fail(BadToken());
  if (check) {
    if (auto ok = check(ctx, token); !ok) return Fail(ok.error());
  }
  auto payload = jwt::Base64UrlDecode(parts[1]);
  if (!payload) return Fail(payload.error());
  nlohmann::json claims;
  try {
    claims = nlohmann::json::parse(*payload);
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
  // A null payload counts as having no claims, so ExtractInfoFromCtx fails on the missing
  // username, not on the JSON.
  if (claims.is_null()) return nlohmann::json::object();
  if (!claims.is_object()) {
    return Fail(gofmt::Sprintf("json: cannot unmarshal %s into a claims map", std::string(claims.type_name())));
  }
  return claims;
}

Result<TokenInfo> ExtractInfoFromCtx(const Context& ctx, const TokenCheck& check) {
  const IncomingMetadata* md = ctx.Value<IncomingMetadata>();
  if (md == nullptr) return Fail(MetadataNotExits());
  const auto& values = md->md.Get("authorization");
  if (values.empty()) return Fail(ErrorTokenNotFound());
  // Only the first authorization value is read.
  auto claims = FormatPayload(values.front(), ctx, check);
  if (!claims) return Fail(claims.error());

  TokenInfo info;
  auto name = claims->find("preferred_username");
  if (name == claims->end() || !name->is_string()) return Fail(TokenNoUsername());
  info.Username = name->get<std::string>();
  auto sub = claims->find("sub");
  if (sub == claims->end() || !sub->is_string()) return Fail(Partial(TokenNoUserId(), std::move(info)));
  info.UserId = sub->get<std::string>();
  auto groups = claims->find("groups");
  if (groups == claims->end()) return info;
  if (!groups->is_array()) return Fail(Partial(TokenGroupsError(), std::move(info)));
  // Set before the loop, so a list without any strings gives an empty vector and not an unset one.
  info.Groups.emplace();
  for (const auto& g : *groups) {
    if (g.is_string()) info.Groups->push_back(g.get<std::string>());
  }
  return info;
}

}  // namespace orvane::api::utils
