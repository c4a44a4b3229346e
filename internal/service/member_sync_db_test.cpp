// The comparison with the identity server over the real stores (both
// engines) and the identity-server stand-in: members deleted or disabled
// there lose what the platform held for them, members that are still there
// (or whose absence the identity server does not confirm) keep everything,
// accounts enabled there again get their tokens and keys back, and a failed
// read of the identity server removes nothing.
#include "internal/service/member_sync.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <latch>
#include <thread>
#include <vector>

#include "internal/infra/keycloak/keycloak.h"
#include "internal/repository/access_token_db.h"
#include "internal/repository/member_records_db.h"
#include "internal/repository/members_roles_db.h"
#include "internal/repository/message_db.h"
#include "internal/repository/ssh_db.h"
#include "internal/repository/user_keycloak.h"
#include "test/support/eventually.h"
#include "test/support/service_db_test_support.h"

namespace orvane::service {
namespace member_sync_db_test {

class MemberSyncDBTest : public testsupport::ServiceDbTest {
 protected:
  void SetUp() override {
    ServiceDbTest::SetUp();
    if (HasFatalFailure()) return;
    identity_.Start();
    if (HasFatalFailure()) return;
    MemberCleanupStores stores;
    stores.MembersRoles = std::make_shared<repository::MembersRolesDBRepository>(db_);
    stores.AccessTokens = std::make_shared<repository::AccessTokenDBRepository>(db_);
    stores.SSHKeys = std::make_shared<repository::SSHDBRepository>(db_);
    stores.Messages = std::make_shared<repository::MessageDBRepository>(db_);
    auto users = std::make_shared<repository::UserKeycloak>(identity_.client(), testsupport::ProductKeycloakConfig());
    accounts_ = std::make_shared<AccountStates>(users, std::chrono::seconds(2));
    stores.Accounts = accounts_;
    stores.Guard = MemberGuardOverDatabase(users);
    cleanup_ = std::make_shared<MemberCleanup>(std::move(stores));
    records_ = std::make_shared<repository::MemberRecordsDBRepository>(db_);
  }

  std::string NewUser(const std::string& name) { return identity_.NewUser(name); }
  std::string NewGroup(const std::string& name) {
    keycloak::kv::Group g;
    g.Set("name", name);
    auto id = identity_.client()->CreateGroup(ctx_, g);
    EXPECT_TRUE(id) << id.error().text();
    return id ? *id : "";
  }
  // Everything the platform can hold for a user, or a group's bindings.
  void Hold(const std::string& type, const std::string& id, const std::string& name) {
    ASSERT_TRUE(tdb_->Execute("INSERT INTO members_roles (member_id, member_name, member_type, role_name) VALUES ('" +
                              id + "', '" + name + "', '" + type + "', 'IAM Owner')"));
    ASSERT_TRUE(tdb_->Execute(
        "INSERT INTO members_roles_folders (member_id, member_name, member_type, role_name, folder_id) VALUES ('" +
        id + "', '" + name + "', '" + type + "', 'Folder Admin', 1)"));
    if (type != "user") return;
    ASSERT_TRUE(tdb_->Execute("INSERT INTO access_token_infos (id, name, user_id, enabled) VALUES ('" + id.substr(0, 8) +
                              "-0000-4000-8000-000000000000', 'ci', '" + id + "', TRUE)"));
    ASSERT_TRUE(tdb_->Execute("INSERT INTO ssh_key_config (user_id, ssh_key_name, enabled) VALUES ('" + id +
                              "', 'laptop', TRUE)"));
    ASSERT_TRUE(tdb_->Execute("INSERT INTO messages (type, user_id, message_uid, subject, message) VALUES ('t', '" + id +
                              "', 'm1', 's', 'body')"));
  }
  std::string Count(const std::string& sql) {
    auto n = tdb_->QueryText(sql);
    return n ? *n : "error: " + n.error().text();
  }
  // The rows the platform holds for an id, over every table, as one text.
  std::string Held(const std::string& id) {
    std::string out;
    for (const char* t : {"members_roles", "members_roles_folders"}) {
      out += Count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE member_id = '" + id + "'") + " ";
    }
    for (const char* t : {"access_token_infos", "ssh_key_config", "messages"}) {
      out += Count(std::string("SELECT COUNT(*) FROM ") + t + " WHERE user_id = '" + id + "'") + " ";
    }
    return out;
  }
  void SetEnabled(const std::string& id, bool enabled) {
    auto account = identity_.client()->GetUserByID(ctx_, id);
    ASSERT_TRUE(account) << account.error().text();
    account->SetEnabled(enabled);
    ASSERT_TRUE(identity_.client()->UpdateUser(ctx_, *account));
  }
  // What a token of the account meets: "ok" or why it is refused.
  std::string AccountCheck(const std::string& id) {
    auto r = accounts_->CheckActive(ctx_, id);
    return r ? "ok" : r.error().text();
  }
  std::string EnabledCredentials(const std::string& id) {
    return Count("SELECT COUNT(*) FROM access_token_infos WHERE user_id = '" + id + "' AND enabled = TRUE") + " " +
           Count("SELECT COUNT(*) FROM ssh_key_config WHERE user_id = '" + id + "' AND enabled = TRUE");
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<AccountStates> accounts_;
  std::shared_ptr<MemberCleanup> cleanup_;
  std::shared_ptr<repository::MemberRecordsDBRepository> records_;
};

TEST_P(MemberSyncDBTest, MembersGoneOrDisabledInTheIdentityServerLoseWhatTheyHeld) {
  const std::string kept = NewUser("kept"), deleted = NewUser("deleted"), disabled = NewUser("disabled");
  const std::string keptGroup = NewGroup("kept-group"), deletedGroup = NewGroup("deleted-group");
  const std::string never = "00000000-0000-4000-8000-00000000dead";  // no such member ever existed
  for (const auto& [id, name] : std::vector<std::pair<std::string, std::string>>{
           {kept, "kept"}, {deleted, "deleted"}, {disabled, "disabled"}, {never, "never"}}) {
    Hold("user", id, name);
  }
  Hold("group", keptGroup, "kept-group");
  Hold("group", deletedGroup, "deleted-group");
  // Rows without an id: one under a name nobody carries, one under a live name.
  ASSERT_TRUE(tdb_->Execute("INSERT INTO members_roles (member_id, member_name, member_type, role_name) VALUES "
                            "('', 'ghost', 'user', 'IAM Owner'), ('', 'kept', 'user', 'Admin')"));
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(identity_.client()->DeleteUser(ctx_, deleted));
  ASSERT_TRUE(identity_.client()->DeleteGroup(ctx_, deletedGroup));
  auto account = identity_.client()->GetUserByID(ctx_, disabled);
  ASSERT_TRUE(account);
  account->SetEnabled(false);
  ASSERT_TRUE(identity_.client()->UpdateUser(ctx_, *account));

  MemberSync sync(identity_.client(), records_, cleanup_, nullptr, std::chrono::seconds(60));
  auto report = sync.RunOnce(ctx_);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->UsersDeleted, 2);  // "deleted" and the id that never existed
  EXPECT_EQ(report->GroupsDeleted, 1);
  EXPECT_EQ(report->UsersDisabled, 1);
  EXPECT_EQ(report->UnkeyedBindingsRemoved, 1);

  EXPECT_EQ(Held(deleted), "0 0 0 0 0 ");
  EXPECT_EQ(Held(never), "0 0 0 0 0 ");
  EXPECT_EQ(Held(deletedGroup), "0 0 0 0 0 ");
  EXPECT_EQ(Held(kept), "1 1 1 1 1 ");
  EXPECT_EQ(Held(keptGroup), "1 1 0 0 0 ");
  EXPECT_EQ(Held(disabled), "1 1 1 1 1 ") << "a disabled account keeps its records";
  EXPECT_EQ(EnabledCredentials(disabled), "0 0");
  EXPECT_EQ(EnabledCredentials(kept), "1 1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM members_roles WHERE member_id = '' AND member_name = 'ghost'"), "0");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM members_roles WHERE member_id = '' AND member_name = 'kept'"), "1");

  // A second run finds nothing left to do.
  auto again = sync.RunOnce(ctx_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->UsersDeleted + again->GroupsDeleted + again->UsersDisabled + again->UnkeyedBindingsRemoved, 0);
}

// Tokens and keys carry no enabled flag of their owner's choosing: they all
// follow the account, so an enable gives back every one the disable took.
TEST_P(MemberSyncDBTest, AnAccountEnabledAgainInTheIdentityServerGetsItsTokensAndKeysBack) {
  const std::string back = NewUser("back"), kept = NewUser("kept");
  Hold("user", back, "back");
  Hold("user", kept, "kept");
  ASSERT_FALSE(HasFatalFailure());
  MemberSync sync(identity_.client(), records_, cleanup_, nullptr, std::chrono::seconds(60));

  SetEnabled(back, false);
  auto off = sync.RunOnce(ctx_);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_EQ(off->UsersDisabled, 1);
  EXPECT_EQ(EnabledCredentials(back), "0 0");
  EXPECT_EQ(AccountCheck(back), "account disabled");

  SetEnabled(back, true);
  auto on = sync.RunOnce(ctx_);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_EQ(on->UsersEnabled, 1);
  EXPECT_EQ(on->UsersDisabled, 0);
  EXPECT_EQ(EnabledCredentials(back), "1 1");
  EXPECT_EQ(AccountCheck(back), "ok");
  EXPECT_EQ(EnabledCredentials(kept), "1 1");
  auto again = sync.RunOnce(ctx_);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->UsersEnabled + again->UsersDisabled, 0);

  // The event intake's path: the disable's clean-up, then the enable's.
  SetEnabled(back, false);
  ASSERT_TRUE(cleanup_->UserDisabled(ctx_, back));
  EXPECT_EQ(EnabledCredentials(back), "0 0");
  EXPECT_EQ(AccountCheck(back), "account disabled");
  SetEnabled(back, true);
  ASSERT_TRUE(cleanup_->UserEnabled(ctx_, back));
  EXPECT_EQ(EnabledCredentials(back), "1 1");
  EXPECT_EQ(AccountCheck(back), "ok");
}

// An enable event read before the account was disabled again, or after it
// was deleted, enables nothing: the account is read again under its lock.
TEST_P(MemberSyncDBTest, AnEnableThatNoLongerHoldsEnablesNothing) {
  const std::string user = NewUser("again-off"), gone = NewUser("gone");
  Hold("user", user, "again-off");
  Hold("user", gone, "gone");
  ASSERT_FALSE(HasFatalFailure());
  SetEnabled(user, false);
  ASSERT_TRUE(cleanup_->UserDisabled(ctx_, user));
  EXPECT_TRUE(cleanup_->UserEnabled(ctx_, user));
  EXPECT_EQ(EnabledCredentials(user), "0 0");

  ASSERT_TRUE(cleanup_->UserDisabled(ctx_, gone));
  ASSERT_TRUE(identity_.client()->DeleteUser(ctx_, gone));
  EXPECT_TRUE(cleanup_->UserEnabled(ctx_, gone));
  EXPECT_EQ(EnabledCredentials(gone), "0 0");
}

// Enables released together with a disable done in the identity server and
// followed by its clean-up (as its event runs it): whichever order the
// member's lock gives them, the account ends disabled with its tokens and
// keys off.
TEST_P(MemberSyncDBTest, EnablesRacingADisableLeaveTheCredentialsOff) {
  const std::string user = NewUser("racer");
  Hold("user", user, "racer");
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kEnables = 24;
  std::latch start(kEnables + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kEnables; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto r = cleanup_->UserEnabled(ctx_, user);
      EXPECT_TRUE(r) << r.error().text();
    });
  }
  threads.emplace_back([&] {
    start.arrive_and_wait();
    SetEnabled(user, false);
    auto r = cleanup_->UserDisabled(ctx_, user);
    EXPECT_TRUE(r) << r.error().text();
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(EnabledCredentials(user), "0 0");
}

TEST_P(MemberSyncDBTest, AnIdentityServerThatCannotBeReadRemovesNothing) {
  const std::string user = NewUser("stays");
  Hold("user", user, "stays");
  ASSERT_FALSE(HasFatalFailure());
  // The user is gone from the identity server the platform reads, and that
  // server cannot be reached.
  ASSERT_TRUE(identity_.client()->DeleteUser(ctx_, user));
  auto conf = testsupport::ProductKeycloakConfig();
  conf.url = "http://127.0.0.1:1";  // nothing listens there
  conf.requestTimeoutSeconds = 2;
  auto down = keycloak::NewKeycloakClient(conf);
  ASSERT_TRUE(down) << down.error().text();

  MemberSync sync(*down, records_, cleanup_, nullptr, std::chrono::seconds(60));
  auto report = sync.RunOnce(ctx_);
  EXPECT_FALSE(report);
  (*down)->Close();
  EXPECT_EQ(Held(user), "1 1 1 1 1 ");
  EXPECT_EQ(EnabledCredentials(user), "1 1");
}

// A stop ends a comparison in the middle of a long listing: every page of
// accounts is slow and small, and the stop comes once the listing is under
// way. Stop returns before the listing would have finished, and the run
// removes nothing (its listing was partial).
TEST_P(MemberSyncDBTest, AStopEndsAComparisonBetweenThePagesOfItsListing) {
  constexpr int kUsers = 120;
  constexpr int64_t kPage = 4;  // 30 pages of accounts
  const std::string held = NewUser("held");
  for (int i = 0; i < kUsers; ++i) NewUser("many-" + std::to_string(i));
  Hold("user", held, "held");
  ASSERT_FALSE(HasFatalFailure());
  auto control = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request r;
    r.method = method;
    r.path = path;
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    r.body = body;
    return identity_.server().Handle(r);
  };
  // Every read of the identity server takes a while.
  ASSERT_EQ(control("POST", "/_standin/faults",
                    nlohmann::json{{"method", "GET"}, {"status", 0}, {"delayMs", 25}, {"times", 100000}}.dump())
                    .status / 100,
            2);
  ASSERT_EQ(control("DELETE", "/_standin/requests").status / 100, 2);
  // Account pages read so far.
  auto pages = [&] {
    auto log = nlohmann::json::parse(control("GET", "/_standin/requests").body, nullptr, false);
    size_t n = 0;
    if (!log.is_array()) return n;
    for (const auto& e : log) {
      const std::string path = e.value("path", "");
      const std::string tail = "/realms/orvane/users";
      if (e.value("method", "") == "GET" && path.size() >= tail.size() &&
          path.compare(path.size() - tail.size(), tail.size(), tail) == 0) {
        ++n;
      }
    }
    return n;
  };

  MemberSync sync(identity_.client(), records_, cleanup_, nullptr, std::chrono::milliseconds(1), kPage);
  sync.Start();
  ASSERT_TRUE(testsupport::Eventually([&] { return pages() >= 2; }, std::chrono::seconds(30)));
  sync.Stop();
  const size_t read = pages();
  EXPECT_LT(read, static_cast<size_t>(kUsers / kPage)) << "the stop waited for the whole listing";
  EXPECT_EQ(pages(), read) << "nothing is read once Stop has returned";
  EXPECT_EQ(Held(held), "1 1 1 1 1 ");
}

INSTANTIATE_TEST_SUITE_P(Engines, MemberSyncDBTest, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<testsupport::Engine>>);

}  // namespace member_sync_db_test
}  // namespace orvane::service
