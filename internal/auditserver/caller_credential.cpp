/*
 * Hashes the token once at construction, then hashes what each request presents and compares the
 * two digests. Check only fetches the header from the request's context and leaves the decision to
 * Accepts.
 */
#include "internal/auditserver/caller_credential.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "pkg/base/metadata.h"
#include "pkg/rpc/status.h"

namespace orvane::auditserver {
namespace {

std::array<unsigned char, 32> Digest(std::string_view text) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

constexpr std::string_view kBearer = "Bearer ";

}  // namespace

CallerCredential::CallerCredential(std::string_view token) : empty_(token.empty()), digest_(Digest(token)) {}

bool CallerCredential::Accepts(std::string_view authorization) const {
  // The prefix match is case-sensitive, so "bearer x" is refused. Without the empty_ test, a bare
  // "Bearer " would match a credential built from an empty token.
  if (empty_ || !authorization.starts_with(kBearer)) return false;
  auto presented = Digest(authorization.substr(kBearer.size()));
  return CRYPTO_memcmp(presented.data(), digest_.data(), digest_.size()) == 0;
}

Result<void> CallerCredential::Check(const Context& ctx) const {
  const IncomingMetadata* md = ctx.Value<IncomingMetadata>();
  if (md != nullptr && Accepts(md->md.First("authorization"))) return Ok();
  return Fail(rpc::StatusError(rpc::Code::kUnauthenticated, "missing or invalid audit intake credential"));
}

}  // namespace orvane::auditserver
