// The bound and the expiry of the verified-token cache.
#include "internal/infra/utils/token_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::utils {
namespace token_cache_test {

// The cache reads no clock: Find and Insert take the time as an argument, so a test moves it by
// passing kCacheNow plus some seconds.
constexpr int64_t kCacheNow = 1700000000;

// Sets only the subject, by which entries are told apart; drop_after stays 0 because Insert
// overwrites it.
CachedToken Named(const std::string& sub) {
  CachedToken t;
  t.identity.subject = sub;
  return t;
}

TokenDigest Key(const std::string& token) { return DigestOfToken(token); }

std::string Hex(const TokenDigest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : d) out.append({kHex[b >> 4], kHex[b & 15]});
  return out;
}

// The cache is keyed by a token's SHA-256 digest: the standard's answers,
// for texts shorter and longer than a block, and each call alike on one
// thread (no state is carried from one token to the next).
TEST(VerifiedTokenCache, KeysAreTheSha256DigestsOfTheTokens) {
  const std::string kilobyte(1024, 'a');
  const struct {
    std::string text;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kilobyte, "2edc986847e209b4016e141a6dc8716d3207350f416969382d431539bf292e4a"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(Hex(DigestOfToken(c.text)), c.digest) << c.text.size() << " bytes";
    }
  }
}

TEST(VerifiedTokenCache, StaysWithinItsBoundUnderAHundredThousandTokens) {
  // 1000 is below 4096, so one shard holds it all; 50001 / 4096 gives 12 shards, nine with room
  // for 4167 tokens and three for 4166, since 50001 = 12 * 4166 + 9.
  for (size_t bound : {size_t{1000}, size_t{50001}}) {
    SCOPED_TRACE(bound);
    VerifiedTokenCache cache(bound);
    for (int i = 0; i < 100000; ++i) {
      const std::string token = "token-" + std::to_string(i);
      // The time stands still, so nothing expires and a full shard makes room only by dropping its
      // least recently used entry.
      cache.Insert(Key(token), Named(token), kCacheNow + 600, kCacheNow);
      if (i % 10000 == 0) ASSERT_LE(cache.size(), bound);
    }
    EXPECT_LE(cache.size(), bound);
    // With 12 shards about 8333 tokens fall to each, twice its room, so an uneven spread of
    // digests still fills them.
    EXPECT_GE(cache.size(), bound * 9 / 10) << "the bound is what the cache holds, not far less";
    // The newest tokens are the ones kept.
    auto newest = cache.Find(Key("token-99999"), kCacheNow);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->identity.subject, "token-99999");
    EXPECT_EQ(cache.Find(Key("token-0"), kCacheNow), nullptr);
  }
  // Zero entries make no shards, so Find and Insert have to return before ShardOf, which takes a
  // remainder by the number of shards.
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

  // The sweep at kCacheNow + 2 removes b, whose last second was kCacheNow + 1. That is room
  // enough, so a stays although it is the least recently used.
  cache.Insert(Key("d"), Named("d"), kCacheNow + 100, kCacheNow + 2);
  EXPECT_EQ(cache.Find(Key("b"), kCacheNow + 2), nullptr) << "the expired entry went first";
  // These look-ups also move a and then d to the front, which leaves c last for the next
  // insertion.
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
  // The drop times become kCacheNow + 60 for short and kCacheNow + 300 for both no-exp and long,
  // whose exp a day away is cut to the maximum age.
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
  // No sweep ran here: each look-up past a drop time erased its own entry, and the expired token
  // was not stored at all.
  EXPECT_EQ(cache.size(), 0u) << "expired entries found are dropped";
}

}  // namespace token_cache_test
}  // namespace orvane::utils
