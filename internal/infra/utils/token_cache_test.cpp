// The bound and the expiry of the verified-token cache.
#include "internal/infra/utils/token_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::utils {
namespace token_cache_test {

constexpr int64_t kCacheNow = 1700000000;

CachedToken Named(const std::string& sub) {
  CachedToken t;
  t.identity.subject = sub;
  return t;
}

TokenDigest Key(const std::string& token) { return DigestOfToken(token); }

TEST(VerifiedTokenCache, StaysWithinItsBoundUnderAHundredThousandTokens) {
  for (size_t bound : {size_t{1000}, size_t{50001}}) {
    SCOPED_TRACE(bound);
    VerifiedTokenCache cache(bound);
    for (int i = 0; i < 100000; ++i) {
      const std::string token = "token-" + std::to_string(i);
      cache.Insert(Key(token), Named(token), kCacheNow + 600, kCacheNow);
      if (i % 10000 == 0) ASSERT_LE(cache.size(), bound);
    }
    EXPECT_LE(cache.size(), bound);
    EXPECT_GE(cache.size(), bound * 9 / 10) << "the bound is what the cache holds, not far less";
    // The newest tokens are the ones kept.
    auto newest = cache.Find(Key("token-99999"), kCacheNow);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->identity.subject, "token-99999");
    EXPECT_EQ(cache.Find(Key("token-0"), kCacheNow), nullptr);
  }
  VerifiedTokenCache none(0);
  none.Insert(Key("t"), Named("t"), kCacheNow + 600, kCacheNow);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.Find(Key("t"), kCacheNow), nullptr);
}

TEST(VerifiedTokenCache, AFullCacheDropsExpiredEntriesFirstThenTheLeastRecentlyUsed) {
  VerifiedTokenCache cache(3);
  cache.Insert(Key("a"), Named("a"), kCacheNow + 100, kCacheNow);
  cache.Insert(Key("b"), Named("b"), kCacheNow + 1, kCacheNow);
  cache.Insert(Key("c"), Named("c"), kCacheNow + 100, kCacheNow);
  ASSERT_NE(cache.Find(Key("b"), kCacheNow), nullptr);  // b is the most recently used, but expires first

  cache.Insert(Key("d"), Named("d"), kCacheNow + 100, kCacheNow + 2);
  EXPECT_EQ(cache.Find(Key("b"), kCacheNow + 2), nullptr) << "the expired entry went first";
  EXPECT_NE(cache.Find(Key("a"), kCacheNow + 2), nullptr);
  EXPECT_NE(cache.Find(Key("d"), kCacheNow + 2), nullptr);

  // Nothing expired: c, the least recently used, makes room.
  cache.Insert(Key("e"), Named("e"), kCacheNow + 100, kCacheNow + 2);
  EXPECT_EQ(cache.Find(Key("c"), kCacheNow + 2), nullptr);
  EXPECT_NE(cache.Find(Key("a"), kCacheNow + 2), nullptr);
  EXPECT_NE(cache.Find(Key("e"), kCacheNow + 2), nullptr);
  EXPECT_EQ(cache.size(), 3u);
}

TEST(VerifiedTokenCache, AnEntryNeverOutlivesItsTokensExpiryNorTheMaximumAge) {
  VerifiedTokenCache cache(10, 300);
  cache.Insert(Key("short"), Named("short"), kCacheNow + 60, kCacheNow);
  cache.Insert(Key("no-exp"), Named("no-exp"), std::nullopt, kCacheNow);
  cache.Insert(Key("long"), Named("long"), kCacheNow + 86400, kCacheNow);
  cache.Insert(Key("expired"), Named("expired"), kCacheNow - 1, kCacheNow);
  EXPECT_EQ(cache.Find(Key("expired"), kCacheNow), nullptr) << "an expired token is not kept";

  EXPECT_NE(cache.Find(Key("short"), kCacheNow + 60), nullptr) << "exp is the last second honoured";
  EXPECT_EQ(cache.Find(Key("short"), kCacheNow + 61), nullptr);
  EXPECT_NE(cache.Find(Key("no-exp"), kCacheNow + 300), nullptr);
  EXPECT_EQ(cache.Find(Key("no-exp"), kCacheNow + 301), nullptr);
  EXPECT_EQ(cache.Find(Key("long"), kCacheNow + 301), nullptr);
  EXPECT_EQ(cache.size(), 0u) << "expired entries found are dropped";
}

}  // namespace token_cache_test
}  // namespace orvane::utils
