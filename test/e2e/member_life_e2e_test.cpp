// One member's life on a running system, with requests released together
// over REST: a user delete among folder grants, a role change and token
// issues for the same account leaves nothing of the account behind, and a
// newcomer with its name holds nothing; enable and disable updates of one
// account released together end with its token records in the account's
// state. What is stored is read from the system's database afterwards.
#include <algorithm>
#include <functional>
#include <cstdio>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "internal/infra/db/db.h"
#include "internal/repository/access_token_db.h"
#include "internal/repository/folder_authz_db.h"
#include "internal/repository/members_roles_db.h"
#include "pkg/sshkey/keygen_for_tests.h"
#include "test/e2e/system_fixture.h"

namespace orvane::e2e {
namespace member_life_e2e_test {

using namespace std::chrono_literals;

// Each task on its own thread, all released at once; waits for all.
void SendTogether(const std::vector<std::function<void()>>& tasks) {
  std::latch start(static_cast<std::ptrdiff_t>(tasks.size()));
  std::vector<std::thread> threads;
  for (const auto& task : tasks) {
    threads.emplace_back([&start, &task] {
      start.arrive_and_wait();
      task();
    });
  }
  for (auto& t : threads) t.join();
}

class MemberLifeE2E : public SystemFixture {
 protected:
  void OpenStores() {
    auto handle = db::New(db_->Config(), false);
    ASSERT_TRUE(handle) << handle.error().text();
    tokens_ = std::make_shared<repository::AccessTokenDBRepository>(*handle);
    platform_ = std::make_shared<repository::MembersRolesDBRepository>(*handle);
    folders_ = std::make_shared<repository::FolderAuthzDBRepository>(*handle);
  }
  // The platform and folder bindings held by the id or carrying the name,
  // as "<id>/<name>/<role>@<folder>".
  std::vector<std::string> BindingsOf(const std::string& id, const std::string& name) {
    std::vector<std::string> out;
    const auto platform = platform_->ListAllMembersGlobalRoles(ctx_).value();
    for (const auto& r : platform) {
      if (r.SubjectId == id || r.SubjectName == name) out.push_back(r.SubjectId + "/" + r.SubjectName + "/" + r.Role->Name);
    }
    const auto folders = folders_->ListAllFolderAuthz(ctx_).value();
    for (const auto& b : folders) {
      if (b.MemberId == id || b.MemberName == name) {
        out.push_back(b.MemberId + "/" + b.MemberName + "/" + b.RoleName + "@" + std::to_string(b.FolderId));
      }
    }
    return out;
  }

  const Context ctx_ = Context::Background();
  std::shared_ptr<repository::AccessTokenDBRepository> tokens_;
  std::shared_ptr<repository::MembersRolesDBRepository> platform_;
  std::shared_ptr<repository::FolderAuthzDBRepository> folders_;
};

TEST_F(MemberLifeE2E, ADeletedUserKeepsNothingOfTheWritesReleasedWithItsDelete) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  OpenStores();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  const std::string id = CreateUser("lena");
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("users/" + id), "", admin).status == 200; }, 30s));

  // 22 folders, each to be granted to the account.
  std::vector<std::string> folderIds;
  for (int i = 0; i < 22; ++i) {
    Reply f = Send("POST", Api("folders"), Json{{"alias", "life-" + std::to_string(i)}, {"parentFolderId", 1}}.dump(),
                   admin);
    ASSERT_EQ(f.status, 200) << f.body;
    folderIds.push_back(std::to_string(f.json().value("folderId", 0)));
  }
  ASSERT_EQ(Send("PUT", Api("users/" + id + "/roles"), R"({"addRoles":["IAM Owner"]})", admin).status, 200);

  std::vector<std::function<void()>> tasks;
  for (const auto& folder : folderIds) {
    tasks.push_back([&, folder] {
      Send("POST", Api("folders/" + folder + "/authorize"),
           Json{{"memberName", "lena"}, {"memberType", "user"}, {"memberId", id}, {"roleNames", {"Folder Admin"}}}
               .dump(),
           admin);
    });
  }
  tasks.push_back([&] { Send("PUT", Api("users/" + id + "/roles"), R"({"addRoles":["Audit Owner"]})", admin); });
  for (int i = 0; i < 19; ++i) {
    tasks.push_back([&, i] {
      Send("POST", Api("users/" + id + "/accesstoken"), Json{{"name", "t" + std::to_string(i)}}.dump(), admin);
    });
  }
  int deleted = 0;
  tasks.insert(tasks.begin() + 3, [&] { deleted = Send("DELETE", Api("users/" + id), "", admin).status; });
  SendTogether(tasks);

  EXPECT_EQ(deleted, 200);
  EXPECT_EQ(BindingsOf(id, "lena"), std::vector<std::string>{});
  EXPECT_EQ(tokens_->ListUserAccessTokenInfos(ctx_, id).value().size(), 0u);
  // The deleted id accepts nothing afterwards.
  EXPECT_NE(Send("PUT", Api("users/" + id + "/roles"), R"({"addRoles":["IAM Owner"]})", admin).status, 200);
  EXPECT_NE(Send("POST", Api("users/" + id + "/accesstoken"), R"({"name":"late"})", admin).status, 200);

  const std::string newcomer = CreateUser("lena");
  ASSERT_FALSE(newcomer.empty());
  EXPECT_EQ(BindingsOf(newcomer, "lena"), std::vector<std::string>{});
}

TEST_F(MemberLifeE2E, TokenRecordsEndInTheAccountStateAfterEnableAndDisableReleasedTogether) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  OpenStores();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  const std::string id = CreateUser("omar");
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("users/" + id), "", admin).status == 200; }, 30s));
  for (int i = 0; i < 3; ++i) {
    Reply t = Send("POST", Api("users/" + id + "/accesstoken"), Json{{"name", "t" + std::to_string(i)}}.dump(), admin);
    ASSERT_EQ(t.status, 200) << t.body;
  }

  std::mt19937 random(11);
  for (int round = 0; round < 4; ++round) {
    std::vector<std::function<void()>> tasks;
    for (int i = 0; i < 20; ++i) {
      const std::string body = Json{{"enabled", i % 2 == 0}, {"email", "omar@example.com"}}.dump();
      tasks.push_back([&, body] { Send("PUT", Api("users/" + id), body, admin); });
    }
    std::shuffle(tasks.begin(), tasks.end(), random);
    SendTogether(tasks);

    Reply account = Send("GET", Identity("/auth/admin/realms/orvane/users/" + id), "", MasterToken());
    ASSERT_EQ(account.status, 200) << account.body;
    const bool enabled = account.json().value("enabled", false);
    const auto records = tokens_->ListUserAccessTokenInfos(ctx_, id).value();
    ASSERT_EQ(records.size(), 3u);
    for (const auto& r : records) EXPECT_EQ(r.Enabled, enabled) << "round " << round << " token " << r.Name;
  }
}

// A write of the account's own that takes its turn after a disable of the
// account is refused as the caller's, never as the server's failure: rounds
// of a disable released together with the account's key uploads.
TEST_F(MemberLifeE2E, WritesRacingADisableOfTheirAccountAreRefusedNotFailed) {
  StartSystem();
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();
  const std::string id = CreateUser("nora");
  ASSERT_TRUE(Eventually([&] { return Send("GET", Api("users/" + id), "", admin).status == 200; }, 30s));
  sshkey::testing::KeyGen gen;
  constexpr int kRounds = 6, kWrites = 6;
  std::map<std::string, int> answers;  // "<status> <message>" -> how many
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(Send("PUT", Api("users/" + id), R"({"enabled":true})", admin).status, 200);
    std::string token;
    ASSERT_TRUE(Eventually([&] {
      token = UserToken("nora");
      return !token.empty() && Send("GET", Api("current-user"), "", token).status == 200;
    }, 30s));
    std::vector<std::string> keys;
    for (int i = 0; i < kWrites; ++i) {
      const std::string name = "r" + std::to_string(round) + "k" + std::to_string(i);
      keys.push_back(gen.Generate(name, "ed25519", 0, name));
    }
    std::mutex mu;
    std::vector<std::function<void()>> tasks;
    tasks.push_back([&] { Send("PUT", Api("users/" + id), R"({"enabled":false})", admin); });
    for (int i = 0; i < kWrites; ++i) {
      tasks.push_back([&, i] {
        Reply r = Send("POST", Api("current-user/sshkeys"),
                       Json{{"sshKeyName", "k" + std::to_string(i)}, {"publicKey", keys[i]}}.dump(), token);
        std::lock_guard lock(mu);
        ++answers[std::to_string(r.status) + " " + (r.status == 200 ? "" : r.json().value("message", ""))];
      });
    }
    SendTogether(tasks);
  }
  int total = 0;
  for (const auto& [answer, n] : answers) {
    std::printf("[ measured ] %d of %d key uploads racing a disable answered %s\n", n, kRounds * kWrites,
                answer.c_str());
    total += n;
    EXPECT_TRUE(answer == "200 " || answer == "401 the account is disabled" || answer == "403 user is disabled")
        << answer;
  }
  EXPECT_EQ(total, kRounds * kWrites);
}

}  // namespace member_life_e2e_test
}  // namespace orvane::e2e
