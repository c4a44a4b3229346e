// A Folder Admin's rights end on every workspace below a large folder soon
// after the revocation is answered: the real apiserver and controller-manager
// commands, a folder with a thousand workspaces below it (written straight
// into the tables, as the folder store writes them), a member granted Folder
// Admin on it and then deauthorized. Two seconds after the 200 the member's
// workspace delete is refused and so is every sampled workspace check,
// while the controller manager is still rewriting the workspaces' mirrors.
//
// The manual run measures the lag for larger folders:
//   ORVANE_E2E_REVOCATION_SIZES=1000,5000 ORVANE_E2E_REVOCATION_ROUNDS=5 \
//     build/test/e2e/e2e_workspace_revocation_test \
//     --gtest_also_run_disabled_tests --gtest_filter='*Measure*'
// prints, per size and round, the longest time from the revocation's answer
// until a sampled workspace refused.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace workspace_revocation_e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSampled = 40;
constexpr auto kRevocationBound = 2s;
// Grants reach each workspace with its mirror: generous, it is not measured.
constexpr auto kGrantBound = 120s;

class WorkspaceRevocationE2E : public SystemFixture {
 protected:
  void Exec(const std::string& sql) {
    auto r = db_->Execute(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // `count` workspaces below `parent` (the node rows and their closure
  // rows, as the folder store writes them); their ids ascending.
  std::vector<int64_t> InsertWorkspaces(int64_t parent, const std::string& prefix, int count) {
    for (int from = 0; from < count; from += 1000) {
      std::string values;
      for (int i = from; i < std::min(count, from + 1000); ++i) {
        const std::string name = "'" + prefix + std::to_string(i) + "'";
        values += std::string(i > from ? ", " : "") + "(" + name + ", 1, " + name +
                  ", CURRENT_TIMESTAMP(3), CURRENT_TIMESTAMP(3))";
      }
      Exec("INSERT INTO folders (name, is_workspace, alias, created_at, updated_at) VALUES " + values);
    }
    const std::string mine = "is_workspace = 1 AND name LIKE '" + prefix + "%'";
    Exec("INSERT INTO folder_tree (ancestor_id, descendant_id, distance) SELECT id, id, 0 FROM folders WHERE " + mine);
    Exec("INSERT INTO folder_tree (ancestor_id, descendant_id, distance) SELECT t.ancestor_id, f.id, t.distance + 1 "
         "FROM folders f, folder_tree t WHERE f." + mine + " AND t.descendant_id = " + std::to_string(parent));
    auto listed = db_->QueryText("SELECT string_agg(id::text, ',' ORDER BY id) FROM folders WHERE " + mine);
    EXPECT_TRUE(listed) << listed.error().text();
    std::vector<int64_t> ids;
    std::stringstream in(listed.value_or(""));
    for (std::string id; std::getline(in, id, ',');) ids.push_back(std::stoll(id));
    EXPECT_EQ(ids.size(), size_t(count));
    return ids;
  }

  // kSampled ids spread over the whole list.
  static std::vector<int64_t> Sample(const std::vector<int64_t>& ids) {
    std::vector<int64_t> out;
    for (int i = 0; i < kSampled && !ids.empty(); ++i) out.push_back(ids[i * ids.size() / kSampled]);
    return out;
  }

  Json Member() const { return {{"memberName", member_}, {"memberType", "user"}, {"memberId", memberId_}}; }
  Reply Grant(int64_t folder) {
    Json body = Member();
    body["roleNames"] = {"Folder Admin"};
    return Send("POST", Api("folders/" + std::to_string(folder) + "/authorize"), body.dump(), admin_);
  }
  Reply Revoke(int64_t folder) {
    Json body = Member();
    body["roleName"] = "Folder Admin";
    return Send("PUT", Api("folders/" + std::to_string(folder) + "/deauthorize"), body.dump(), admin_);
  }
  // The member's workspace check on one workspace: 200 allowed, 403 refused.
  int Check(int64_t workspace) {
    return Send("GET", Api("workspaces/" + std::to_string(workspace)), "", memberToken_).status;
  }
  bool AllAllowed(const std::vector<int64_t>& sampled) {
    return std::all_of(sampled.begin(), sampled.end(), [&](int64_t w) { return Check(w) == 200; });
  }

  // The system running, the administrator allowed, the member made.
  void Start() {
    StartSystem();
    if (HasFatalFailure()) return;
    admin_ = AdminToken();
    ASSERT_TRUE(Eventually([&] { return Send("GET", Api("folders/1"), "", admin_).status == 200; }, 30s))
        << api_.Log();
    memberId_ = CreateUser(member_);
    memberToken_ = UserToken(member_);
    ASSERT_FALSE(memberToken_.empty());
  }
  int64_t NewFolder(const std::string& alias) {
    Reply f = Send("POST", Api("folders"), Json{{"alias", alias}, {"parentFolderId", 1}}.dump(), admin_);
    EXPECT_EQ(f.status, 200) << f.body;
    return f.json().value("folderId", 0);
  }

  // One round: granted until every sampled workspace allows, then revoked;
  // the longest time from the revocation's 200 until a sampled workspace
  // refused (every one is asked again and again until it refuses, at most
  // `limit`). A workspace still allowed at `limit` counts as `limit`.
  double RevocationLag(int64_t folder, const std::vector<int64_t>& sampled, std::chrono::milliseconds limit) {
    const Reply granted = Grant(folder);
    EXPECT_EQ(granted.status, 200) << granted.body;
    EXPECT_TRUE(Eventually([&] { return AllAllowed(sampled); }, kGrantBound)) << cm_.Log();
    const Reply revoked = Revoke(folder);
    EXPECT_EQ(revoked.status, 200) << revoked.body;
    const auto answered = Clock::now();
    std::vector<int64_t> waiting = sampled;
    double longest = 0;
    while (!waiting.empty() && Clock::now() - answered < limit) {
      std::erase_if(waiting, [&](int64_t w) {
        if (Check(w) != 403) return false;
        longest = std::max(longest, std::chrono::duration<double>(Clock::now() - answered).count());
        return true;
      });
    }
    if (!waiting.empty()) longest = std::chrono::duration<double>(limit).count();
    return longest;
  }

  std::string admin_, memberId_, memberToken_;
  const std::string member_ = "ws-revoked-admin";
};

TEST_F(WorkspaceRevocationE2E, AFolderAdminRevokedAboveAThousandWorkspacesIsRefusedOnAllOfThemWithinTwoSeconds) {
  Start();
  if (HasFatalFailure()) return;
  const int64_t folder = NewFolder("revoke-big");
  ASSERT_GT(folder, 0);
  const std::vector<int64_t> ids = InsertWorkspaces(folder, "revoke-ws-", 1000);
  ASSERT_EQ(ids.size(), 1000u);
  const std::vector<int64_t> sampled = Sample(ids);
  const int64_t target = ids[ids.size() / 2 + 1];  // not sampled: its delete is tried once

  const Reply granted = Grant(folder);
  ASSERT_EQ(granted.status, 200) << granted.body;
  ASSERT_TRUE(Eventually([&] { return AllAllowed(sampled) && Check(target) == 200; }, kGrantBound)) << cm_.Log();

  ASSERT_EQ(Revoke(folder).status, 200);
  const auto answered = Clock::now();
  std::this_thread::sleep_until(answered + kRevocationBound);
  const Reply deleted = Send("DELETE", Api("workspaces/" + std::to_string(target)), "", memberToken_);
  EXPECT_EQ(deleted.status, 403) << deleted.body;
  for (int64_t w : sampled) EXPECT_EQ(Check(w), 403) << "workspace " << w;
  // The workspace is still there for the administrator.
  EXPECT_EQ(Send("GET", Api("workspaces/" + std::to_string(target)), "", admin_).status, 200);
}

// By hand: the lag per round for each size (see the top of the file).
TEST_F(WorkspaceRevocationE2E, DISABLED_MeasureRevocationLagBelowLargeFolders) {
  std::vector<int> sizes;
  {
    const char* text = std::getenv("ORVANE_E2E_REVOCATION_SIZES");
    std::stringstream in(text ? text : "1000,5000");
    for (std::string n; std::getline(in, n, ',');) sizes.push_back(std::stoi(n));
  }
  const char* roundsText = std::getenv("ORVANE_E2E_REVOCATION_ROUNDS");
  const int rounds = roundsText ? std::atoi(roundsText) : 5;
  Start();
  if (HasFatalFailure()) return;
  for (int size : sizes) {
    const std::string alias = "revoke-" + std::to_string(size);
    const int64_t folder = NewFolder(alias);
    ASSERT_GT(folder, 0);
    const std::vector<int64_t> sampled = Sample(InsertWorkspaces(folder, alias + "-ws-", size));
    std::string all;
    double worst = 0;
    for (int round = 0; round < rounds; ++round) {
      const double lag = RevocationLag(folder, sampled, 30s);
      worst = std::max(worst, lag);
      char text[32];
      std::snprintf(text, sizeof text, "%.3f ", lag);
      all += text;
    }
    std::printf("[revocation] %d workspaces, %d sampled: longest lag per round (s): %s; worst %.3f s\n", size,
                kSampled, all.c_str(), worst);
    std::fflush(stdout);
  }
}

}  // namespace workspace_revocation_e2e
}  // namespace orvane::e2e
