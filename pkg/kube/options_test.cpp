/*
 * Checks the exact query pairs, JSON body and duration text that option values turn into. Query
 * results are compared as ordered vectors, so a change in parameter order fails as much as a wrong
 * value. Several cases turn on the line between unset and zero: an unset optional is left out,
 * while one that holds 0 or false is sent.
 */
#include "pkg/kube/options.h"

#include <gtest/gtest.h>

namespace orvane::kube::options_test {
namespace {

TEST(FormatDurationTest, HourMinuteSecondText) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {seconds(0), "0s"},          {seconds(30), "30s"},      {seconds(90), "1m30s"},
      {seconds(3600), "1h0m0s"},   {seconds(3661), "1h1m1s"}, {milliseconds(1500), "1.5s"},
      {milliseconds(250), "250ms"}, {nanoseconds(12), "12ns"}, {seconds(-90), "-1m30s"},
  };
  // The expected text doubles as the failure message, since the cases share one line of code.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(OptionsTest, ListOptionsOnTheWire) {
  ListOptions o;
  EXPECT_TRUE(ToQuery(o).empty());
  o.label_selector = "app=web";
  o.watch = true;
  o.allow_watch_bookmarks = true;
  o.resource_version = "42";
  o.timeout_seconds = 0;  // present: sent, 0 included
  o.limit = 5;
  o.continue_token = "abc";
  QueryParams want{{"labelSelector", "app=web"}, {"watch", "true"},   {"allowWatchBookmarks", "true"},
                   {"resourceVersion", "42"},    {"timeoutSeconds", "0"}, {"limit", "5"},
                   {"continue", "abc"}};
  EXPECT_EQ(ToQuery(o), want);
}

TEST(OptionsTest, CreateAndPatchOptions) {
  CreateOptions c;
  // A list travels as a repeated name: two entries give two dryRun pairs, in list order.
  c.dry_run = {"All", "Other"};
  c.field_manager = "me";
  QueryParams want{{"dryRun", "All"}, {"dryRun", "Other"}, {"fieldManager", "me"}};
  EXPECT_EQ(ToQuery(c), want);
  PatchOptions p;
  EXPECT_TRUE(ToQuery(p).empty());
  p.force = false;
  EXPECT_EQ(ToQuery(p), (QueryParams{{"force", "false"}}));
  EXPECT_EQ(ToQuery(GetOptions{"7"}), (QueryParams{{"resourceVersion", "7"}}));
}

TEST(OptionsTest, DeleteOptionsBodyAlwaysAnObject) {
  DeleteOptions empty;
  EXPECT_EQ(ToBody(empty), (nlohmann::json{{"kind", "DeleteOptions"}, {"apiVersion", "v1"}}));
  DeleteOptions d;
  d.grace_period_seconds = 0;
  // With uid alone set, the resource version must be absent from the nested object, not null.
  d.preconditions = Preconditions{std::string("u1"), std::nullopt};
  d.propagation_policy = "Foreground";
  auto j = ToBody(d);
  EXPECT_EQ(j["gracePeriodSeconds"], 0);
  EXPECT_EQ(j["preconditions"], (nlohmann::json{{"uid", "u1"}}));
  EXPECT_EQ(j["propagationPolicy"], "Foreground");
  EXPECT_FALSE(j.contains("orphanDependents"));
}

}  // namespace
}  // namespace orvane::kube::options_test
