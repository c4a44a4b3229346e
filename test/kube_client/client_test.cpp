// The client against the running API server stand-in.
#include <gtest/gtest.h>

#include <thread>

#include "pkg/kube/patch.h"
#include "pkg/kube/rate_limiter.h"
#include "pkg/kube/retry.h"
#include "pkg/kube/status_error.h"
#include "test/kube_client/fixture.h"

namespace orvane::testing::client_test {
namespace {

using namespace std::chrono_literals;
namespace meta = kube::meta;

class ClientTest : public StandInTest {
 protected:
  // Five is enough for the three changes that the watch test resumes over, and few enough for its
  // nine later updates to overrun.
  std::vector<std::string> Flags() const override { return {"--history", "5"}; }
};

TEST_F(ClientTest, TwoUpdatesFromOneVersionGiveOneConflict) {
  auto w = Widgets();
  auto created = w.Create(ctx_, Widget("w1", 1));
  ASSERT_TRUE(created) << created.error().text();
  // Both copies carry the resourceVersion of the creation, so whichever is written second is
  // stale.
  kube::Object a = *created, b = *created;
  a["spec"]["size"] = 2;
  b["spec"]["size"] = 3;
  auto first = w.Update(ctx_, a);
  ASSERT_TRUE(first) << first.error().text();
  auto second = w.Update(ctx_, b);
  ASSERT_FALSE(second);
  EXPECT_TRUE(kube::IsConflict(second.error())) << second.error().text();
  EXPECT_EQ(kube::AsStatus(second.error())->code, 409);
  // The refused write left no trace: the size is the 2 from the first update, not the 3 from the
  // second.
  EXPECT_EQ((*w.Get(ctx_, "w1"))["spec"]["size"], 2);

  // Retrying with a fresh read wins.
  int attempts = 0;
  // Attempt 1 sends b, outdated since the first update, and gets a conflict; attempt 2 sends the
  // object just read and succeeds, hence the count of 2. The closure hands back the update's own
  // error so that the helper can tell a conflict from other failures.
  auto r = kube::RetryOnConflict(kube::kDefaultRetry, [&]() -> Result<void> {
    ++attempts;
    auto cur = w.Get(ctx_, "w1");
    if (!cur) return Fail(cur.error());
    kube::Object next = attempts == 1 ? b : *cur;  // the first attempt writes a stale copy
    next["spec"]["size"] = 4;
    auto u = w.Update(ctx_, next);
    if (!u) return Fail(u.error());
    return Ok();
  });
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_EQ(attempts, 2);
}

TEST_F(ClientTest, StatusSubresourceAndGenerationRules) {
  auto w = Widgets();
  kube::Object obj = Widget("w1", 1);
  obj["status"] = {{"phase", "Ready"}};
  auto created = w.Create(ctx_, obj);
  ASSERT_TRUE(created);
  // Accepts a missing status as well as one without the phase; only the value sent by the client
  // must not come back.
  EXPECT_FALSE(created->contains("status") && (*created)["status"].contains("phase"));  // ignored on create
  EXPECT_EQ(meta::Generation(*created), 1);

  // Main-resource update: spec taken, status ignored, generation bumped.
  kube::Object upd = *created;
  // Spec and status change in the same request, so one answer shows which half the main resource
  // takes. The copy keeps the version just returned, which avoids a conflict.
  upd["spec"]["size"] = 2;
  upd["status"] = {{"phase", "Ignored"}};
  auto updated = w.Update(ctx_, upd);
  ASSERT_TRUE(updated);
  EXPECT_EQ(meta::Generation(*updated), 2);
  EXPECT_FALSE(updated->contains("status") && (*updated)["status"].contains("phase"));

  // Status update: status taken, spec ignored, generation unchanged.
  kube::Object st = *updated;
  st["spec"]["size"] = 99;
  st["status"] = {{"phase", "Ready"}};
  auto status = w.UpdateStatus(ctx_, st);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["status"]["phase"], "Ready");
  EXPECT_EQ((*status)["spec"]["size"], 2);
  EXPECT_EQ(meta::Generation(*status), 2);

  // A kind without the sub-resource refuses status writes.
  auto g = Gadgets().Create(ctx_, kube::Object{{"metadata", {{"name", "g1"}}}});
  ASSERT_TRUE(g);
  // Gadget is declared with status off both in kTestKinds and in kGadgets.
  EXPECT_FALSE(Gadgets().UpdateStatus(ctx_, *g));
}

TEST_F(ClientTest, NoOpUpdateKeepsVersionAndSendsNoEvent) {
  auto w = Widgets();
  auto created = w.Create(ctx_, Widget("w1", 1));
  ASSERT_TRUE(created);
  kube::ListOptions lo;
  // Watching from the creation's own version leaves the creation out, so the first event can only
  // come from a later write.
  lo.resource_version = meta::ResourceVersion(*created);
  auto watch = w.Watch(ctx_, lo);
  ASSERT_TRUE(watch) << watch.error().text();
  auto same = w.Update(ctx_, *created);
  ASSERT_TRUE(same);
  EXPECT_EQ(meta::ResourceVersion(*same), meta::ResourceVersion(*created));
  // Silence can only be shown by waiting, here 300 ms. The check after the real change backs it
  // up: a late event from the no-op update would arrive first and carry size 1 instead of 5.
  EXPECT_FALSE((*watch)->NextFor(300ms));
  kube::Object changed = *created;
  changed["spec"]["size"] = 5;
  ASSERT_TRUE(w.Update(ctx_, changed));
  auto e = (*watch)->NextFor(5s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, kube::EventType::kModified);
  EXPECT_EQ(e->object["spec"]["size"], 5);
  (*watch)->Stop();
}

TEST_F(ClientTest, JSONPatchAndMergePatch) {
  auto w = Widgets();
  ASSERT_TRUE(w.Create(ctx_, Widget("w1", 1)));
  auto patched = w.Patch(ctx_, "w1", std::string(kube::kJSONPatchType),
                         kube::JSONPatch().Replace("/spec/size", 7).Add("/spec/color", "red").Dump());
  ASSERT_TRUE(patched) << patched.error().text();
  EXPECT_EQ((*patched)["spec"]["size"], 7);
  // Two operations in one patch count as one spec change, so the generation goes from 1 to 2.
  EXPECT_EQ(meta::Generation(*patched), 2);

  // replace of a missing path fails and changes nothing
  auto bad = w.Patch(ctx_, "w1", std::string(kube::kJSONPatchType),
                     kube::JSONPatch().Replace("/spec/missing", 1).Dump());
  ASSERT_FALSE(bad);
  EXPECT_NE(kube::AsStatus(bad.error()), nullptr);
  // An unchanged version shows that the failed patch stored nothing.
  EXPECT_EQ(meta::ResourceVersion(*w.Get(ctx_, "w1")), meta::ResourceVersion(*patched));

  // In a merge patch null removes a key, so color goes, shape is added and keys not named stay.
  auto merged = w.Patch(ctx_, "w1", std::string(kube::kMergePatchType), R"({"spec":{"color":null,"shape":"round"}})");
  ASSERT_TRUE(merged);
  EXPECT_FALSE((*merged)["spec"].contains("color"));
  EXPECT_EQ((*merged)["spec"]["shape"], "round");

  // The last argument names the sub-resource; the empty braces before it are default options.
  auto status = w.Patch(ctx_, "w1", std::string(kube::kMergePatchType), R"({"status":{"phase":"Done"}})", {},
                        {"status"});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ((*status)["status"]["phase"], "Done");
  EXPECT_TRUE(kube::IsNotFound(w.Patch(ctx_, "nope", std::string(kube::kMergePatchType), "{}").error()));
}

TEST_F(ClientTest, ListsSelectorsAndDeletes) {
  auto team = Widgets("team");
  auto other = Widgets("other");
  kube::Object labelled = Widget("a", 1);
  meta::SetLabels(labelled, {{"app", "x"}});
  ASSERT_TRUE(team.Create(ctx_, labelled));
  ASSERT_TRUE(team.Create(ctx_, Widget("b", 1)));
  ASSERT_TRUE(other.Create(ctx_, Widget("c", 1, "other")));
  // The name b is already taken in team; names need to be unique only within a namespace and kind.
  EXPECT_TRUE(kube::IsAlreadyExists(team.Create(ctx_, Widget("b", 1)).error()));

  // An empty namespace lists across all of them: a and b in team plus c in other make 3.
  auto all = Widgets("").List(ctx_);
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["items"].size(), 3u);
  kube::ListOptions sel;
  sel.label_selector = "app=x";
  EXPECT_EQ((*team.List(ctx_, sel))["items"].size(), 1u);

  ASSERT_TRUE(team.Delete(ctx_, "a"));
  EXPECT_TRUE(kube::IsNotFound(team.Get(ctx_, "a").error()));
  EXPECT_TRUE(kube::IsNotFound(team.Delete(ctx_, "a").error()));
  ASSERT_TRUE(team.DeleteCollection(ctx_));
  // Only c is left, which shows that deleting the collection stayed within team.
  EXPECT_EQ((*Widgets("").List(ctx_))["items"].size(), 1u);
}

TEST_F(ClientTest, WatchResumesAndOldVersionsAreGone) {
  auto w = Widgets();
  auto created = w.Create(ctx_, Widget("w1", 0));
  ASSERT_TRUE(created);
  std::string start = meta::ResourceVersion(*created);
  kube::Object cur = *created;
  for (int i = 1; i <= 3; ++i) {
    cur["spec"]["size"] = i;
    auto u = w.Update(ctx_, cur);
    ASSERT_TRUE(u);
    // Each update must start from the version the last one returned, or the next would be refused
    // as a conflict.
    cur = *u;
  }
  // Resume from the creation: exactly the three changes after it.
  kube::ListOptions lo;
  lo.resource_version = start;
  auto watch = w.Watch(ctx_, lo);
  ASSERT_TRUE(watch);
  for (int i = 1; i <= 3; ++i) {
    auto e = (*watch)->NextFor(5s);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, kube::EventType::kModified);
    EXPECT_EQ(e->object["spec"]["size"], i);
  }
  (*watch)->Stop();

  // Push the creation out of the server's history (--history 5).
  for (int i = 4; i <= 12; ++i) {
    cur["spec"]["size"] = i;
    cur = *w.Update(ctx_, cur);
  }
  // lo still names the creation's version, now behind the nine updates for sizes 4 to 12. The
  // server may refuse the watch outright or open it and send an error event, so both forms of the
  // 410 pass.
  auto old = w.Watch(ctx_, lo);
  if (old) {
    auto e = (*old)->NextFor(5s);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->type, kube::EventType::kError);
    EXPECT_EQ(kube::StatusFromJSON(e->object, 0).code, 410);
  } else {
    EXPECT_TRUE(kube::IsGone(old.error())) << old.error().text();
  }
}

TEST_F(ClientTest, BadInputGetsStatusErrors) {
  auto w = Widgets();
  // Unknown kind.
  kube::ResourceClient unknown(rest_, {{"example.test", "v1", "sprockets"}, "Sprocket", true, false}, "team");
  auto u = unknown.List(ctx_);
  ASSERT_FALSE(u);
  EXPECT_TRUE(kube::IsNotFound(u.error())) << u.error().text();
  // Malformed JSON body.
  auto raw = rest_->Post().Namespace("team").Resource("widgets").Body(std::string("{not json")).Do(ctx_);
  ASSERT_FALSE(raw);
  EXPECT_TRUE(kube::IsBadRequest(raw.error())) << raw.error().text();
  // Invalid name.
  auto bad = w.Create(ctx_, Widget("Bad_Name", 1));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(kube::IsInvalid(bad.error())) << bad.error().text();
  // Body namespace differing from the path.
  EXPECT_FALSE(w.Create(ctx_, Widget("x", 1, "elsewhere")));
}

class RateLimitTest : public StandInTest {};

// 1000 lists through one 500/s bucket of 200: the bucket's fake clock must
// move on by at least the 1.6 s that 800 refills take, and only by that.
TEST_F(RateLimitTest, BurstOfThousandListsWaitsForTheBucket) {
  auto clock = std::make_shared<kube::FakeClock>();
  // The copy still has the fixture's qps of -1, which turns limiting off; the explicit limiter
  // must count all the same, or the clock would not move.
  kube::RestConfig cfg = cfg_;
  cfg.rate_limiter = kube::NewTokenBucketRateLimiter(500, 200, clock);
  auto widgets_rest = kube::RESTClientFor(cfg, kWidgets.gvr.GV());
  auto core_rest = kube::RESTClientFor(cfg, {"", "v1"});  // a second group shares the bucket
  ASSERT_TRUE(widgets_rest && core_rest);
  kube::ResourceClient widgets(*widgets_rest, kWidgets, "team");
  kube::ResourceClient namespaces(*core_rest, {{"", "v1", "namespaces"}, "Namespace", false, true});
  for (int i = 0; i < 1000; ++i) {
    // Alternating the clients tests the sharing: with a bucket each, 500 lists would need only 300
    // refills, about 0.6 s, and the lower bound below would fail.
    auto r = (i % 2 ? widgets.List(ctx_) : namespaces.List(ctx_));
    ASSERT_TRUE(r) << r.error().text();
  }
  // The first 200 lists use up the burst and the other 800 need 2 ms each, 1.6 s in all; the 10 us
  // allow for rounding.
  EXPECT_GE(clock->Elapsed(), 1600ms - 10us);
  EXPECT_LT(clock->Elapsed(), 1610ms);
  // Each list past the burst sleeps once for its own token.
  EXPECT_EQ(clock->sleeps(), 800);

  // Watches are not limited: one opens at once although the bucket is empty.
  cfg.rate_limiter = kube::NewTokenBucketRateLimiter(0.001, 1);
  // Takes the only token; at 0.001 per second the next is 1000 s away, far beyond the deadlines
  // below.
  ASSERT_TRUE(cfg.rate_limiter->TryAccept());
  auto slow_rest = kube::RESTClientFor(cfg, kWidgets.gvr.GV());
  kube::ResourceClient slow(*slow_rest, kWidgets, "team");
  auto watch = slow.Watch(Context::Background().WithTimeout(2s));
  ASSERT_TRUE(watch) << watch.error().text();
  (*watch)->Stop();
  // The counterpart to the watch: a list does wait for a token, so its 100 ms deadline makes it
  // fail.
  EXPECT_FALSE(slow.List(Context::Background().WithTimeout(100ms)));
}

}  // namespace
}  // namespace orvane::testing::client_test
