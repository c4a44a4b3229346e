// A request checks its bearer token once. Under a context with a token scope
// (WithTokenScope, which the gRPC interceptor chain and the REST
// authorization step open for each request), the first reader of token.h
// checks the token and every later reader of the same token takes that
// answer: the verified identity or the refusal. Without a scope each reader
// checks the token, through the verifier's cache of verified tokens
// (token_verifier.h), so a token presented again is not verified again.
#pragma once

#include <memory>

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

}  // namespace orvane::utils
