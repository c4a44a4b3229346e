// The audit log under pressure, with the real processes: the API server
// recording into the real `orvane auditserver` over a fresh PostgreSQL audit
// database. Anonymous callers flooding the external-audit route with huge
// names crowd out no administrator record; a burst of large records is
// stored cut and auditing goes on; records queued during an outage of the
// audit server survive a restart of the API server.
#include <atomic>
#include <thread>

#include "pkg/base/gofmt.h"
#include "pkg/http/client.h"
#include "test/e2e/audit_server_fixture.h"

namespace orvane::e2e::audit_flood_e2e_test {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "e2e-audit-flood-token";
constexpr auto kPatience = 90s;
// The name column's width: a longer name is stored as its first 1023
// characters and the mark.
constexpr int kNameChars = 1024;

class AuditFloodE2E : public AuditServerFixture {
 public:
  AuditFloodE2E() : AuditServerFixture(kToken) {}

 protected:
  void SetUp() override {
    AuditServerFixture::SetUp();
    if (HasFatalFailure()) return;
    WriteAuditServerConfig({});
    UseAuditDatabase(audit_db_->dsn(), 2);
    api_env_["ORVANE_AUDIT_SERVER_HOST"] = AuditAddress();
    api_env_["ORVANE_AUDIT_SERVER_TOKEN"] = kToken;
  }

  // No limit on the records of anonymous callers: the tests that flood on
  // purpose from one address.
  void UnlimitedPublicRecords() {
    for (const char* name : {"ORVANE_AUDIT_PUBLIC_RECORDS_PER_MINUTE", "ORVANE_AUDIT_PUBLIC_BURST",
                             "ORVANE_AUDIT_PUBLIC_TOTAL_RECORDS_PER_MINUTE", "ORVANE_AUDIT_PUBLIC_TOTAL_BURST"}) {
      api_env_[name] = "100000000";
    }
  }

  int64_t Count(const std::string& where) {
    auto n = audit_db_->QueryText("SELECT count(*) FROM audits WHERE " + where);
    return n && !n->empty() ? std::stoll(*n) : -1;
  }
  // An identity-server page event with `name` as its resource name.
  Reply External(const std::string& name) const {
    return Send("GET", Api("audits/external?externalType=loginFailed&code=401&resourceName=" + name));
  }
  // What the API server logged as it closed its audit client.
  bool ClosedWithNothingUnsent() { return api_.Log().find("\"leftUnsent\": 0}") != std::string::npos; }
};

// Three anonymous loops send 70 KB names as fast as they can while the
// administrator makes 40 audited calls: every one of the 40 is stored, and
// so is every anonymous record that was taken (answered 200), cut to its
// column; what went over the caller's rate was answered 429.
TEST_F(AuditFloodE2E, AnonymousFloodsCrowdOutNoAdministratorRecord) {
  // A small burst, so that the loops surely outrun it.
  api_env_["ORVANE_AUDIT_PUBLIC_RECORDS_PER_MINUTE"] = "60";
  api_env_["ORVANE_AUDIT_PUBLIC_BURST"] = "10";
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();

  std::atomic<bool> done{false};
  std::atomic<int> taken{0}, limited{0}, other{0};
  std::vector<std::jthread> floods;
  for (int k = 0; k < 3; ++k) {
    floods.emplace_back([&, k] {
      const std::string name = "flood" + std::to_string(k) + std::string(70 * 1000, 'x');
      while (!done || taken + limited < 40) {
        const int status = External(name).status;
        (status == 200 ? taken : status == 429 ? limited : other)++;
      }
    });
  }
  for (int i = 0; i < 40; ++i) {
    const std::string alias = "flood-admin-" + std::to_string(i);
    Reply r = Send("POST", Api("workspaces"),
                   R"({"alias":")" + alias + R"(","parentFolderId":1})", admin);
    EXPECT_NE(r.status, 0) << r.body;
  }
  done = true;
  floods.clear();
  EXPECT_GT(taken.load(), 0);
  EXPECT_GT(limited.load(), 0) << "one address is held to its rate";
  EXPECT_EQ(other.load(), 0);

  ASSERT_TRUE(Eventually([&] { return Count("audit_name = 'Create-Workspace'") == 40; }, kPatience))
      << Count("audit_name = 'Create-Workspace'") << "\n" << api_.Log() << "\n" << audit_.Log();
  EXPECT_EQ(Count("audit_name = 'Create-Workspace' AND resource_name LIKE 'flood-admin-%' AND \"user\" = '" +
                  values_.admin_username + "'"),
            40);
  ASSERT_TRUE(Eventually([&] { return Count("audit_name = 'Login-User'") == taken.load(); }, kPatience))
      << Count("audit_name = 'Login-User'") << " of " << taken.load() << "\n" << audit_.Log();
  // Each of them cut to the column, on a character boundary, with the mark.
  EXPECT_EQ(Count("audit_name = 'Login-User' AND char_length(resource_name) = " + std::to_string(kNameChars) +
                  " AND resource_name LIKE 'flood_x%' AND right(resource_name, 1) = '…'"),
            taken.load());
}

// A burst of records of 60 KB names, 6 MB in all, just before a shutdown:
// every one is stored, cut; an audited call after the burst is stored too;
// the API server stops well within its grace periods, its queue sent.
TEST_F(AuditFloodE2E, ABurstOfLargeRecordsIsStoredCutAndAuditingGoesOn) {
  UnlimitedPublicRecords();
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  const std::string admin = AdminToken();

  const int burst = 100;
  std::vector<std::jthread> senders;
  std::atomic<int> taken{0};
  for (int k = 0; k < 4; ++k) {
    senders.emplace_back([&, k] {
      for (int i = k; i < burst; i += 4) {
        const std::string name = "burst" + std::to_string(i) + "-" + std::string(60 * 1000, 'y');
        if (External(name).status == 200) ++taken;
      }
    });
  }
  senders.clear();
  ASSERT_EQ(taken.load(), burst);
  Reply after = Send("POST", Api("workspaces"), R"({"alias":"after-the-burst","parentFolderId":1})", admin);
  EXPECT_NE(after.status, 0) << after.body;

  const auto start = std::chrono::steady_clock::now();
  Stop(api_);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 10s) << api_.Log();
  EXPECT_TRUE(ClosedWithNothingUnsent()) << api_.Log();

  ASSERT_TRUE(Eventually([&] { return Count("audit_name = 'Login-User'") == burst; }, kPatience))
      << Count("audit_name = 'Login-User'") << "\n" << api_.Log() << "\n" << audit_.Log();
  EXPECT_EQ(Count("audit_name = 'Login-User' AND char_length(resource_name) = " + std::to_string(kNameChars) +
                  " AND right(resource_name, 1) = '…'"),
            burst);
  EXPECT_EQ(Count("resource_name = 'after-the-burst'"), 1);
}

// 6,000 records queued while the audit server is away; it comes back and
// the API server is restarted at once: its shutdown sends all 6,000, in
// batches, and nothing is counted as left unsent.
TEST_F(AuditFloodE2E, RecordsQueuedDuringAnOutageSurviveARestartOfTheApiServer) {
  UnlimitedPublicRecords();
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(External("before-the-outage").status, 200);
  ASSERT_TRUE(Eventually([&] { return Count("resource_name = 'before-the-outage'") == 1; }, kPatience))
      << audit_.Log();

  Stop(audit_);
  const int queued = 6000;
  std::vector<std::jthread> senders;
  std::atomic<int> taken{0};
  for (int k = 0; k < 6; ++k) {
    senders.emplace_back([&, k] {
      for (int i = k; i < queued; i += 6) {
        if (External("outage-" + std::to_string(i)).status == 200) ++taken;
      }
    });
  }
  senders.clear();
  ASSERT_EQ(taken.load(), queued);

  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  Stop(api_);
  EXPECT_TRUE(ClosedWithNothingUnsent()) << api_.Log();
  StartApiServer();
  ASSERT_FALSE(HasFatalFailure());

  ASSERT_TRUE(Eventually([&] { return Count("resource_name LIKE 'outage-%'") == queued; }, kPatience))
      << Count("resource_name LIKE 'outage-%'") << "\n" << api_.Log() << "\n" << audit_.Log();
  EXPECT_EQ(Count("resource_name LIKE 'outage-%'"), queued);
  auto distinct = audit_db_->QueryText("SELECT count(DISTINCT resource_name) FROM audits WHERE resource_name LIKE 'outage-%'");
  ASSERT_TRUE(distinct);
  EXPECT_EQ(*distinct, std::to_string(queued));
}

}  // namespace
}  // namespace orvane::e2e::audit_flood_e2e_test
