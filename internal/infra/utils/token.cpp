#include "internal/infra/utils/token.h"
#include "internal/infra/utils/token_scope.h"

#include <mutex>
#include <optional>
#include <typeinfo>

#include "internal/infra/utils/account_state_check.h"
#include "internal/infra/utils/claims.h"
#include "internal/infra/utils/token_verifier.h"
#include "pkg/base/bearer.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/base64url.h"
#include "pkg/jwt/jwt.h"
#include "pkg/rpc/status.h"

namespace orvane::utils {
namespace token_detail {

const char* const kNoMetadata = "metadata does not exist";
const char* const kNoAuthorization = "metadata does not have authorization";
const char* const kBadFormat = "bearer token not found or bad format";

// The answer of a request's token check, kept for the rest of the request:
// one token (the request's own, or one a handler set with SetTokenToCtx),
// checked for the console or for any client of the realm.
struct RequestTokenMemo {
  std::mutex mu;
  std::string token;
  bool any_client = false;
  std::optional<Result<std::shared_ptr<const VerifiedToken>>> answer;
  // The last value made from a verified identity (DerivedFromIdentity), with
  // what it was made of and for.
  struct derived {
    const std::type_info* kind = nullptr;
    const void* with = nullptr;
    std::shared_ptr<const VerifiedToken> of;
    std::shared_ptr<const void> value;
  };
  std::optional<derived> derivedValue;
};
struct RequestTokenScope {
  std::shared_ptr<RequestTokenMemo> memo;
};

// The first "authorization" value; a key without values counts as missing.
Result<std::string_view> Authorization(const Context& ctx) {
  const IncomingMetadata* md = ctx.Value<IncomingMetadata>();
  if (md == nullptr) return Fail(kNoMetadata);
  const auto& values = md->md.Get("authorization");
  if (values.empty()) return Fail(kNoAuthorization);
  return std::string_view(values.front());
}

// Why a token that failed the check cannot even be read: it is not three
// dot-separated parts, or its payload is no JSON object. Nothing when it
// reads. Only a refused token gets here, so a good token is parsed once, by
// the verifier.
std::optional<Error> UnreadableToken(std::string_view token) {
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Error("jwt token cannot be format");
  }
  auto payload = jwt::Base64UrlDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return payload.error();
  try {
    Claims claims = Claims::parse(*payload);
    if (!claims.is_object()) {
      return Error(gofmt::Sprintf("json: cannot unmarshal %s into a claims map", std::string(claims.type_name())));
    }
  } catch (const Claims::exception& e) {
    return Error(e.what());
  }
  return std::nullopt;
}

// The verifier's check, then the account's: a genuine token of an account
// that is gone or disabled is refused as an unverified one. The account
// check runs on every request (it is a hash look-up in the account states).
Result<std::shared_ptr<const VerifiedToken>> CheckNow(const Context& ctx, std::string_view token) {
  auto verifier = CurrentTokenVerifier();
  if (!verifier) {
    if (auto unreadable = UnreadableToken(token)) return Fail(std::move(*unreadable));
    return Fail(Error(TokenNotVerified().text(), Error("no token verifier is installed")));
  }
  auto identity = verifier->Check(ctx, token);
  if (!identity) {
    if (auto unreadable = UnreadableToken(token)) return Fail(std::move(*unreadable));
    // A genuine access token whose record is gone or unreadable because its
    // account was disabled or deleted: refused as that account's ID token is.
    if (const auto* genuine = identity.error().As<GenuineAccessTokenRefused>()) {
      if (auto check = CurrentAccountStateCheck(); check && !genuine->subject.empty()) {
        if (auto active = check->CheckActive(ctx, genuine->subject);
            !active && active.error().As<AccountInactive>() != nullptr) {
          return Fail(Error(TokenNotVerified().text(), RefuseBearer(kAccountDisabled, std::move(active.error()))));
        }
      }
    }
    return Fail(Error(TokenNotVerified().text(), identity.error()));
  }
  if (auto check = CurrentAccountStateCheck()) {
    const auto& sub = (*identity)->subject;
    if (!sub || sub->empty()) return Fail(Error(TokenNotVerified().text(), Error("token names no account")));
    if (auto active = check->CheckActive(ctx, *sub); !active) {
      if (active.error().As<AccountInactive>() != nullptr) {
        return Fail(Error(TokenNotVerified().text(), RefuseBearer(kAccountDisabled, std::move(active.error()))));
      }
      return Fail(Error(TokenNotVerified().text(), active.error()));
    }
  }
  return identity;
}

// The check of `token` under ctx: the request scope's answer when it has
// one for this token, else checked now (and kept in the scope).
Result<std::shared_ptr<const VerifiedToken>> CheckedToken(const Context& ctx, std::string_view token) {
  const bool any_client = ctx.Value<AnyRealmClient>() != nullptr;
  const RequestTokenScope* scope = ctx.Value<RequestTokenScope>();
  if (scope != nullptr) {
    std::lock_guard lock(scope->memo->mu);
    const RequestTokenMemo& memo = *scope->memo;
    if (memo.answer && memo.any_client == any_client && memo.token == token) return *memo.answer;
  }
  // Not under the lock: the check may wait on the identity server or the
  // database, and a request's other readers may go on meanwhile.
  auto answer = CheckNow(ctx, token);
  if (scope != nullptr) {
    std::lock_guard lock(scope->memo->mu);
    RequestTokenMemo& memo = *scope->memo;
    if (!memo.answer) {
      memo.token = std::string(token);
      memo.any_client = any_client;
      memo.answer = answer;
    }
  }
  return answer;
}

// The verified identity of a raw token (no "Bearer " in front), with the
// errors of FormatPayload.
Result<std::shared_ptr<const VerifiedToken>> IdentityOfToken(std::string_view jwt_token, const Context& ctx) {
  const std::string authorization = "Bearer " + std::string(jwt_token);
  auto token = BearerTokenOf(authorization);
  if (!token) return Fail(kBadFormat);
  return CheckedToken(ctx, *token);
}

// The request's bearer token, verified; an unverified token is absent.
Result<std::shared_ptr<const VerifiedToken>> IdentityOfRequest(const Context& ctx) {
  auto auth = Authorization(ctx);
  if (!auth) return Fail(auth.error());
  auto token = BearerTokenOf(*auth);
  if (!token) return Fail(kBadFormat);
  auto identity = CheckedToken(ctx, *token);
  if (!identity && identity.error().Is(TokenNotVerified())) return Fail(kNoAuthorization);
  return identity;
}

Result<std::string> Required(const Result<std::shared_ptr<const VerifiedToken>>& identity,
                             std::optional<std::string> VerifiedToken::*claim, const char* missing) {
  if (!identity) return Fail(identity.error());
  const auto& value = (**identity).*claim;
  if (!value) return Fail(missing);
  return *value;
}

}  // namespace token_detail

using token_detail::kBadFormat;
using token_detail::kNoAuthorization;
using token_detail::kNoMetadata;

const Error& TokenNotVerified() {
  static const Error e("jwt token cannot be verified");
  return e;
}

Result<IdentityDerived> DerivedFromIdentity(const Context& ctx, const std::type_info& kind, const void* with,
                                            const std::function<Result<IdentityDerived>()>& make) {
  const token_detail::RequestTokenScope* scope = ctx.Value<token_detail::RequestTokenScope>();
  if (scope == nullptr) return make();
  auto identity = token_detail::IdentityOfRequest(ctx);
  if (!identity) return make();
  {
    std::lock_guard lock(scope->memo->mu);
    const auto& kept = scope->memo->derivedValue;
    if (kept && *kept->kind == kind && kept->with == with && kept->of == *identity) return kept->value;
  }
  // Not under the lock: making it may wait (the group directory may read
  // the identity server).
  auto made = make();
  if (!made) return made;
  std::lock_guard lock(scope->memo->mu);
  scope->memo->derivedValue = token_detail::RequestTokenMemo::derived{&kind, with, *identity, *made};
  return made;
}

Context WithTokenScope(const Context& ctx) {
  if (ctx.Value<token_detail::RequestTokenScope>() != nullptr) return ctx;
  return ctx.WithValue(token_detail::RequestTokenScope{std::make_shared<token_detail::RequestTokenMemo>()});
}

Result<std::shared_ptr<const VerifiedToken>> VerifiedIdentityOf(const Context& ctx) {
  return token_detail::IdentityOfRequest(ctx);
}

std::optional<std::string> BearerRefusalOf(const Context& ctx, std::string_view authorization) {
  auto token = BearerTokenOf(authorization);
  if (!token) return std::nullopt;
  auto identity = token_detail::CheckedToken(ctx, *token);
  if (identity) return std::nullopt;
  if (const BearerRefused* refused = BearerRefusalIn(identity.error())) return refused->why;
  return std::nullopt;
}

std::optional<std::string> BearerRefusalOf(const Context& ctx) {
  auto auth = token_detail::Authorization(ctx);
  if (!auth) return std::nullopt;
  return BearerRefusalOf(ctx, *auth);
}

std::optional<std::string> CheckedBearerRefusal(const Context& ctx) {
  const token_detail::RequestTokenScope* scope = ctx.Value<token_detail::RequestTokenScope>();
  if (scope == nullptr) return std::nullopt;
  auto auth = token_detail::Authorization(ctx);
  if (!auth) return std::nullopt;
  auto token = BearerTokenOf(*auth);
  if (!token) return std::nullopt;
  std::lock_guard lock(scope->memo->mu);
  const token_detail::RequestTokenMemo& memo = *scope->memo;
  if (!memo.answer || *memo.answer || memo.token != *token) return std::nullopt;
  if (const BearerRefused* refused = BearerRefusalIn(memo.answer->error())) return refused->why;
  return std::nullopt;
}

Result<Claims> FormatPayload(std::string_view authorization, const Context& ctx) {
  auto token = BearerTokenOf(authorization);
  if (!token) return Fail(kBadFormat);
  auto identity = token_detail::CheckedToken(ctx, *token);
  if (!identity) return Fail(identity.error());
  // Every claim, decoded from the verified token; an open-API token's groups
  // are the user's current ones, as the check gave them.
  const size_t first = token->find('.');
  const size_t second = token->find('.', first + 1);
  auto payload = jwt::Base64UrlDecode(token->substr(first + 1, second - first - 1));
  if (!payload) return Fail(payload.error());
  Claims claims = Claims::parse(*payload, nullptr, false);
  if (!claims.is_object()) return Fail(Error(TokenNotVerified().text(), Error("verified claims are unreadable")));
  if ((*identity)->kind == VerifiedToken::Kind::kOpenApi) claims["groups"] = (*identity)->groups;
  return claims;
}

Result<std::string> GetBearerToken(const Context& ctx) {
  const IncomingMetadata* md = ctx.Value<IncomingMetadata>();
  if (md == nullptr) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, kNoMetadata));
  const auto& values = md->md.Get("authorization");
  if (values.empty()) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, kNoAuthorization));
  auto token = BearerTokenOf(values.front());
  if (!token) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, kBadFormat));
  return std::string(*token);
}

Result<std::string> GetUidByJwtToken(const Context& ctx) {
  return token_detail::Required(token_detail::IdentityOfRequest(ctx), &VerifiedToken::subject,
                                "jwt token does not exist sub");
}

Result<CallerIdentity> GetCallerIdentityByJwt(const Context& ctx) {
  auto identity = token_detail::IdentityOfRequest(ctx);
  auto name = token_detail::Required(identity, &VerifiedToken::username, "jwt token does not exist username");
  if (!name) return Fail(name.error());
  auto id = token_detail::Required(identity, &VerifiedToken::subject, "jwt token does not exist sub");
  if (!id) return Fail(id.error());
  return CallerIdentity{std::move(*id), std::move(*name), (*identity)->groups};
}

Result<UserNameAndGroups> GetUserNameAndGroupByJwt(const Context& ctx) {
  auto identity = token_detail::IdentityOfRequest(ctx);
  auto name = token_detail::Required(identity, &VerifiedToken::username, "jwt token does not exist username");
  if (!name) return Fail(name.error());
  return UserNameAndGroups{std::move(*name), (*identity)->groups};
}

Result<std::string> GetSessionStateByJwtToken(const Context& ctx) {
  return token_detail::Required(token_detail::IdentityOfRequest(ctx), &VerifiedToken::session_state,
                                "jwt token does not exist session_state");
}

Result<std::string> GetJwtIdFromOpenApiJwtToken(const Context& ctx) {
  return token_detail::Required(token_detail::IdentityOfRequest(ctx), &VerifiedToken::id,
                                "jwt token does not exist sub");
}

bool PresentsOpenApiToken(const Context& ctx) {
  auto auth = token_detail::Authorization(ctx);
  if (!auth) return false;
  auto token = BearerTokenOf(*auth);
  if (!token) return false;
  // The request's check answers for a token that verifies; one that does
  // not is read as it was sent.
  if (auto identity = token_detail::CheckedToken(ctx, *token)) {
    return (*identity)->kind == VerifiedToken::Kind::kOpenApi;
  }
  auto parsed = jwt::Parse(*token);
  return parsed && parsed->issuer == openapi::kIssuer;
}

Result<UserNameAndId> GetUserNameAndIdByJwt(std::string_view jwt_token, const Context& ctx) {
  auto identity = token_detail::IdentityOfToken(jwt_token, ctx);
  auto name = token_detail::Required(identity, &VerifiedToken::username, "jwt token does not exist username");
  if (!name) return Fail(name.error());
  auto id = token_detail::Required(identity, &VerifiedToken::subject, "jwt token does not exist sub");
  if (!id) return Fail(Error::WithPayload(id.error().text(), UserNameAndId{*name, {}}));
  return UserNameAndId{*name, *id};
}

Result<UserIdAndSessionState> GetUserIdAndSessionStateByJwt(std::string_view jwt_token, const Context& ctx) {
  auto identity = token_detail::IdentityOfToken(jwt_token, ctx);
  auto id = token_detail::Required(identity, &VerifiedToken::subject, "jwt token does not exist sub");
  if (!id) return Fail(id.error());
  auto state =
      token_detail::Required(identity, &VerifiedToken::session_state, "jwt token does not exist session_state");
  if (!state) return Fail(Error::WithPayload(state.error().text(), UserIdAndSessionState{*id, {}}));
  return UserIdAndSessionState{*id, *state};
}

Result<std::string> GetAuthorizedPartyByJwt(std::string_view jwt_token, const Context& ctx) {
  return token_detail::Required(token_detail::IdentityOfToken(jwt_token, ctx), &VerifiedToken::azp,
                                "jwt token does not exist azp");
}

Context SetTokenToCtx(const Context& ctx, std::string_view id_token) {
  IncomingMetadata md;
  if (const IncomingMetadata* old = ctx.Value<IncomingMetadata>()) md = *old;
  md.md.Set("authorization", "Bearer " + std::string(id_token));
  return ctx.WithValue(std::move(md));
}

}  // namespace orvane::utils
