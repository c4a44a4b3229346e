#include "internal/infra/utils/token_cache.h"

// The low-level digest functions are deprecated in favour of EVP, which
// costs an allocation per token here (see DigestOfToken).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>

namespace orvane::utils {
namespace token_cache_detail {

// Shards spread the lock; 16 keep contention low on the API server's
// request threads. A small cache has fewer (one below 4096 entries), so that
// its bound is not split into shards too small to hold a user's tokens.
constexpr size_t kMaxShards = 16;
constexpr size_t kMinShardEntries = 4096;

struct DigestHash {
  size_t operator()(const TokenDigest& d) const noexcept {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);  // a SHA-256 is uniform: any 8 bytes do
    return h;
  }
};

}  // namespace token_cache_detail

struct VerifiedTokenCache::Shard {
  struct Node {
    TokenDigest digest;
    std::shared_ptr<const CachedToken> token;
  };
  size_t bound = 0;
  mutable std::mutex mu;
  std::list<Node> recent;  // most recently used first
  std::unordered_map<TokenDigest, std::list<Node>::iterator, token_cache_detail::DigestHash> index;
  int64_t last_sweep = 0;

  void Erase(std::list<Node>::iterator it) {
    index.erase(it->digest);
    recent.erase(it);
  }

  // Room for one more: the expired entries go first, then the least
  // recently used.
  void MakeRoom(int64_t now) {
    if (recent.size() < bound) return;
    if (last_sweep != now) {
      last_sweep = now;
      for (auto it = recent.begin(); it != recent.end();) {
        auto next = std::next(it);
        if (now > it->token->drop_after) Erase(it);
        it = next;
      }
    }
    while (!recent.empty() && recent.size() >= bound) Erase(std::prev(recent.end()));
  }
};

TokenDigest DigestOfToken(std::string_view token) {
  // The digest functions themselves, on a context on the stack: the EVP
  // interface frees and allocates its provider context on every
  // initialisation and dispatches each step through the provider, which
  // costs more than hashing a token of a kilobyte. The digest is the same.
  TokenDigest d{};
  SHA256_CTX context;
  if (SHA256_Init(&context) != 1 || SHA256_Update(&context, token.data(), token.size()) != 1 ||
      SHA256_Final(d.data(), &context) != 1) {
    // Without a working digest no token is found or kept: the all-zero
    // digest of a failure is neither looked up nor stored.
    return TokenDigest{};
  }
  static_assert(sizeof(TokenDigest) == SHA256_DIGEST_LENGTH);
  return d;
}

VerifiedTokenCache::VerifiedTokenCache(size_t max_entries, int64_t max_age_seconds)
    : max_entries_(max_entries), max_age_seconds_(max_age_seconds) {
  const size_t shards =
      max_entries == 0 ? 0
                       : std::clamp<size_t>(max_entries / token_cache_detail::kMinShardEntries, 1,
                                            token_cache_detail::kMaxShards);
  for (size_t i = 0; i < shards; ++i) {
    auto shard = std::make_unique<Shard>();
    // The bounds add up to max_entries exactly.
    shard->bound = max_entries / shards + (i < max_entries % shards ? 1 : 0);
    shards_.push_back(std::move(shard));
  }
}

VerifiedTokenCache::~VerifiedTokenCache() = default;

VerifiedTokenCache::Shard& VerifiedTokenCache::ShardOf(const TokenDigest& digest) const {
  // Another byte than the hash table's, so that a shard's table stays uniform.
  return *shards_[digest[31] % shards_.size()];
}

namespace {

bool IsFailedTokenDigest(const TokenDigest& digest) {
  return std::all_of(digest.begin(), digest.end(), [](unsigned char b) { return b == 0; });
}

}  // namespace

std::shared_ptr<const CachedToken> VerifiedTokenCache::Find(const TokenDigest& digest, int64_t now) {
  if (shards_.empty() || IsFailedTokenDigest(digest)) return nullptr;
  Shard& shard = ShardOf(digest);
  std::lock_guard lock(shard.mu);
  auto it = shard.index.find(digest);
  if (it == shard.index.end()) return nullptr;
  if (now > it->second->token->drop_after) {
    shard.Erase(it->second);
    return nullptr;
  }
  shard.recent.splice(shard.recent.begin(), shard.recent, it->second);
  return it->second->token;
}

void VerifiedTokenCache::Insert(const TokenDigest& digest, CachedToken token, std::optional<int64_t> expires_at,
                                int64_t now) {
  if (shards_.empty() || IsFailedTokenDigest(digest)) return;
  token.drop_after = now + max_age_seconds_;
  if (expires_at) token.drop_after = std::min(token.drop_after, *expires_at);
  if (now > token.drop_after) return;
  auto kept = std::make_shared<const CachedToken>(std::move(token));
  Shard& shard = ShardOf(digest);
  std::lock_guard lock(shard.mu);
  if (auto it = shard.index.find(digest); it != shard.index.end()) {
    it->second->token = std::move(kept);
    shard.recent.splice(shard.recent.begin(), shard.recent, it->second);
    return;
  }
  shard.MakeRoom(now);
  shard.recent.push_front({digest, std::move(kept)});
  shard.index.emplace(digest, shard.recent.begin());
}

size_t VerifiedTokenCache::size() const {
  size_t n = 0;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    n += shard->recent.size();
  }
  return n;
}

size_t TokenCacheEntriesSetting() {
  const char* text = std::getenv("ORVANE_TOKEN_CACHE_ENTRIES");
  if (text == nullptr || *text == '\0') return VerifiedTokenCache::kDefaultMaxEntries;
  char* end = nullptr;
  const long long n = std::strtoll(text, &end, 10);
  if (*end != '\0' || n < 0) return VerifiedTokenCache::kDefaultMaxEntries;
  return static_cast<size_t>(n);
}

}  // namespace orvane::utils
