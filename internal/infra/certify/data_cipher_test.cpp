// Sealed certification data opens only under its key and at its place.
#include "internal/infra/certify/data_cipher.h"

#include <gtest/gtest.h>

namespace orvane::certify {
namespace data_cipher_test {
namespace {

constexpr char kHexKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(DataCipherTest, KeyTextForms) {
  EXPECT_TRUE(DataCipher::FromKeyText(kHexKey));
  EXPECT_TRUE(DataCipher::FromKeyText("ABEiM0RVZneImaq7zN3u/wARIjNEVWZ3iJmqu8zd7v8="));
  // The last text has 44 characters with two padding signs, so it stands for 31 bytes, one too
  // few.
  for (const char* bad : {"", "short", "00112233", "ABEiM0RVZneImaq7zN3u/wARIjNEVWZ3iJmqu8zd7g=="}) {
    auto c = DataCipher::FromKeyText(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().text(), "certification data key must be 64 hex digits or the base64 of 32 bytes");
  }
}

TEST(DataCipherTest, SealedValuesOpenOnlyUnderTheirKeyAndPlace) {
  auto key = *DataCipher::FromKeyText(kHexKey);
  // The letter a is a hex digit, so this is a second valid key and the refusal below comes from
  // Open, not from loading.
  auto other = *DataCipher::FromKeyText(std::string(64, 'a'));
  auto sealed = key->Seal("110101199003071234", "id_card:u1");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("v1:"));
  EXPECT_EQ(sealed->find("1234"), std::string::npos);
  EXPECT_NE(*sealed, *key->Seal("110101199003071234", "id_card:u1"));  // a fresh nonce each time
  EXPECT_EQ(*key->Open(*sealed, "id_card:u1"), "110101199003071234");

  std::string altered = *sealed;
  // Index 5 is the third character after the mark and so lies in the nonce. Swapping A and B, or
  // putting A for anything else, always changes it yet keeps the text valid base64, so the refusal
  // has to come from the tag check.
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::shared_ptr<const DataCipher> cipher;
    std::string stored, place;
  } refused[] = {
      {"another key", other, *sealed, "id_card:u1"},
      {"another user's row", key, *sealed, "id_card:u2"},
      {"another column", key, *sealed, "real_name:u1"},
      {"altered", key, altered, "id_card:u1"},
      {"cut short", key, sealed->substr(0, 20), "id_card:u1"},
      {"not base64", key, "v1:***", "id_card:u1"},
  };
  // The rows fail at different steps of Open, yet the error text must be the same, so a caller
  // cannot tell the causes apart by it.
  for (const auto& tc : refused) {
    auto opened = tc.cipher->Open(tc.stored, tc.place);
    ASSERT_FALSE(opened) << tc.name;
    EXPECT_EQ(opened.error().text(), "stored certification data does not open under the configured key");
  }

  // Empty stays empty; values from before sealing read as they are.
  EXPECT_EQ(*key->Seal("", "p"), "");
  EXPECT_EQ(*key->Open("", "p"), "");
  // Without the mark Open returns before it uses the key or the place, so neither matters here.
  EXPECT_EQ(*key->Open("张三", "p"), "张三");
}

}  // namespace
}  // namespace data_cipher_test
}  // namespace orvane::certify
