// The API server while its database goes and comes back, on both engines:
// after the server ended every connection (as a restart does, also twice
// within a second) the next requests all succeed; while the database is
// away, requests that need it answer 503 with our text and nothing of the
// database's address or driver, and succeed again once it is back. The
// identity server away answers the same way. Writers meanwhile the server
// ends busy connections get no 503.
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "test/e2e/system_fixture.h"
#include "test/support/eventually.h"
#include "test/support/tcp_relay.h"

namespace orvane::e2e::database_recovery_e2e_test {
namespace {

using namespace std::chrono_literals;
using testsupport::Engine;

class DatabaseRecoveryE2E : public SystemFixture, public ::testing::WithParamInterface<Engine> {
 protected:
  // The system on a fresh database of the engine, reached through a relay
  // the test can stop; the administrator's token once it is allowed.
  void StartOnEngine(bool controllerManager = true) {
    if (GetParam() == Engine::kMysql) {
      auto db = testsupport::TestDatabase::Create(Engine::kMysql);
      ASSERT_TRUE(db) << db.error().text();
      db_.emplace(std::move(*db));
    }
    relay_ = testsupport::TcpRelay::Start(static_cast<uint16_t>(testsupport::Settings(GetParam()).port));
    ASSERT_NE(relay_, nullptr);
    values_.database_driver = std::string(testsupport::EngineName(GetParam()));
    values_.database_dsn = RelayedDsn();
    StartSystem(controllerManager);
    ASSERT_FALSE(HasFatalFailure());
    admin_ = AdminToken();
    ASSERT_TRUE(testsupport::Eventually([&] { return Send("GET", Api("folders/1"), "", admin_).status == 200; }, 60s))
        << api_.Log();
    Reply parent = Send("POST", Api("folders"), R"({"alias":"recovery-parent","parentFolderId":1})", admin_);
    ASSERT_EQ(parent.status, 200) << parent.body;
    parent_ = std::to_string(parent.json().value("folderId", 0));
    ASSERT_NE(parent_, "0") << parent.body;
  }

  std::string RelayedDsn() const {
    const auto s = testsupport::Settings(GetParam());
    const std::string at = "127.0.0.1:" + std::to_string(relay_->port());
    if (GetParam() == Engine::kMysql) {
      return s.user + ":" + s.password + "@tcp(" + at + ")/" + db_->name() + "?parseTime=true&loc=Local&charset=utf8mb4";
    }
    return "postgres://" + s.user + ":" + s.password + "@" + at + "/" + db_->name() + "?sslmode=disable";
  }

  // The requests of a console session, one after another: reads of the
  // tree and the roles, and new folders under the parent. Each reply as
  // "<status> <method> <path>[: body]".
  std::vector<std::string> Sequence(const std::string& tag, int count) {
    std::vector<std::string> failed;
    for (int i = 0; i < count; ++i) {
      std::string method = "GET", path, body;
      switch (i % 4) {
        case 0:
          method = "POST", path = "folders";
          body = R"({"alias":")" + tag + "-" + std::to_string(i) + R"(","parentFolderId":)" + parent_ + "}";
          break;
        case 1: path = "folders/" + parent_; break;
        case 2: path = "roles?page=1&page_size=10"; break;
        default: path = "folders/" + parent_ + "/members-roles?page=1&pageSize=10";
      }
      Reply r = Send(method, Api(path), body, admin_);
      statuses_.push_back(r.status);
      if (r.status != 200) failed.push_back(std::to_string(r.status) + " " + method + " " + path + ": " + r.body);
    }
    return failed;
  }

  std::unique_ptr<testsupport::TcpRelay> relay_;
  std::string admin_, parent_;
  std::vector<int> statuses_;
};

TEST_P(DatabaseRecoveryE2E, RequestsAfterTheServerEndedEveryConnectionSucceed) {
  StartOnEngine();
  ASSERT_FALSE(HasFatalFailure());
  // Connections of the pool idle, then the server ends them all.
  EXPECT_TRUE(Sequence("warm", 8).empty());
  auto ended = db_->EndOtherConnections();
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_GT(*ended, 0);
  statuses_.clear();
  auto failed = Sequence("after-end", 20);
  EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
  std::printf("statuses after the connections were ended: %s\n", ::testing::PrintToString(statuses_).c_str());

  // Twice within a second: ended, one request, ended again.
  ASSERT_TRUE(db_->EndOtherConnections());
  EXPECT_EQ(Send("GET", Api("folders/" + parent_), "", admin_).status, 200);
  ASSERT_TRUE(db_->EndOtherConnections());
  // And the relay cut every connection the way a restart cuts them.
  relay_->Stop();
  ASSERT_TRUE(relay_->Resume());
  statuses_.clear();
  failed = Sequence("after-restarts", 20);
  EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
  std::printf("statuses after two ends and a cut: %s\n", ::testing::PrintToString(statuses_).c_str());
}

// Sixty clients create and rename folders while the server ends every
// connection of the database, round after round (a round once every client
// finished a request begun after the round before, so no request meets
// two): with the database up no request answers 503. A write whose
// connection was ended before its commit runs again; one whose commit got
// no answer says its outcome is unknown. Every folder answered as created
// is stored once, and a rename answered as done is the folder's name.
TEST_P(DatabaseRecoveryE2E, WritersGetNo503WhileTheServerEndsBusyConnections) {
  StartOnEngine(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kWriters = 60;
  constexpr int kRounds = 20;
  constexpr const char* kUnknown = "the database did not confirm the commit: the outcome of the write is unknown";
  // Each client's own folder, the one it renames.
  std::vector<std::string> own(kWriters);
  for (int t = 0; t < kWriters; ++t) {
    Reply r = Send("POST", Api("folders"),
                   R"({"alias":"own-)" + std::to_string(t) + R"(","parentFolderId":)" + parent_ + "}", admin_);
    ASSERT_EQ(r.status, 200) << r.body;
    own[t] = std::to_string(r.json().value("folderId", 0));
  }

  std::mutex mu;
  std::condition_variable cv;
  int rounds_ended = 0;
  bool stop = false;
  std::vector<int> finished_after(kWriters, -1);
  std::vector<std::string> created, failures;
  int unknown = 0, requests = 0;
  // Per client: the alias of its last rename and whether it was answered 200.
  std::vector<std::pair<std::string, bool>> last_rename(kWriters);
  auto writer = [&](int t) {
    for (int n = 0;; ++n) {
      int began;
      {
        std::lock_guard lock(mu);
        if (stop) return;
        began = rounds_ended;
      }
      const bool create = n % 2 == 0;
      const std::string alias = (create ? "new-" : "renamed-") + std::to_string(t) + "-" + std::to_string(n);
      Reply r = create ? Send("POST", Api("folders"), R"({"alias":")" + alias + R"(","parentFolderId":)" + parent_ + "}",
                              admin_)
                       : Send("PUT", Api("folders/" + own[t]), R"({"alias":")" + alias + R"("})", admin_);
      std::lock_guard lock(mu);
      ++requests;
      if (r.status == 200) {
        if (create) created.push_back(alias);
      } else if (r.status == 500 && r.json().value("message", "") == kUnknown) {
        ++unknown;
      } else {
        failures.push_back(std::to_string(r.status) + " " + alias + ": " + r.body);
      }
      if (!create) last_rename[t] = {alias, r.status == 200};
      finished_after[t] = std::max(finished_after[t], began);
      cv.notify_all();
    }
  };
  std::vector<std::jthread> writers;
  for (int t = 0; t < kWriters; ++t) writers.emplace_back(writer, t);
  int ended_total = 0;
  for (int round = 0; round < kRounds; ++round) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] {
        return std::all_of(finished_after.begin(), finished_after.end(), [&](int b) { return b >= rounds_ended; });
      });
    }
    auto ended = db_->EndOtherConnections();
    ASSERT_TRUE(ended) << ended.error().text();
    ended_total += *ended;
    std::lock_guard lock(mu);
    ++rounds_ended;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  writers.clear();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failed: " << ::testing::PrintToString(failures);
  EXPECT_GT(ended_total, kRounds) << "the rounds ended no busy connection";
  ASSERT_FALSE(created.empty());
  std::string listed;
  for (const auto& alias : created) listed += (listed.empty() ? "'" : ",'") + alias + "'";
  const std::string text = GetParam() == Engine::kMysql ? "CHAR" : "TEXT";
  auto stored = db_->QueryText("SELECT CAST(COUNT(*) AS " + text + ") FROM folders WHERE alias IN (" + listed + ")");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored, std::to_string(created.size()));
  auto twice = db_->QueryText("SELECT CAST(COUNT(*) - COUNT(DISTINCT alias) AS " + text +
                              ") FROM folders WHERE alias LIKE 'new-%'");
  ASSERT_TRUE(twice) << twice.error().text();
  EXPECT_EQ(*twice, "0");
  for (int t = 0; t < kWriters; ++t) {
    if (!last_rename[t].second) continue;
    auto alias = db_->QueryText("SELECT alias FROM folders WHERE id = " + own[t]);
    EXPECT_EQ(alias.value_or(""), last_rename[t].first) << "folder " << own[t];
  }
  std::printf("requests %d, folders created %zu, outcomes unknown %d, connections ended %d\n", requests,
              created.size(), unknown, ended_total);
}

TEST_P(DatabaseRecoveryE2E, DatabaseAwayAnswers503WithOurTextThenServesAgain) {
  StartOnEngine();
  ASSERT_FALSE(HasFatalFailure());
  relay_->Stop();
  const std::string dbPort = std::to_string(testsupport::Settings(GetParam()).port);
  const std::string relayPort = std::to_string(relay_->port());
  for (const auto& [method, path, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "folders", R"({"alias":"while-away","parentFolderId":)" + parent_ + "}"},
           {"GET", "folders/" + parent_, ""},
           {"GET", "roles?page=1&page_size=10", ""},
           {"GET", "folders/" + parent_ + "/members-roles?page=1&pageSize=10", ""},
       }) {
    SCOPED_TRACE(method + " " + path);
    Reply r = Send(method, Api(path), body, admin_);
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.json().value("message", ""), "the database is not reachable") << r.body;
    for (const std::string& leak : {std::string("127.0.0.1"), relayPort, dbPort, std::string("connect"),
                                    std::string("postgres"), std::string("mysql"), std::string("MariaDB")}) {
      EXPECT_EQ(r.body.find(leak), std::string::npos) << leak << " in " << r.body;
    }
  }
  EXPECT_NE(api_.Log().find("the database is not reachable"), std::string::npos);

  ASSERT_TRUE(relay_->Resume());
  statuses_.clear();
  auto failed = Sequence("back", 20);
  EXPECT_TRUE(failed.empty()) << ::testing::PrintToString(failed);
}

TEST_P(DatabaseRecoveryE2E, IdentityServerAwayAnswers503WithOurText) {
  StartOnEngine();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(Send("GET", Api("users?page=1&pageSize=10"), "", admin_).status, 200);
  identity_.Signal(SIGKILL);
  (void)identity_.Wait(10s);
  Reply r = Send("GET", Api("users?page=1&pageSize=10"), "", admin_);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.json().value("message", ""), "the identity server is not reachable") << r.body;
  EXPECT_EQ(r.body.find("127.0.0.1"), std::string::npos) << r.body;
  // What needs only the database still serves.
  EXPECT_EQ(Send("GET", Api("folders/" + parent_), "", admin_).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseRecoveryE2E, ::testing::ValuesIn(testsupport::AllEngines()),
                         testsupport::EngineParamName<::testing::TestParamInfo<Engine>>);

}  // namespace
}  // namespace orvane::e2e::database_recovery_e2e_test
