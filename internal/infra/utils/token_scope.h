// A request checks its bearer token once. Under a context with a token scope
// (WithTokenScope, which the gRPC interceptor chain and the REST
// authorization step open for each request), the first reader of token.h
// checks the token and every later reader of the same token takes that
// answer: the verified identity or the refusal. Without a scope each reader
// checks the token, through the verifier's cache of verified tokens
// (token_verifier.h), so a token presented again is not verified again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>

#include "internal/infra/utils/verified_token.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::utils {

// A child of ctx in which the bearer token is checked at most once (for each
// of the console and the OIDC facade, see AcceptAnyRealmClient); ctx itself
// when it has a scope already.
Context WithTokenScope(const Context& ctx);

// The verified identity of the request's bearer token: the token verifier's
// check, then the account's (it exists and is enabled), as the readers of
// token.h see it. Errors as theirs: "metadata does not exist",
// "metadata does not have authorization" (none, or a token that fails the
// checks), "bearer token not found or bad format".
Result<std::shared_ptr<const VerifiedToken>> VerifiedIdentityOf(const Context& ctx);

// Why the bearer token of `authorization` ("Bearer <token>") opens no route
// though it is genuine (BearerRefused: not a bearer kind, outside its times,
// its account disabled or deleted): the text the caller is answered with.
// Nothing when it passes, is not genuine at all, or is not a bearer value.
// Checks the token (once under a token scope).
std::optional<std::string> BearerRefusalOf(const Context& ctx, std::string_view authorization);
// The same for the request's own bearer token (its first "authorization").
std::optional<std::string> BearerRefusalOf(const Context& ctx);

// The same for the request's own bearer token, only when a reader of this
// request's token scope checked it already (nothing is checked here): what
// a call that failed answers instead, once its caller's token was refused.
std::optional<std::string> CheckedBearerRefusal(const Context& ctx);

// A value made from the request's verified identity (the authorizer's caller
// keys: its account id and group ids, packed once), kept with the identity
// for the rest of the request. Under a token scope the first call makes it
// and the request's later calls of the same kind and `with` take it, as long
// as the request's token is the one it was made for; without a scope, or
// when the identity cannot be read, each call makes it (make then gives the
// reader's error). A failed make is not kept.
using IdentityDerived = std::shared_ptr<const void>;
Result<IdentityDerived> DerivedFromIdentity(const Context& ctx, const std::type_info& kind, const void* with,
                                            const std::function<Result<IdentityDerived>()>& make);

template <class T, class Make>
Result<std::shared_ptr<const T>> DerivedFromIdentity(const Context& ctx, const void* with, Make&& make) {
  auto value = DerivedFromIdentity(ctx, typeid(T), with, [&]() -> Result<IdentityDerived> {
    Result<std::shared_ptr<const T>> made = make();
    if (!made) return Fail(std::move(made.error()));
    return IdentityDerived(std::move(*made));
  });
  if (!value) return Fail(std::move(value.error()));
  return std::static_pointer_cast<const T>(std::move(*value));
}

}  // namespace orvane::utils
