// Audit events stored once however often they are delivered: the real
// `orvane auditserver` over a fresh PostgreSQL audit database, killed
// (SIGKILL) and started again while the audit client library sends to it
// as the API server does, and batches of every intake sent a second time
// as a sender does when the answer to the first send was lost; only such
// resends are dropped: other events under a used id, and one id from
// several senders, are all stored.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <zlib.h>

#include <functional>
#include <thread>

#include "api/auditsdk/v1alpha1/audit_client.h"
#include "api/protogen/v1alpha1/batchaudit/batchaudit.grpc.pb.h"
#include "pkg/base/metadata.h"
#include "pkg/jwt/base64url.h"
#include "test/e2e/audit_server_fixture.h"
#include "test/support/gzip_text.h"

namespace orvane::e2e::audit_repeat_e2e_test {
namespace {

namespace sdk = auditsdk::v1alpha1;
constexpr char kToken[] = "e2e-audit-repeat-token";
constexpr auto kPatience = 90s;

class AuditRepeatE2E : public AuditServerFixture {
 public:
  AuditRepeatE2E() : AuditServerFixture(kToken) {}

 protected:
  void SetUp() override {
    AuditServerFixture::SetUp();
    if (HasFatalFailure()) return;
    WriteAuditServerConfig({});
  }

  int64_t Count(const std::string& sql) {
    auto n = audit_db_->QueryText(sql);
    return n && !n->empty() ? std::stoll(*n) : -1;
  }

  // The client as the API server builds it: the library's defaults (batches
  // of at most 100, attempts of 2 s, its own backoff), the intake token.
  std::shared_ptr<sdk::types::AuditInterface> Client() {
    sdk::types::BatchConfig c = sdk::DefaultConfig("orvane");
    c.Host = AuditAddress();
    sdk::SdkOptions o;
    o.grpc.bearer_token = kToken;
    auto client = sdk::NewAuditSdk(c, [](std::shared_ptr<sdk::ErrorQueue> q) {
      return std::jthread([q](std::stop_token stop) { while (q->Take(stop)) {} });
    }, o);
    EXPECT_TRUE(client);
    return client ? *client : nullptr;
  }
  static Context Request() {
    IncomingMetadata in;
    in.md.Append("x-real-ip", "10.20.30.40");
    in.md.Append("authorization", "Bearer " + jwt::Base64UrlEncode(R"({"alg":"RS256"})") + "." +
                                      jwt::Base64UrlEncode(R"({"preferred_username":"rita"})") + ".c2ln");
    return Context::Background().WithValue(std::move(in));
  }
  static sdk::types::Audit Event(const std::string& name) {
    sdk::types::Audit a;
    a.RequestURI = "/v1alpha1.workspace.Workspace/Create";
    a.Verb = "Create";
    a.ObjectRef.Name = name;
    a.ObjectRef.Resource = "Workspace";
    a.ResponseStatus.Code = 200;
    a.RequestReceivedTimestamp = sdk::types::Timestamp::Now();
    return a;
  }
  void KillAndRestart() {
    audit_.Signal(SIGKILL);
    ASSERT_TRUE(audit_.Wait(10s).has_value());
    StartAuditServer();
  }
};

TEST_F(AuditRepeatE2E, AServerKilledDuringIntakeStoresEveryEventOnce) {
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  auto client = Client();
  ASSERT_TRUE(client);
  const int total = 4000;
  // Rounds of events written at once, so the client sends batch after
  // batch, each round ended by a kill a few milliseconds in: a batch is
  // under way at every kill, now and then stored with its answer lost,
  // which the client sends again as in production. The next round waits
  // for the client to be sending again (it pauses before a new attempt).
  const int rounds = 5;
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < total / rounds; ++i) {
      client->WriteAudit(Request(), Event("r-" + std::to_string(round) + "-" + std::to_string(i)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + round));
    const uint64_t sent = client->Counters().sent;
    KillAndRestart();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Eventually([&] { return client->Counters().sent > sent; }, kPatience)) << audit_.Log();
  }
  ASSERT_TRUE(Eventually([&] { return client->Counters().sent == static_cast<uint64_t>(total); }, kPatience))
      << client->Counters().sent << " sent\n" << audit_.Log();
  client->CloseAudit();
  const auto counters = client->Counters();
  EXPECT_EQ(counters.sent, static_cast<uint64_t>(total));
  EXPECT_EQ(counters.dropped_full + counters.dropped_refused + counters.left_unsent, 0u);
  EXPECT_EQ(Count("SELECT count(*) FROM audits"), total) << audit_.Log();
  EXPECT_EQ(Count("SELECT count(DISTINCT resource_name) FROM audits"), total);
  EXPECT_EQ(Count("SELECT count(*) FROM audits WHERE event_id IS NULL"), 0);
}

TEST_F(AuditRepeatE2E, ABatchSentAgainIsAnsweredAsStoredAndStoredOnce) {
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  auto stub = ::v1alpha1::batchaudit::BatchAudits::NewStub(
      grpc::CreateChannel(AuditAddress(), grpc::InsecureChannelCredentials()));
  auto grpc_batch = [&](const std::string& lines) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    cc.AddMetadata("authorization", std::string("Bearer ") + kToken);
    ::v1alpha1::batchaudit::BatchInsertAuditsRequest req;
    req.set_audits(lines);
    ::v1alpha1::batchaudit::BatchInsertAuditsResponse resp;
    const grpc::Status st = stub->BatchInsertAudits(&cc, req, &resp);
    return st.ok() && resp.refusedcount() == 0 ? 200 : 500 + st.error_code();
  };
  auto rest_batch = [&](const std::string& lines) {
    return Send("POST", AuditUrl("/apis/orvane.io/v1alpha1/audits/batch"), Json{{"audits", lines}}.dump(), kToken)
        .status;
  };
  auto kube = [&](const std::string& body, const std::string& query) {
    return Send("POST", AuditUrl("/apis/orvane.io/audits/batch" + query), body, kToken, "application/octet-stream")
        .status;
  };
  // `patch` changes the event: another sender (apiVersion, clusterName) or
  // another event (verb, user, object).
  auto platform_line = [](const std::string& name, const std::string& id, const Json& patch = Json::object()) {
    Json e = {{"apiVersion", "audit.orvane.io/v1"},
              {"verb", "Get"},
              {"user", {{"username", "sam"}}},
              {"objectRef", {{"name", name}, {"resource", "Role"}}},
              {"responseStatus", {{"code", 200}}},
              {"requestReceivedTimestamp", "2026-12-16T08:00:00.5Z"}};
    if (!id.empty()) e["auditID"] = id;
    e.merge_patch(patch);
    return e.dump() + "\n";
  };
  const Json other_event = {{"verb", "Delete"}, {"user", {{"username", "rita"}}}, {"objectRef", {{"name", "x-2"}}}};
  const std::string long_id = std::string(999, 'i');
  auto kube_event = [](const std::string& name, const std::string& id, const std::string& stage) {
    Json e = {{"kind", "Event"},
              {"apiVersion", "audit.k8s.io/v1"},
              {"stage", stage},
              {"verb", "get"},
              {"user", {{"username", "system:admin"}}},
              {"objectRef", {{"resource", "pods"}, {"name", name}}},
              {"responseStatus", {{"code", 200}}},
              {"requestReceivedTimestamp", "2026-12-16T08:00:00.5Z"}};
    if (!id.empty()) e["auditID"] = id;
    return e;
  };
  auto shipper = [](const std::string& cluster, const Json& event) {
    return Json{{"cluster_uuid", cluster}, {"log", event.dump()}}.dump() + "\n";
  };
  auto event_list = [](const std::vector<Json>& items) {  // "kind" first, as the webhook writes it
    return R"({"kind":"EventList","apiVersion":"audit.k8s.io/v1","items":)" + Json(items).dump() + "}";
  };

  struct Case {
    const char* name;
    const char* table;
    std::function<int()> send;  // one delivery; the HTTP-like status of its answer
    int64_t rows;               // rows of the case once sent twice
    size_t clashes = 0;         // clashes logged once each
  };
  const Case cases[] = {
      {"grpc lines with ids", "audits",
       [&] { return grpc_batch(platform_line("g-1", "id-g-1") + platform_line("g-2", "id-g-2")); }, 2},
      // An older sender: no ids; the same event is recognised by its content.
      {"rest lines without ids", "audits",
       [&] { return rest_batch(platform_line("o-1", "") + platform_line("o-2", "")); }, 2},
      {"gzip shipper lines", "kube_audits",
       [&] {
         return kube(testsupport::GzipText(shipper("cl-1", kube_event("s-1", "k-1", "ResponseComplete")) +
                                               shipper("cl-2", kube_event("s-1", "k-1", "ResponseComplete")) +
                                               shipper("cl-1", kube_event("s-2", "", "ResponseComplete")),
                                           Z_BEST_SPEED),
                     "");
       },
       3},  // one auditID from two clusters is two events
      {"webhook event list", "kube_audits",
       [&] {
         return kube(event_list({kube_event("w-1", "k-w", "RequestReceived"),
                                 kube_event("w-1", "k-w", "ResponseComplete")}),
                     "?cluster=cl-3");
       },
       2},  // the stages of one request are events of their own
      {"one id from two modules and two clusters", "audits",
       [&] {
         return grpc_batch(platform_line("m-1", "id-m") +
                           platform_line("m-1", "id-m", {{"apiVersion", "audit.other.io/v1"}}) +
                           platform_line("m-1", "id-m", {{"clusterName", "member-2"}}));
       },
       3},
      {"two events under one id from one sender", "audits",
       [&] { return grpc_batch(platform_line("x-1", "id-x") + platform_line("x-1", "id-x", other_event)); }, 2, 1},
      {"another event under a stored id", "audits",
       [&] { return rest_batch(platform_line("x-1", "id-x", {{"verb", "Update"}})); }, 1, 1},
      {"identical events with empty ids", "audits",
       [&] { return grpc_batch(platform_line("e-1", "") + platform_line("e-1", "") + platform_line("e-1", "")); },
       3},
      {"1,000-character ids", "audits",
       [&] {
         return grpc_batch(platform_line("l-1", long_id + "a") + platform_line("l-1", long_id + "b") +
                           platform_line("l-1", long_id + "a"));
       },
       2},  // cut to their column in the record, told apart by the whole id
      {"one event twice under its id in one batch", "audits",
       [&] { return grpc_batch(platform_line("d-1", "id-d") + platform_line("d-1", "id-d")); }, 1},
      {"kube: another event under one id and stage of a cluster", "kube_audits",
       [&] {
         Json other = kube_event("s-1", "k-1", "ResponseComplete");
         other["verb"] = "delete";
         return kube(testsupport::GzipText(shipper("cl-1", other), Z_BEST_SPEED), "");
       },
       1, 1},
  };
  auto clashes_logged = [&] {
    const std::string log = audit_.Log();
    size_t n = 0;
    for (size_t at = log.find("audit event id clash:"); at != std::string::npos;
         at = log.find("audit event id clash:", at + 1)) {
      ++n;
    }
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table(c.table);
    const int64_t before = Count("SELECT count(*) FROM " + table);
    const size_t clashes_before = clashes_logged();
    EXPECT_EQ(c.send(), 200) << audit_.Log();
    EXPECT_EQ(c.send(), 200) << audit_.Log();  // the repeat is answered as stored
    EXPECT_EQ(Count("SELECT count(*) FROM " + table) - before, c.rows);
    // The log is written as the server goes; the rows are in, so are its lines.
    EXPECT_EQ(clashes_logged() - clashes_before, c.clashes) << audit_.Log();
  }
}

}  // namespace
}  // namespace orvane::e2e::audit_repeat_e2e_test
