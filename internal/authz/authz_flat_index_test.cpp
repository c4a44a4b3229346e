/*
 * Checks that a record index built from keys, offsets and items gives back exactly what went in.
 * One template does the main work: it numbers the keys in a key index, lays their items end to end
 * with an offset per key, builds the record index and reads each key back by text and by number,
 * then looks up absent keys and a mixed batch. The tests run it over two item types, several
 * bucket sizes and two table fillings, and add long probe runs and an index without keys.
 */
#include "internal/authz/authz_flat_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::repository::authz {
namespace {

// Sixteen bytes against the four of uint32_t, so the same entries outgrow a bucket at other
// counts: 48 bytes have room for at most three of these but twelve uint32_t.
struct wideItem {
  int64_t a;
  uint32_t b, c;
  friend bool operator==(const wideItem&, const wideItem&) = default;
};

// Keys and item counts on both sides of what a bucket holds in place (a
// 64-byte bucket has 48 bytes for the key and its items), keys that share
// their length or their start with another, an empty key, and a key longer
// than a 16-bit length.
struct entry {
  std::string key;
  size_t count;
};

// The keys must be distinct, because the caller expects entry k to get number k. The 'x' keys sit
// on the edge for one uint32_t: 44 + 4 bytes is exactly 48, 45 + 4 is one too many.
std::vector<entry> boundaryEntries() {
  std::vector<entry> out = {{"", 0},
                            {"a", 1},
                            {"b", 0},
                            {"user-12345-user", 2},
                            {"user-12346-user", 8},
                            {"user-12347-user", 9},
                            {std::string(47, 'k'), 0},
                            {std::string(48, 'k'), 0},
                            {std::string(49, 'k'), 0},
                            {std::string(44, 'x'), 1},
                            {std::string(45, 'x'), 1},
                            {std::string(70000, 'l'), 3},
                            {std::string(70000, 'l') + "m", 1},
                            {"group-7-group", 200}};
  // Enough others that keys meet in buckets and probing wraps.
  for (int i = 0; i < 300; ++i) out.push_back({"member-" + std::to_string(i), static_cast<size_t>(i % 13)});
  return out;
}

template <class T>
T itemOf(size_t key, size_t i);
template <>
uint32_t itemOf<uint32_t>(size_t key, size_t i) {
  // Distinct across the whole test: no key has more than 200 items, so those of key 2 start at
  // 2000 and end well before key 3's at 3000.
  return static_cast<uint32_t>(key * 1000 + i);
}
template <>
wideItem itemOf<wideItem>(size_t key, size_t i) {
  // The shift by 33 puts the key number into the upper half of the 64-bit field, so for keys above
  // 0 a value cut to 32 bits would compare unequal.
  return wideItem{static_cast<int64_t>(key) << 33, static_cast<uint32_t>(i), static_cast<uint32_t>(key)};
}

template <class T, size_t BucketBytes>
void expectEveryKeyFoundWithItsItems(tableRoom room = {}) {
  using Index = recordIndex<T, BucketBytes>;
  const auto entries = boundaryEntries();
  keyIndex keys;
  // One offset more than there are keys: the first counts 0, 1, 0, 2 give 0, 0, 1, 1, 3, and key k
  // owns the items from begin[k] up to begin[k + 1].
  std::vector<uint32_t> begin{0};
  std::vector<T> items;
  for (size_t k = 0; k < entries.size(); ++k) {
    ASSERT_EQ(keys.insert(hashedKey{entries[k].key, hashText(entries[k].key)}), k);
    for (size_t i = 0; i < entries[k].count; ++i) items.push_back(itemOf<T>(k, i));
    begin.push_back(static_cast<uint32_t>(items.size()));
  }
  Index index;
  index.build(keys, begin, items, room);
  ASSERT_EQ(index.size(), entries.size());

  for (size_t k = 0; k < entries.size(); ++k) {
    SCOPED_TRACE("key of " + std::to_string(entries[k].key.size()) + " bytes, " +
                 std::to_string(entries[k].count) + " items, number " + std::to_string(k));
    const hashedKey h{entries[k].key, hashText(entries[k].key)};
    // Both prefetches run ahead of the look-up, here and for the absent keys, to show that they
    // leave its answer unchanged.
    index.prefetch(h);
    index.prefetchRecord(h);
    const auto found = index.find(h);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(found.idx, k);
    const std::vector<T> want(items.begin() + begin[k], items.begin() + begin[k + 1]);
    EXPECT_EQ(std::vector<T>(found.span().begin(), found.span().end()), want);
    const auto byNumber = index.at(static_cast<uint32_t>(k));
    EXPECT_EQ(std::vector<T>(byNumber.span().begin(), byNumber.span().end()), want);
    EXPECT_EQ(index.key(static_cast<uint32_t>(k)), entries[k].key);
  }

  // Absent keys: one byte more or less, another last byte, and the long key
  // cut to its clamped length.
  const std::vector<std::string> absent = {"c",
                                           "user-12345-use",
                                           "user-12345-userx",
                                           "user-12348-user",
                                           std::string(46, 'k'),
                                           std::string(70001, 'l'),
                                           std::string(65535, 'l'),
                                           "member-300"};
  for (const auto& a : absent) {
    SCOPED_TRACE("absent key of " + std::to_string(a.size()) + " bytes");
    const hashedKey h{a, hashText(a)};
    index.prefetch(h);
    index.prefetchRecord(h);
    EXPECT_FALSE(index.find(h).ok());
  }
  // Twenty present keys and one absent one in a single batch: the results must come back in the
  // order of the keys.
  std::vector<hashedKey> many;
  for (size_t k = 0; k < 20; ++k) many.push_back(hashedKey{entries[k].key, hashText(entries[k].key)});
  many.push_back(hashedKey{absent[0], hashText(absent[0])});
  std::vector<typename Index::found> out(many.size());
  index.findMany(many, out.data());
  for (size_t k = 0; k < 20; ++k) EXPECT_EQ(out[k].idx, k);
  EXPECT_FALSE(out.back().ok());
}

TEST(AuthzRecordIndex, EveryKeyIsFoundWithItsItemsInPlaceOrInTheArena) {
  expectEveryKeyFoundWithItsItems<uint32_t, 64>();
  expectEveryKeyFoundWithItsItems<uint32_t, 128>();
  expectEveryKeyFoundWithItsItems<wideItem, 64>();
  expectEveryKeyFoundWithItsItems<wideItem, 192>();
  // The emptier tables of member keys.
  expectEveryKeyFoundWithItsItems<uint32_t, 64>(kMemberTableRoom);
  expectEveryKeyFoundWithItsItems<wideItem, 128>(kMemberTableRoom);
}

// So many keys that long runs of full buckets form: every key is found past
// the others of its run, and a key that is not there is not.
TEST(AuthzRecordIndex, KeysDeepInLongRunsOfFullBucketsAreFound) {
  constexpr uint32_t kKeys = 200000;
  keyIndex keys;
  std::vector<uint32_t> begin{0}, items;
  for (uint32_t k = 0; k < kKeys; ++k) {
    const std::string key = "user-" + std::to_string(k) + "-user";
    keys.insert(hashedKey{key, hashText(key)});
    items.push_back(k);
    begin.push_back(k + 1);
  }
  for (const tableRoom room : {tableRoom{}, kMemberTableRoom}) {
    recordIndex<uint32_t> index;
    index.build(keys, begin, items, room);
    uint32_t wrong = 0;
    for (uint32_t k = 0; k < kKeys; ++k) {
      const std::string key = "user-" + std::to_string(k) + "-user";
      const auto found = index.find(hashedKey{key, hashText(key)});
      // The order of the tests matters: items[0] is read only after the key was found with one
      // item. Failures are counted, so a broken table gives one report instead of thousands.
      wrong += !found.ok() || found.count != 1 || found.items[0] != k;
      // The numbers 200000 to 399999 were never inserted, but their keys have the same shape as
      // the present ones.
      const std::string absent = "user-" + std::to_string(k + kKeys) + "-user";
      wrong += index.find(hashedKey{absent, hashText(absent)}).ok();
    }
    EXPECT_EQ(wrong, 0u) << room.buckets << " buckets per " << room.perKeys << " keys";
  }
}

TEST(AuthzRecordIndex, AnEmptyIndexFindsNothing) {
  recordIndex<uint32_t> index;
  const hashedKey h{"x", hashText("x")};
  index.prefetch(h);
  index.prefetchRecord(h);
  EXPECT_FALSE(index.find(h).ok());
  keyIndex none;
  // Without keys the offsets still hold their closing 0.
  index.build(none, std::vector<uint32_t>{0}, std::vector<uint32_t>{});
  EXPECT_FALSE(index.find(h).ok());
  EXPECT_EQ(index.size(), 0u);
}

}  // namespace
}  // namespace orvane::repository::authz
