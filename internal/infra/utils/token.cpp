#include "internal/infra/utils/token.h"

#include <optional>

#include "internal/infra/utils/account_state_check.h"
#include "internal/infra/utils/claims.h"
#include "internal/infra/utils/token_verifier.h"
#include "pkg/base/bearer.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/metadata.h"
#include "pkg/base/whitespace_fields.h"
#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwt.h"
#include "pkg/rpc/status.h"

namespace orvane::utils {
namespace {

const char* const kNoMetadata = "metadata does not exist";
const char* const kNoAuthorization = "metadata does not have authorization";
const char* const kBadFormat = "bearer token not found or bad format";

// The token of a "Bearer <token>" value, or nothing: the one reader the
// gateway uses too.
std::optional<std::string_view> BearerField(std::string_view value) { return BearerTokenOf(value); }

// The first "authorization" value; a key without values counts as missing.
Result<std::string> Authorization(const Context& ctx) {
  const IncomingMetadata* md = ctx.Value<IncomingMetadata>();
  if (md == nullptr) return Fail(kNoMetadata);
  const auto& values = md->md.Get("authorization");
  if (values.empty()) return Fail(kNoAuthorization);
  return values.front();
}

// The verified claims of the request's token; an unverified token is absent.
Result<Claims> ParsePayloadCtx(const Context& ctx) {
  auto auth = Authorization(ctx);
  if (!auth) return Fail(auth.error());
  auto claims = FormatPayload(*auth, ctx);
  if (!claims && claims.error().Is(TokenNotVerified())) return Fail(kNoAuthorization);
  return claims;
}

std::optional<std::string> StringClaim(const Claims& claims, const char* name) {
  auto it = claims.find(name);
  if (it == claims.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::string> RequiredClaim(const Result<Claims>& claims, const char* name, const char* missing) {
  if (!claims) return Fail(claims.error());
  auto v = StringClaim(*claims, name);
  if (!v) return Fail(missing);
  return *v;
}

}  // namespace

const Error& TokenNotVerified() {
  static const Error e("jwt token cannot be verified");
  return e;
}

Result<Claims> FormatPayload(std::string_view authorization, const Context& ctx) {
  auto token = BearerField(authorization);
  if (!token) return Fail(kBadFormat);
  size_t first = token->find('.');
  size_t second = first == std::string_view::npos ? first : token->find('.', first + 1);
  if (second == std::string_view::npos || token->find('.', second + 1) != std::string_view::npos) {
    return Fail("jwt token cannot be format");
  }
  auto payload = jwt::Base64UrlDecode(token->substr(first + 1, second - first - 1));
  if (!payload) return Fail(payload.error());
  Claims claims;
  try {
    claims = Claims::parse(*payload);
  } catch (const Claims::exception& e) {
    return Fail(e.what());
  }
  if (!claims.is_object()) {
    return Fail(gofmt::Sprintf("json: cannot unmarshal %s into a claims map", std::string(claims.type_name())));
  }

  auto verifier = CurrentTokenVerifier();
  if (!verifier) return Fail(Error(TokenNotVerified().text(), Error("no token verifier is installed")));
  auto verified = verifier->Verify(ctx, *token);
  if (!verified) return Fail(Error(TokenNotVerified().text(), verified.error()));
  // The verifier may give claims of its own (an open-API token's groups are
  // the user's current ones): those are the claims the caller gets.
  if (*verified != *payload) {
    claims = Claims::parse(*verified, nullptr, false);
    if (!claims.is_object()) return Fail(Error(TokenNotVerified().text(), Error("verified claims are unreadable")));
  }
  // A genuine token of an account that is gone or disabled is refused as an
  // unverified one.
  if (auto check = CurrentAccountStateCheck()) {
    auto sub = claims.find("sub");
    if (sub == claims.end() || !sub->is_string() || sub->get<std::string>().empty()) {
      return Fail(Error(TokenNotVerified().text(), Error("token names no account")));
    }
    if (auto active = check->CheckActive(ctx, sub->get<std::string>()); !active) {
      return Fail(Error(TokenNotVerified().text(), active.error()));
    }
  }
  return claims;
}

Result<std::string> GetBearerToken(const Context& ctx) {
  const IncomingMetadata* md = ctx.Value<IncomingMetadata>();
  if (md == nullptr) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, kNoMetadata));
  const auto& values = md->md.Get("authorization");
  if (values.empty()) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, kNoAuthorization));
  auto token = BearerField(values.front());
  if (!token) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, kBadFormat));
  return std::string(*token);
}

Result<std::string> GetUidByJwtToken(const Context& ctx) {
  return RequiredClaim(ParsePayloadCtx(ctx), "sub", "jwt token does not exist sub");
}

namespace {

// The string elements of the list claim "groups", in order.
std::vector<std::string> GroupsClaim(const Claims& claims) {
  std::vector<std::string> out;
  if (auto it = claims.find("groups"); it != claims.end() && it->is_array()) {
    for (const auto& g : *it) {
      if (g.is_string()) out.push_back(g.get<std::string>());
    }
  }
  return out;
}

}  // namespace

Result<CallerIdentity> GetCallerIdentityByJwt(const Context& ctx) {
  auto claims = ParsePayloadCtx(ctx);
  auto name = RequiredClaim(claims, "preferred_username", "jwt token does not exist username");
  if (!name) return Fail(name.error());
  auto id = RequiredClaim(claims, "sub", "jwt token does not exist sub");
  if (!id) return Fail(id.error());
  return CallerIdentity{std::move(*id), std::move(*name), GroupsClaim(*claims)};
}

Result<UserNameAndGroups> GetUserNameAndGroupByJwt(const Context& ctx) {
  auto claims = ParsePayloadCtx(ctx);
  auto name = RequiredClaim(claims, "preferred_username", "jwt token does not exist username");
  if (!name) return Fail(name.error());
  UserNameAndGroups out{*name, {}};
  if (auto it = claims->find("groups"); it != claims->end() && it->is_array()) {
    for (const auto& g : *it) {
      if (g.is_string()) out.groups.push_back(g.get<std::string>());
    }
  }
  return out;
}

Result<std::string> GetSessionStateByJwtToken(const Context& ctx) {
  return RequiredClaim(ParsePayloadCtx(ctx), "session_state", "jwt token does not exist session_state");
}

Result<std::string> GetJwtIdFromOpenApiJwtToken(const Context& ctx) {
  return RequiredClaim(ParsePayloadCtx(ctx), "id", "jwt token does not exist sub");
}

bool PresentsOpenApiToken(const Context& ctx) {
  auto auth = Authorization(ctx);
  if (!auth) return false;
  auto token = BearerField(*auth);
  if (!token) return false;
  auto parsed = jwt::Parse(*token);
  return parsed && parsed->issuer == openapi::kIssuer;
}

Result<UserNameAndId> GetUserNameAndIdByJwt(std::string_view jwt_token, const Context& ctx) {
  auto claims = FormatPayload("Bearer " + std::string(jwt_token), ctx);
  auto name = RequiredClaim(claims, "preferred_username", "jwt token does not exist username");
  if (!name) return Fail(name.error());
  auto id = RequiredClaim(claims, "sub", "jwt token does not exist sub");
  if (!id) return Fail(Error::WithPayload(id.error().text(), UserNameAndId{*name, {}}));
  return UserNameAndId{*name, *id};
}

Result<UserIdAndSessionState> GetUserIdAndSessionStateByJwt(std::string_view jwt_token, const Context& ctx) {
  auto claims = FormatPayload("Bearer " + std::string(jwt_token), ctx);
  auto id = RequiredClaim(claims, "sub", "jwt token does not exist sub");
  if (!id) return Fail(id.error());
  auto state = RequiredClaim(claims, "session_state", "jwt token does not exist session_state");
  if (!state) return Fail(Error::WithPayload(state.error().text(), UserIdAndSessionState{*id, {}}));
  return UserIdAndSessionState{*id, *state};
}

Result<std::string> GetAuthorizedPartyByJwt(std::string_view jwt_token, const Context& ctx) {
  return RequiredClaim(FormatPayload("Bearer " + std::string(jwt_token), ctx), "azp", "jwt token does not exist azp");
}

Context SetTokenToCtx(const Context& ctx, std::string_view id_token) {
  IncomingMetadata md;
  if (const IncomingMetadata* old = ctx.Value<IncomingMetadata>()) md = *old;
  md.md.Set("authorization", "Bearer " + std::string(id_token));
  return ctx.WithValue(std::move(md));
}

}  // namespace orvane::utils
