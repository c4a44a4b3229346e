// The workspace toucher against the Kubernetes API server stand-in (in
// process): the newest hand-over is touched first, a workspace waits once
// however often it is handed over, and a missing object is created.
#include "internal/controller_manager/workspace_toucher.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "internal/controller_manager/controller_test_support.h"

namespace orvane::controller_manager {
namespace workspace_toucher_test {
namespace {

class WorkspaceToucherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int id = 1; id <= 9; ++id) {
      crd::v1alpha1::Workspace w;
      w.ObjectMeta = kube::Object{{"name", std::to_string(id)}};
      ASSERT_TRUE(runner_.v1().Workspaces().Create(ctx_, w));
    }
    front_.Clear();
  }
  // The workspaces written, in the order of the writes.
  std::vector<std::string> Written() {
    std::vector<std::string> out;
    for (const auto& r : front_.Seen("PUT", "/workspaces/")) out.push_back(r.path.substr(r.path.rfind('/') + 1));
    return out;
  }

  Context ctx_ = Context::Background();
  cmtest::KubeFront front_;
  cmtest::ManagerRunner runner_{front_};  // not started: reads go to the server
};

TEST_F(WorkspaceToucherTest, TheNewestHandOverGoesFirstAndEachWorkspaceWaitsOnce) {
  WorkspaceToucher toucher(&runner_.mgr().GetClient());
  toucher.Enqueue({{1, "a1", 10}, {2, "a2", 10}, {3, "a3", 10}, {4, "a4", 10}, {5, "a5", 10}});
  // A later change below another folder, naming 4 again.
  toucher.Enqueue({{4, "b4", 20}, {9, "b9", 20}, {4, "b4", 20}});
  EXPECT_EQ(toucher.Waiting(), 6u);
  toucher.Drain(ctx_);
  EXPECT_EQ(toucher.Waiting(), 0u);
  EXPECT_EQ(Written(), (std::vector<std::string>{"4", "9", "1", "2", "3", "5"}));
  // The later hand-over's alias and folder won for 4.
  auto four = runner_.v1().Workspaces().Get(ctx_, "4");
  ASSERT_TRUE(four);
  EXPECT_EQ(four->Spec.Alias, "b4");
  EXPECT_FALSE(four->Spec.ChangeTriggeredTime.empty());
  EXPECT_EQ(four->ObjectMeta.value("generation", int64_t{0}), 2);  // one touch, though named three times

  // A workspace without its object gets one.
  toucher.Enqueue({{42, "new", 1}});
  toucher.Drain(ctx_);
  auto made = runner_.v1().Workspaces().Get(ctx_, "42");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->Spec.Alias, "new");
}

TEST_F(WorkspaceToucherTest, ATaskTouchesInParallelUntilStopped) {
  auto toucher = std::make_shared<WorkspaceToucher>(&runner_.mgr().GetClient(), 3);
  std::jthread task([toucher](std::stop_token stop) { (void)toucher->Run(stop); });
  std::vector<WorkspaceToucher::Target> all;
  for (int id = 1; id <= 9; ++id) all.push_back({id, "x", 1});
  toucher->Enqueue(all);
  EXPECT_TRUE(cmtest::Eventually([&] { return toucher->Waiting() == 0 && Written().size() == 9; }));
  // Stopping ends the task even with work left that cannot be done.
  front_.ConflictNextPuts(1000, "/workspaces/1");
  toucher->Enqueue({{1, "y", 1}});
  task.request_stop();
  task.join();
}

// Back-offs by workspace as a fake hands them out: a long one, so that a
// retry before it is over would be the fixed-pace loop.
class RecordingLimiter : public controller::ItemRateLimiter {
 public:
  controller::Duration When(const std::string& key) override {
    std::lock_guard lock(mu_);
    ++whens_[key];
    return std::chrono::hours(1);
  }
  void Forget(const std::string& key) override {
    std::lock_guard lock(mu_);
    ++forgets_[key];
  }
  int NumRequeues(const std::string& key) override { return Whens(key); }
  int Whens(const std::string& key) {
    std::lock_guard lock(mu_);
    return whens_[key];
  }
  int Forgets(const std::string& key) {
    std::lock_guard lock(mu_);
    return forgets_[key];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> whens_, forgets_;
};

// A touch the cluster refuses as forbidden waits for its back-off instead of
// being sent again and again by every worker; the other workspaces go on, a
// new hand-over of the refused one is tried at once, and success clears it.
TEST_F(WorkspaceToucherTest, ARefusedTouchBacksOffAndANewHandOverIsTriedAtOnce) {
  auto limiter = std::make_shared<RecordingLimiter>();
  auto toucher = std::make_shared<WorkspaceToucher>(&runner_.mgr().GetClient(), 8, limiter);
  std::jthread task([toucher](std::stop_token stop) { (void)toucher->Run(stop); });
  front_.ForbidNextPuts(1000, "/workspaces/1");
  auto refused = [&] { return front_.Seen("PUT", "/workspaces/1").size(); };
  toucher->Enqueue({{1, "x", 1}});
  ASSERT_TRUE(cmtest::Eventually([&] { return toucher->RetryAtForTest(1).has_value(); }));
  EXPECT_EQ(refused(), 1u);
  EXPECT_EQ(limiter->Whens("1"), 1);
  EXPECT_GT(*toucher->RetryAtForTest(1), std::chrono::steady_clock::now() + std::chrono::minutes(30));
  EXPECT_EQ(toucher->Waiting(), 1u);
  // Others are touched meanwhile, and the refused one is not sent again.
  toucher->Enqueue({{2, "y", 1}, {3, "y", 1}});
  // (The front notes a write before the toucher has its answer: the two
  // others stop waiting a moment after their writes are seen.)
  ASSERT_TRUE(cmtest::Eventually([&] { return Written().size() >= 3 && toucher->Waiting() == 1u; }))
      << "written " << Written().size() << ", waiting " << toucher->Waiting();
  EXPECT_EQ(refused(), 1u);
  // A new change of the refused workspace: at once, and it backs off further.
  toucher->Enqueue({{1, "x2", 2}});
  ASSERT_TRUE(cmtest::Eventually([&] { return limiter->Whens("1") == 2 && toucher->RetryAtForTest(1).has_value(); }));
  EXPECT_EQ(refused(), 2u);
  // Granted again: the next hand-over is written and its back-off forgotten.
  front_.ForbidNextPuts(0, "/workspaces/1");
  toucher->Enqueue({{1, "x3", 3}});
  ASSERT_TRUE(cmtest::Eventually([&] { return toucher->Waiting() == 0; }));
  EXPECT_EQ(runner_.v1().Workspaces().Get(ctx_, "1")->Spec.Alias, "x3");
  EXPECT_GE(limiter->Forgets("1"), 1);
  EXPECT_FALSE(toucher->RetryAtForTest(1).has_value());
  task.request_stop();
}

// With a workspace controller to hand over to, a touch that would change no
// spec field writes nothing and asks that controller to recompute instead.
TEST_F(WorkspaceToucherTest, ATouchThatChangesNoSpecFieldGoesToTheControllerWithoutAWrite) {
  WorkspaceToucher toucher(&runner_.mgr().GetClient());
  std::vector<std::string> recomputed;
  toucher.SetRecompute([&](const std::string& name) { recomputed.push_back(name); });
  toucher.Enqueue({{1, "a1", 10}, {2, "a2", 10}});
  toucher.Drain(ctx_);
  // Their aliases were empty: written, nothing handed over.
  EXPECT_EQ(Written(), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(recomputed.empty());
  front_.Clear();
  toucher.Enqueue({{1, "a1", 20}, {2, "renamed", 20}, {3, "", 20}});
  toucher.Drain(ctx_);
  EXPECT_EQ(Written(), (std::vector<std::string>{"2"}));
  EXPECT_EQ(recomputed, (std::vector<std::string>{"1", "3"}));
}

}  // namespace
}  // namespace workspace_toucher_test
}  // namespace orvane::controller_manager
