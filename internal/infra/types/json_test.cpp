/*
 * Checks the JSON forms of Time and Permission in both directions, and that TimeFromJSON and the
 * exception from get refuse a bad value with the same text.
 */
#include "internal/infra/types/json.h"

#include <gtest/gtest.h>

namespace orvane::types {
namespace json_test {
namespace {

TEST(TypesJson, TimeAndPermissionsInDocuments) {
  nlohmann::json doc = {{"created_at", Time::NewTimeMS(1589965560800)},
                        {"zero", Time()},
                        {"permissions", Permissions{"orvane.user.get", "orvane.user.*"}}};
  // The keys come out sorted, as nlohmann::json keeps objects in a sorted map, so "permissions"
  // stands before "zero".
  EXPECT_EQ(doc.dump(), R"({"created_at":1589965560800,"permissions":["orvane.user.get","orvane.user.*"],"zero":0})");

  auto back = nlohmann::json::parse(doc.dump());
  EXPECT_EQ(back.at("created_at").get<Time>().UnixMS(), 1589965560800);
  EXPECT_EQ(back.at("permissions").get<Permissions>(), (Permissions{"orvane.user.get", "orvane.user.*"}));
}

TEST(TypesJson, TimeRefusesWhatIsNotAnInteger) {
  struct Case {
    const char* json;
    std::string_view error;
  };
  // The string keeps its quotes in the error because it is dumped as JSON before parsing.
  // 18446744073709551615 is 2^64 - 1: it fits uint64_t but exceeds the int64_t maximum, so it
  // fails on range, not syntax.
  const Case cases[] = {
      {R"("1589965560800")", R"(strconv.ParseInt: parsing "\"1589965560800\"": invalid syntax)"},
      {"1.5", R"(strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {"null", R"(strconv.ParseInt: parsing "null": invalid syntax)"},
      {"18446744073709551615", R"(strconv.ParseInt: parsing "18446744073709551615": value out of range)"},
  };
  for (const auto& c : cases) {
    auto j = nlohmann::json::parse(c.json);
    auto t = TimeFromJSON(j);
    ASSERT_FALSE(t.has_value()) << c.json;
    EXPECT_EQ(t.error().text(), c.error);
    try {
      (void)j.get<Time>();
      ADD_FAILURE() << c.json << " was read";
    } catch (const JsonValueError& e) {
      EXPECT_EQ(std::string_view(e.what()), c.error);
    }
  }
  // A negative number takes the signed branch of TimeFromJSON.
  EXPECT_EQ(TimeFromJSON(nlohmann::json(-5))->UnixMS(), -5);
}

}  // namespace
}  // namespace json_test
}  // namespace orvane::types
