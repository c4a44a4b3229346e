/*
 * Checks that quantities pass through nlohmann::json in both directions, and that a refused value
 * gives an error result from FromJSON and an exception from get.
 */
#include "pkg/quantity/json.h"

#include <gtest/gtest.h>

namespace orvane::quantity::json_test {
namespace {

TEST(QuantityJson, ReadsStringsAndNumbersAndWritesCanonicalText) {
  auto doc = nlohmann::json::parse(R"({"cpu":"1.5","mem":"0.5Gi","pods":3,"share":0.25,"none":null})");
  EXPECT_EQ(doc.at("cpu").get<Quantity>().String(), "1500m");
  EXPECT_EQ(doc.at("mem").get<Quantity>().String(), "512Mi");
  EXPECT_EQ(doc.at("pods").get<Quantity>().String(), "3");
  EXPECT_EQ(doc.at("share").get<Quantity>().String(), "250m");
  EXPECT_TRUE(doc.at("none").get<Quantity>().IsZero());
  EXPECT_EQ(nlohmann::json(*Quantity::Parse("1536Mi")).dump(), R"("1536Mi")");

  // The string reaches the quantity parser and fails there; the boolean, array and object are
  // refused earlier by their JSON type.
  for (const char* bad : {R"("lots")", "true", "[1]", R"({"a":1})"}) {
    auto j = nlohmann::json::parse(bad);
    EXPECT_FALSE(FromJSON(j).has_value()) << bad;
    EXPECT_THROW((void)j.get<Quantity>(), JsonValueError) << bad;
  }
  EXPECT_EQ(FromJSON(nlohmann::json(true)).error().text(), "a quantity must be a JSON string or number, not boolean");
}

}  // namespace
}  // namespace orvane::quantity::json_test
