#include "pkg/base/metadata.h"

#include <gtest/gtest.h>

namespace orvane::metadata_test {
namespace {

// Keys are one entry whatever their case, whether they arrive lowered or not,
// and only ASCII letters are folded.
TEST(Metadata, KeysAreOneEntryWhateverTheirCase) {
  Metadata md;
  md.Append("X-Trace", "1");
  md.Append("x-trace", "2");
  md.Append("X-TRACE", "3");
  EXPECT_EQ(md.map().size(), 1u);
  for (const char* key : {"x-trace", "X-Trace", "x-TRACE"}) {
    EXPECT_TRUE(md.Has(key)) << key;
    EXPECT_EQ(md.Get(key), (std::vector<std::string>{"1", "2", "3"})) << key;
    EXPECT_EQ(md.First(key), "1") << key;
  }
  EXPECT_EQ(md.map().begin()->first, "x-trace");

  md.Set("x-TRACE", "only");
  EXPECT_EQ(md.Get("x-trace"), std::vector<std::string>{"only"});
  md.Erase("X-Trace");
  EXPECT_FALSE(md.Has("x-trace"));
  EXPECT_TRUE(md.empty());

  // Bytes beyond ASCII stay as they are; a neighbouring key is not taken for it.
  md.Set("K\xc3\x84y", "a");
  md.Set("key", "b");
  md.Set("ke", "c");
  EXPECT_EQ(md.First("k\xc3\x84Y"), "a");
  EXPECT_FALSE(md.Has("k\xc3\xa4y"));
  EXPECT_EQ(md.First("KEY"), "b");
  EXPECT_EQ(md.First("kE"), "c");
  EXPECT_EQ(md.Get("k").size(), 0u);
  EXPECT_EQ(md.map().size(), 3u);
}

}  // namespace
}  // namespace orvane::metadata_test
