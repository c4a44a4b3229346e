// Readiness drives the authorizer through its contract alone: the watch
// marks the sync, waits until every snapshot was built since and the
// administrator's role holds, and asks for builds again while they are
// missing. An engine of flags stands in for the authorizer.
#include "internal/apiserver/readiness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "internal/domain/authz_engine.h"
#include "test/support/eventually.h"

namespace orvane::apiserver::readiness_test {
namespace {

using testsupport::Eventually;
constexpr auto kWait = std::chrono::seconds(60);  // only a failing run waits this long

// Snapshots count as built once `built` is set; the administrator's probe
// is granted once `adminGranted` is set. Every call of the lifecycle is
// counted.
class FlagEngine : public domain::IAuthzEngine {
 public:
// The parameter list comes in as variadic arguments because its commas would otherwise split it
// into several macro arguments. A return type has no such protection, so it must not contain a
// comma outside parentheses.
#define READINESS_UNUSED(ret, name, ...) \
  ret name(__VA_ARGS__) override { return Fail("not asked by readiness"); }
  READINESS_UNUSED(Result<types::Permissions>, GetFolderPermissions, const std::string&,
                   const std::vector<std::string>&, int64_t, const types::Permissions&)
  READINESS_UNUSED(Result<std::vector<std::string>>, GetUserGlobalRoles, const std::string&,
                   const std::vector<std::string>&)
  READINESS_UNUSED(Result<types::Permissions>, GetWorkspacePermissions, const std::string&,
                   const std::vector<std::string>&, int64_t, const types::Permissions&)
  READINESS_UNUSED(Result<std::vector<domain::AuthzFolder>>, ListFoldersByPermission, const std::string&,
                   const std::vector<std::string>&, const types::Permission&)
  READINESS_UNUSED(Result<domain::AuthzFoldersByPermission>, ListFoldersByPermissions, const std::string&,
                   const std::vector<std::string>&, const types::Permissions&)
  READINESS_UNUSED(Result<std::vector<domain::AuthzFolder>>, ListVisibleFolders, const std::string&,
                   const std::vector<std::string>&)
  READINESS_UNUSED(Result<std::vector<domain::AuthzFolder>>, ListWorkspacesByPermission, const std::string&,
                   const std::vector<std::string>&, const types::Permission&)
  READINESS_UNUSED(Result<domain::AuthzFoldersByPermission>, ListWorkspacesByPermissions, const std::string&,
                   const std::vector<std::string>&, const types::Permissions&)
  READINESS_UNUSED(Result<void>, TriggerFolderTreeChange, const Context&, int64_t)
  READINESS_UNUSED(Result<void>, TriggerFoldersAuthzChange, const Context&, int64_t)
  READINESS_UNUSED(Result<void>, TriggerMembersRolesChange, const Context&, const std::string&, const std::string&)
  READINESS_UNUSED(Result<void>, TriggerWorkspaceAuthzChange, const Context&, const domain::Folder&)
  READINESS_UNUSED(Result<void>, TriggerWorkspaceAuthzDelete, const Context&, const domain::Folder&)
  READINESS_UNUSED(Result<void>, TriggerWorkspaceAuthzOrFoldersAuthzChange, const Context&, const domain::Folder&)
  READINESS_UNUSED(Result<void>, TriggerWorkspaceAuthzOrFoldersAuthzDelete, const Context&, const domain::Folder&)
  READINESS_UNUSED(Result<types::Permissions>, VerifyAndFilterGlobalRoles, const std::string&,
                   const std::vector<std::string>&, const types::Permissions&)
  READINESS_UNUSED(Result<bool>, VerifyFolderPermission, const std::string&, const std::vector<std::string>&,
                   int64_t, const types::Permission&)
  READINESS_UNUSED(Result<bool>, VerifyGlobalRoles, const std::string&, const std::vector<std::string>&,
                   const std::vector<domain::GlobalRole>&, const types::VerifyMode&)
  READINESS_UNUSED(Result<bool>, VerifyMemberRoleFolderAndWorkspacePermissions, const std::string&,
                   const std::vector<std::string>&, const types::Permissions&, const types::VerifyMode&)
  READINESS_UNUSED(Result<bool>, VerifyWorkspacePermission, const std::string&, const std::vector<std::string>&,
                   int64_t, const types::Permission&)
#undef READINESS_UNUSED

  Result<bool> VerifyGlobalPermission(const std::string& userId, const std::vector<std::string>& groupIds,
                                      const types::Permission&) override {
    {
      // The watch thread appends here while the test thread may be reading the list, so both sides
      // take the lock.
      std::lock_guard lock(mu);
      probedIds.push_back(userId);
    }
    // Counted after the id is stored: a test that sees a count of 1 or more can rely on the list
    // not being empty.
    ++probes;
    // The watch passes no groups, so the grant has to come from the administrator's own id; a
    // probe that named groups would be refused whatever the flag says.
    return groupIds.empty() && adminGranted.load();
  }
  void MarkSourcesSynced() override { ++syncs; }
  bool SnapshotsBuiltSinceSync() const override {
    // Counted on entry, before the flag is read, so a new count shows that a look has begun, not
    // that its outcome has been acted on.
    ++looks;
    return built.load();
  }
  void RequestSnapshotBuilds() override { ++rebuildRequests; }
  void HoldAdministratorUntilMirrored(std::string, domain::AdministratorBindingsFunc) override { ++holds; }
  void StopRefresh() override { ++stops; }

  // The flags are set by the test thread and read by the watch thread, and the counters go the
  // other way, hence atomics throughout.
  std::atomic<bool> built{false};
  std::atomic<bool> adminGranted{false};
  std::atomic<int> syncs{0};
  // Mutable because the look is counted inside a const method.
  mutable std::atomic<int> looks{0};
  std::atomic<int> probes{0};
  std::atomic<int> rebuildRequests{0};
  std::atomic<int> holds{0};
  std::atomic<int> stops{0};
  std::mutex mu;
  std::vector<std::string> probedIds;
};

// Waits until the watch has looked at the snapshots `n` more times: what it
// decided from the state set before is then visible.
void WaitForLooks(const FlagEngine& engine, int n) {
  // Looks run one after another on one thread, so the start of a look proves that the one before
  // it was dealt with. With a count of 5 here and n = 2, the wait ends when look 7 begins; look 6
  // began after this line and has by then run its course, including any probe. With n = 1 it might
  // still be under way. A watch that turns ready stops looking, so call this only while readiness
  // is held back.
  const int from = engine.looks.load();
  ASSERT_TRUE(Eventually([&] { return engine.looks.load() >= from + n; }, kWait))
      << "the watch looked at the snapshots again";
}

TEST(ReadinessWatch, ReadyOnlyOnceTheSnapshotsAreBuiltSinceTheSyncAndGrantTheAdministrator) {
  // Declared before the readiness object so that it is destroyed after it: the watch holds a bare
  // pointer to the engine, and the readiness destructor joins the watch thread.
  auto engine = std::make_shared<FlagEngine>();
  auto readiness = std::make_shared<Readiness>();
  readiness->Watch(engine.get(), "admin-id");
  // No waiting is needed, since the sync is marked on the calling thread before the watch thread
  // starts.
  EXPECT_EQ(engine->syncs.load(), 1) << "the watch marks the sync before it waits";

  WaitForLooks(*engine, 2);
  EXPECT_FALSE(readiness->Ready()) << "ready before any snapshot was built";
  EXPECT_EQ(engine->probes.load(), 0) << "the administrator is probed only once the snapshots are built";

  engine->built = true;
  // A second probe means the first was refused and the loop went round again, so a wrong grant
  // would already show. The alternative on readiness ends the wait early, because a watch that
  // turned ready probes no more.
  ASSERT_TRUE(Eventually([&] { return engine->probes.load() >= 2 || readiness->Ready(); }, kWait))
      << "the administrator was probed";
  ASSERT_FALSE(readiness->Ready()) << "ready while the snapshots refuse the administrator its role";
  {
    // The watch is still probing at this point, and an append may move the list's storage.
    std::lock_guard lock(engine->mu);
    EXPECT_EQ(engine->probedIds.front(), "admin-id");
  }

  engine->adminGranted = true;
  EXPECT_TRUE(Eventually([&] { return readiness->Ready(); }, kWait)) << "ready once the administrator is granted";
  readiness->Stop();
  EXPECT_EQ(engine->holds.load(), 0) << "the hold is set by the server's start-up, not by the watch";
  EXPECT_EQ(engine->stops.load(), 0) << "the refresh tasks are the services' to end";
}

TEST(ReadinessWatch, WithoutAnAdministratorTheBuiltSnapshotsSuffice) {
  auto engine = std::make_shared<FlagEngine>();
  // Set before the watch starts, so its first look already succeeds.
  engine->built = true;
  auto readiness = std::make_shared<Readiness>();
  readiness->Watch(engine.get());
  EXPECT_TRUE(Eventually([&] { return readiness->Ready(); }, kWait)) << "ready once the snapshots are built";
  // The empty id settles the check before the engine is asked, which is why readiness comes
  // although adminGranted is still false.
  EXPECT_EQ(engine->probes.load(), 0);
}

TEST(ReadinessWatch, AsksForEveryBuildAgainWhileTheSnapshotsStayMissing) {
  auto engine = std::make_shared<FlagEngine>();
  auto readiness = std::make_shared<Readiness>();
  readiness->Watch(engine.get(), "admin-id");
  // The first repeat request comes about two seconds after the watch starts, so this test takes at
  // least that long.
  ASSERT_TRUE(Eventually([&] { return engine->rebuildRequests.load() >= 1; }, kWait))
      << "the watch asked for the builds again";
  EXPECT_FALSE(readiness->Ready());
  // Stopped while waiting, the watch ends and asks the engine nothing more.
  readiness->Stop();
  // Stop has joined the watch thread, so these counts are final; taken earlier, they could still
  // grow.
  const int looks = engine->looks.load();
  const int requests = engine->rebuildRequests.load();
  // With both flags set, a watch that was still running would turn ready at its next look.
  engine->built = true;
  engine->adminGranted = true;
  EXPECT_EQ(engine->looks.load(), looks);
  EXPECT_EQ(engine->rebuildRequests.load(), requests);
  EXPECT_FALSE(readiness->Ready());
}

TEST(ReadinessWatch, WithoutAnAuthorizerReadyAtOnce) {
  auto readiness = std::make_shared<Readiness>();
  readiness->Watch(nullptr, "admin-id");
  // Checked without waiting: given no engine, Watch sets the flag itself and returns without
  // starting a thread, and the administrator id is ignored.
  EXPECT_TRUE(readiness->Ready());
}

}  // namespace
}  // namespace orvane::apiserver::readiness_test
