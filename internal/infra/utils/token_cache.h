// The verified-token cache: tokens whose signature and time claims passed,
// so that a token presented again costs a SHA-256 of its text and a hash
// look-up instead of a signature check and a JSON parse.
//
// Only successful verifications are kept (a refusal is never remembered: it
// could not be told from a token that becomes valid later, and it would let
// anyone fill the cache). An entry is dropped once its token's "exp" has
// passed, and in any case `max_age` after it was kept, so that tokens signed
// with a key the identity server has withdrawn stop being honoured within
// that bound. What a token's holder may do beyond its signature (the
// account's state, a personal access token's record, the client it was
// issued to) is not kept here: the verifier checks that on every use.
//
// At most `max_entries` tokens are kept. The entries are spread over
// shards by digest; a full shard first drops its expired entries (at most
// once a second), then its least recently used ones. 0 entries: nothing is
// kept. Safe for any number of callers at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/infra/openapi/access_token.h"
#include "internal/infra/utils/verified_token.h"

namespace orvane::utils {

// What the cache keeps of one verified token.
struct CachedToken {
  VerifiedToken identity;
  // An open-API token's claims, for the check of its record on each use.
  std::optional<openapi::AccessToken> access;
  // When the entry goes (Unix seconds): the token's "exp", or earlier.
  int64_t drop_after = 0;
};

using TokenDigest = std::array<unsigned char, 32>;
// SHA-256 of the token text.
TokenDigest DigestOfToken(std::string_view token);

class VerifiedTokenCache {
 public:
  static constexpr size_t kDefaultMaxEntries = 100000;
  static constexpr int64_t kDefaultMaxAgeSeconds = 300;

  explicit VerifiedTokenCache(size_t max_entries = kDefaultMaxEntries, int64_t max_age_seconds = kDefaultMaxAgeSeconds);
  ~VerifiedTokenCache();
  VerifiedTokenCache(const VerifiedTokenCache&) = delete;
  VerifiedTokenCache& operator=(const VerifiedTokenCache&) = delete;

  // The entry of `digest` while now <= its drop_after; an expired one is
  // dropped.
  std::shared_ptr<const CachedToken> Find(const TokenDigest& digest, int64_t now);
  // Keeps `token` under `digest` (replacing an entry there), until the
  // earlier of `expires_at` (none: no "exp") and now + max_age.
  void Insert(const TokenDigest& digest, CachedToken token, std::optional<int64_t> expires_at, int64_t now);

  size_t size() const;
  size_t max_entries() const { return max_entries_; }

 private:
  struct Shard;
  Shard& ShardOf(const TokenDigest& digest) const;

  size_t max_entries_;
  int64_t max_age_seconds_;
  std::vector<std::unique_ptr<Shard>> shards_;
};

// The cache size of the API server: ORVANE_TOKEN_CACHE_ENTRIES when a whole
// number (0 turns the cache off), else kDefaultMaxEntries.
size_t TokenCacheEntriesSetting();

}  // namespace orvane::utils
