// The store's look-ups through its indexes (labels, names, namespaces) give
// the same answers as reading every object: lists, pages and the objects a
// watch starts with, also after labels change and objects go.
#include "standins/kube-apiserver/store.h"

#include <gtest/gtest.h>

#include <set>

#include "standins/kube-apiserver/default_kinds.h"

namespace orvane::standins::kubeapiserver::store_index_test {
namespace {

using nlohmann::json;

// Tests compare the store with model_, a plain map of (namespace, name) to labels. Put and Remove
// change both sides, so they stay in step; a config map written straight to the store would break
// the comparison. The map is ordered by namespace and then name, so comparing the vectors checks
// the order of the store's answers as well as their content.
class StoreIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto kinds = KindRegistry::Parse(DefaultKindsText());
    ASSERT_TRUE(kinds) << kinds.error().text();
    // The registry is moved into its member first, because the store and the Kind pointers below
    // are taken from kinds_ and not from the local result.
    kinds_ = std::move(*kinds);
    store_ = std::make_unique<Store>(kinds_, StoreOptions{});
    cms_ = kinds_.Find("", "v1", "configmaps");
    const Kind* namespaces = kinds_.Find("", "v1", "namespaces");
    ASSERT_NE(cms_, nullptr);
    ASSERT_NE(namespaces, nullptr);
    for (const char* ns : {"a", "b", "c"}) {
      ASSERT_TRUE(store_->Create(*namespaces, "", json{{"metadata", {{"name", ns}}}}, false));
    }
    // 60 objects over three namespaces with labels in a pattern.
    for (int i = 0; i < 60; ++i) {
      // i % 3 picks both the app and the namespace, so at first p is found only in a, q in b and r
      // in c. For example i = 4 gives b/cm-104 with app=q and tier=web, while an odd i has no tier
      // at all.
      json labels = {{"app", std::string(1, char('p' + i % 3))}};
      if (i % 2 == 0) labels["tier"] = i % 4 == 0 ? "web" : "db";
      Put(std::string(1, char('a' + i % 3)), "cm-" + std::to_string(100 + i), labels);
    }
  }

  // Reads first to choose between Update and Create. A failed ASSERT returns from this helper
  // only, leaving model_ without the change while the calling test runs on.
  void Put(const std::string& ns, const std::string& name, const json& labels) {
    json body = {{"metadata", {{"name", name}, {"namespace", ns}, {"labels", labels}}}, {"data", {{"k", "v"}}}};
    auto got = store_->Get(*cms_, ns, name);
    if (got) {
      ASSERT_TRUE(store_->Update(*cms_, ns, name, body, false, false));
    } else {
      ASSERT_TRUE(store_->Create(*cms_, ns, body, false));
    }
    model_[{ns, name}] = labels;
  }
  void Remove(const std::string& ns, const std::string& name) {
    ASSERT_TRUE(store_->Delete(*cms_, ns, name, json(), false));
    model_.erase({ns, name});
  }

  // The names ("ns/name") the model selects, read one by one.
  std::vector<std::string> Expected(const std::string& ns, const std::string& labels, const std::string& fields) {
    // The selectors come from the same parser the store's filters use, so a mismatch points at
    // which objects were looked up, not at selector syntax. The objects built below carry only
    // name, namespace and labels, so a case can select on nothing else.
    auto ls = LabelSelector::Parse(labels);
    auto fs = FieldSelector::Parse(fields);
    std::vector<std::string> out;
    for (const auto& [key, l] : model_) {
      json object = {{"metadata", {{"name", key.second}, {"namespace", key.first}, {"labels", l}}}};
      if ((ns.empty() || key.first == ns) && ls->Matches(object) && fs->Matches(object)) {
        out.push_back(key.first + "/" + key.second);
      }
    }
    return out;
  }
  static std::string NameOf(const ObjectPtr& o) {
    return (*o)["metadata"].value("namespace", "") + "/" + (*o)["metadata"].value("name", "");
  }
  // Every page of `limit` items, joined; the first page's remaining count too.
  std::vector<std::string> Listed(const std::string& ns, const std::string& labels, const std::string& fields,
                                  int64_t limit, int64_t* first_remaining = nullptr) {
    auto ls = LabelSelector::Parse(labels);
    auto fs = FieldSelector::Parse(fields);
    std::vector<std::string> out;
    std::string token;
    // Pages of 1 need at most 60 rounds here, so 100 is enough, and the cap ends the loop if a
    // continue token never becomes empty.
    for (int page = 0; page < 100; ++page) {
      auto r = store_->List(*cms_, ns, *ls, *fs, limit, token);
      EXPECT_TRUE(r) << r.error().message;
      if (!r) return out;
      if (page == 0 && first_remaining) *first_remaining = r->remaining;
      for (const auto& o : r->items) out.push_back(NameOf(o));
      if (r->continue_token.empty()) break;
      token = r->continue_token;
    }
    return out;
  }
  std::vector<std::string> WatchedAtStart(const std::string& ns, const std::string& labels,
                                          const std::string& fields) {
    WatchFilter filter{cms_->ResourceKey(), ns, *LabelSelector::Parse(labels), *FieldSelector::Parse(fields)};
    auto w = store_->Watch(filter, WatchStart{});
    EXPECT_TRUE(w);
    std::vector<std::string> out;
    WatchItem item;
    uint64_t progress;
    // A deadline in the past makes Next() return at once: it hands out what is already queued,
    // then reports kTimeout, which ends the loop.
    while ((*w)->Next(std::chrono::steady_clock::time_point::min(), &item, &progress) == Watcher::State::kItem) {
      out.push_back(NameOf(item.object));
    }
    store_->Unwatch(*w);
    return out;
  }

  void ExpectAllCasesAgree() {
    struct Case {
      std::string ns, labels, fields;
    };
    // Some cases select nothing, such as app=zzz. Others change their answer between the two runs:
    // b with cm-100 is empty at first and finds one object later, and cm-101 moves from b to a.
    const std::vector<Case> cases = {
        {"", "", ""},
        {"b", "", ""},
        {"", "app=p", ""},
        {"", "app==q", ""},
        {"c", "app in (r)", ""},
        {"", "app=p,tier=web", ""},
        {"a", "app=p,tier!=web", ""},
        {"", "app=zzz", ""},
        {"", "tier", ""},
        {"", "!tier,app=q", ""},
        {"", "app in (p,q)", ""},
        {"a", "", "metadata.name=cm-100"},
        {"b", "", "metadata.name=cm-100"},  // in another namespace
        {"", "", "metadata.name=cm-101"},
        {"", "app=q", "metadata.namespace=b"},
        {"", "no-such-key=x", ""},
    };
    for (const auto& c : cases) {
      const std::string what = "ns=" + c.ns + " labels=" + c.labels + " fields=" + c.fields;
      const auto want = Expected(c.ns, c.labels, c.fields);
      EXPECT_EQ(Listed(c.ns, c.labels, c.fields, 0), want) << what;
      // Starts at -1, which no correct answer equals, so a List that fails before setting it is
      // noticed.
      int64_t remaining = -1;
      EXPECT_EQ(Listed(c.ns, c.labels, c.fields, 4, &remaining), want) << what << " in pages of 4";
      // app=p,tier=web first matches i = 0, 12, 24, 36 and 48: five objects, so a page of 4 leaves
      // 1. With four or fewer the answer is 0, and the test on size keeps the subtraction from
      // going negative.
      EXPECT_EQ(remaining, want.size() > 4 ? int64_t(want.size()) - 4 : 0) << what;
      EXPECT_EQ(Listed(c.ns, c.labels, c.fields, 1), want) << what << " in pages of 1";
      EXPECT_EQ(WatchedAtStart(c.ns, c.labels, c.fields), want) << what << " as a watch starts";
    }
  }

  KindRegistry kinds_;
  std::unique_ptr<Store> store_;
  const Kind* cms_ = nullptr;
  std::map<std::pair<std::string, std::string>, json> model_;
};

TEST_F(StoreIndexTest, IndexedListsPagesAndWatchStartsEqualAFullRead) {
  ExpectAllCasesAgree();
  // Labels change, gain and lose keys; objects go and come back.
  for (int i = 0; i < 60; i += 5) {
    const std::string ns(1, char('a' + i % 3));
    // The new labels replace the old set in the model: a/cm-100 goes from app=p,tier=web to
    // app=q,moved=yes. This also breaks the tie between app and namespace, as q now occurs outside
    // b.
    Put(ns, "cm-" + std::to_string(100 + i), json{{"app", "q"}, {"moved", "yes"}});
  }
  // Removes i = 1, 8, 15 up to 57, nine objects, of which 15 and 50 were relabelled just above.
  for (int i = 1; i < 60; i += 7) Remove(std::string(1, char('a' + i % 3)), "cm-" + std::to_string(100 + i));
  // SetUp made cm-100 in a, so this creates a second object of the same name in b.
  Put("b", "cm-100", json{{"app", "p"}, {"tier", "web"}});
  // b/cm-101 went in the loop above; the name comes back in a, without labels.
  Put("a", "cm-101", json::object());
  ExpectAllCasesAgree();
  // Twelve objects got this label and two of them were removed, so ten should be listed.
  EXPECT_EQ(Listed("", "moved=yes", "", 0), Expected("", "moved=yes", ""));
}

// A live change reaches the watches of its resource only, through the
// watch's own selection.
TEST_F(StoreIndexTest, AChangeReachesOnlyTheWatchesOfItsResource) {
  const Kind* secrets = kinds_.Find("", "v1", "secrets");
  ASSERT_NE(secrets, nullptr);
  WatchFilter onCms{cms_->ResourceKey(), "", *LabelSelector::Parse("app=p"), FieldSelector()};
  WatchFilter onSecrets{secrets->ResourceKey(), "", LabelSelector(), FieldSelector()};
  // Starting from the current version keeps the 60 existing config maps out of the queue; the
  // exact comparisons below depend on that.
  auto cmsWatch = store_->Watch(onCms, WatchStart{std::to_string(store_->CurrentVersion())});
  auto secretsWatch = store_->Watch(onSecrets, WatchStart{std::to_string(store_->CurrentVersion())});
  ASSERT_TRUE(cmsWatch && secretsWatch);
  Put("a", "cm-new", json{{"app", "p"}});
  Put("a", "cm-other", json{{"app", "q"}});
  ASSERT_TRUE(store_->Create(*secrets, "a", json{{"metadata", {{"name", "s"}, {"namespace", "a"}}}}, false));
  // Draining does not wait, so these checks hold only if the store has queued an event by the time
  // Put or Create returns.
  auto drain = [](const std::shared_ptr<Watcher>& w) {
    std::vector<std::string> out;
    WatchItem item;
    uint64_t progress;
    while (w->Next(std::chrono::steady_clock::time_point::min(), &item, &progress) == Watcher::State::kItem) {
      out.push_back(item.type + " " + (*item.object)["metadata"].value("name", ""));
    }
    return out;
  };
  EXPECT_EQ(drain(*cmsWatch), (std::vector<std::string>{"ADDED cm-new"}));
  EXPECT_EQ(drain(*secretsWatch), (std::vector<std::string>{"ADDED s"}));
  // Relabelled out of the selection: the watch sees it go.
  Put("a", "cm-new", json{{"app", "q"}});
  // The old object matched app=p and the new one does not, so Offer() reports the update as
  // DELETED.
  EXPECT_EQ(drain(*cmsWatch), (std::vector<std::string>{"DELETED cm-new"}));
  store_->Unwatch(*cmsWatch);
  store_->Unwatch(*secretsWatch);
}

}  // namespace
}  // namespace orvane::standins::kubeapiserver::store_index_test
