// The audit server as its callers meet it: the real `orvane auditserver`
// over a fresh PostgreSQL audit database, with the Kubernetes stand-in
// serving the container-management clusters. Platform batches from the
// audit client library and over REST, Kubernetes audit events from a log
// shipper (gzip) and from an audit webhook's event list, the intake token,
// an outage of the server with the client buffering, and hostile bodies
// (of which a platform batch refuses only the bad lines).
#include <grpcpp/grpcpp.h>
#include <zlib.h>

#include <fstream>
#include <future>

#include "api/auditsdk/v1alpha1/audit_client.h"
#include "api/protogen/v1alpha1/batchaudit/batchaudit.grpc.pb.h"
#include "pkg/base/gofmt.h"
#include "pkg/base/metadata.h"
#include "pkg/http/client.h"
#include "pkg/jwt/base64url.h"
#include "test/e2e/audit_server_fixture.h"
#include "test/support/gzip_text.h"

namespace orvane::e2e::audit_server_e2e_test {
namespace {

namespace sdk = auditsdk::v1alpha1;
constexpr char kToken[] = "e2e-audit-intake-token";
constexpr auto kPatience = 60s;

std::string Gzip(std::string_view text) { return testsupport::GzipText(text, Z_BEST_SPEED); }

Json KubeEvent(const std::string& verb, const std::string& name, int code) {
  return {{"kind", "Event"},
          {"apiVersion", "audit.k8s.io/v1"},
          {"level", "Metadata"},
          {"auditID", "a-" + name},
          {"stage", "ResponseComplete"},
          {"requestURI", "/api/v1/namespaces/default/pods/" + name},
          {"verb", verb},
          {"user", {{"username", "system:admin"}, {"groups", {"system:masters"}}}},
          {"sourceIPs", {"192.168.1.9"}},
          {"userAgent", "kubectl/v1.28"},
          {"objectRef", {{"resource", "pods"}, {"namespace", "default"}, {"name", name}, {"apiVersion", "v1"}}},
          {"responseStatus", {{"metadata", Json::object()}, {"code", code}}},
          {"requestReceivedTimestamp", "2026-12-16T08:00:00.123456Z"},
          {"stageTimestamp", "2026-12-16T08:00:00.223456Z"}};
}

std::string ShipperLine(const std::string& clusterId, const Json& event) {
  return Json{{"fluent.tag", "kube.audit"}, {"cluster_uuid", clusterId}, {"log", event.dump()}}.dump() + "\n";
}

class AuditServerE2E : public AuditServerFixture {
 public:
  AuditServerE2E() : AuditServerFixture(kToken) {}

 protected:
  void SetUp() override {
    AuditServerFixture::SetUp();
    if (HasFatalFailure()) return;
    WriteAuditServerConfig({.debug = true, .auditServerLines = "  kubeMaxBytes: 4194304\n  kubeMaxEvents: 1000\n"});
  }

  // POST of `body` to the Kubernetes intake.
  Reply PostKube(const std::string& body, const std::string& token = kToken, const std::string& query = "") {
    return Send("POST", AuditUrl("/apis/orvane.io/audits/batch" + query), body, token, "application/octet-stream");
  }
  Reply PostBatch(const std::string& lines, const std::string& token = kToken) {
    return Send("POST", AuditUrl("/apis/orvane.io/v1alpha1/audits/batch"), Json{{"audits", lines}}.dump(), token);
  }
  int64_t Count(const std::string& table, const std::string& where = "true") {
    auto n = audit_db_->QueryText("SELECT count(*) FROM " + table + " WHERE " + where);
    return n && !n->empty() ? std::stoll(*n) : -1;
  }
  std::string Text(const std::string& sql) {
    auto t = audit_db_->QueryText(sql);
    return t ? *t : "!" + t.error().text();
  }

  // A client of the library as a product module builds it, sending to this server.
  std::shared_ptr<sdk::types::AuditInterface> Client(int bufferSize = 10000, const std::string& token = kToken) {
    sdk::types::BatchConfig c = sdk::DefaultConfig("orvane");
    c.Host = AuditAddress();
    c.BufferSize = bufferSize;
    sdk::SdkOptions o;
    o.grpc.bearer_token = token;
    o.grpc.attempt_timeout = 1000ms;
    o.grpc.first_backoff = 100ms;
    o.buffer.sleep_time = 200ms;
    auto client = sdk::NewAuditSdk(c, [](std::shared_ptr<sdk::ErrorQueue> q) {
      return std::jthread([q](std::stop_token stop) { while (q->Take(stop)) {} });
    }, o);
    EXPECT_TRUE(client);
    return client ? *client : nullptr;
  }
  // The context of a request the client completes its events from: a
  // client address, a user agent and the caller's bearer token.
  static Context Request(const std::string& user) {
    IncomingMetadata in;
    in.md.Append("x-real-ip", "10.20.30.40");
    in.md.Append("grpcgateway-user-agent", "e2e-console/1.0");
    in.md.Append("authorization",
                 "Bearer " + jwt::Base64UrlEncode(R"({"alg":"RS256"})") + "." +
                     jwt::Base64UrlEncode(Json{{"preferred_username", user}, {"sub", "id-" + user}}.dump()) + ".c2ln");
    return Context::Background().WithValue(std::move(in));
  }
  static sdk::types::Audit Event(const std::string& verb, const std::string& name, int code) {
    sdk::types::Audit a;
    a.RequestURI = "/v1alpha1.workspace.Workspace/" + verb;
    a.Verb = verb;
    a.ObjectRef.Name = name;
    a.ObjectRef.Resource = "Workspace";
    a.ResponseStatus.Code = code;
    a.RequestReceivedTimestamp = sdk::types::Timestamp::Now();
    return a;
  }

};

TEST_F(AuditServerE2E, ClientLibraryAndRestBatchesLandInTheAuditTable) {
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  auto client = Client();
  ASSERT_TRUE(client);
  const int n = 500;
  for (int i = 0; i < n; ++i) {
    client->WriteAudit(Request("erin"), Event(i % 5 == 0 ? "Delete" : "Create", "ws-" + std::to_string(i),
                                              i % 5 == 0 ? 403 : 200));
  }
  ASSERT_TRUE(Eventually([&] { return Count("audits") == n; }, kPatience)) << Count("audits") << "\n" << audit_.Log();
  EXPECT_EQ(Text(R"(SELECT audit_name || '|' || resource_type || '|' || "user" || '|' || ip || '|' || client || '|' ||
                    q_product || '|' || cluster_name || '|' || status FROM audits WHERE resource_name = 'ws-7')"),
            "Create-Workspace|Workspace|erin|10.20.30.40|e2e-console/1.0|orvane|-|1");
  EXPECT_EQ(Count("audits", "status = 2"), n / 5);
  EXPECT_EQ(Count("audits", "detail LIKE '%\"requestURI\":\"/v1alpha1.workspace.Workspace/Create\"%'"), n - n / 5);
  client->CloseAudit();
  EXPECT_EQ(client->Counters().sent, static_cast<uint64_t>(n));

  // The REST form takes the same lines with the token, and nothing without it.
  std::string line = Json{{"apiVersion", "audit.tamsu.io/v1"},
                          {"verb", "Get"},
                          {"user", {{"username", "frank"}}},
                          {"sourceIPs", {"10.9.9.9"}},
                          {"objectRef", {{"name", "rest-1"}, {"resource", "Role"}}},
                          {"responseStatus", {{"code", 200}}},
                          {"requestReceivedTimestamp", "2026-03-01T23:30:00+08:00"}}
                         .dump();
  Reply ok = PostBatch(line + "\n");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Text("SELECT q_product || '|' || to_char(created_at, 'YYYY-MM-DD HH24:MI:SS') FROM audits "
                 "WHERE resource_name = 'rest-1'"),
            "tamsu|2026-03-01 15:30:00");
  for (const std::string token : {"", "wrong-token"}) {
    Reply refused = PostBatch(line + "\n", token);
    EXPECT_EQ(refused.status, 401) << refused.body;
  }
  // gRPC without the token: Unauthenticated.
  auto stub = ::v1alpha1::batchaudit::BatchAudits::NewStub(
      grpc::CreateChannel(AuditAddress(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext cc;
  cc.set_deadline(std::chrono::system_clock::now() + 10s);
  ::v1alpha1::batchaudit::BatchInsertAuditsRequest req;
  req.set_audits(line + "\n");
  ::v1alpha1::batchaudit::BatchInsertAuditsResponse resp;
  EXPECT_EQ(stub->BatchInsertAudits(&cc, req, &resp).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(Count("audits", "resource_name = 'rest-1'"), 1);
  EXPECT_EQ(Count("audits"), n + 1);
}

TEST_F(AuditServerE2E, KubernetesEventsLandWithTheirClustersName) {
  // The container-management module's cluster, known by its kube-system id.
  const std::string clusters = "/apis/cluster.lodmir.io/v1alpha1/clusters";
  Reply made = KubeCreate(clusters, Json{{"apiVersion", "cluster.lodmir.io/v1alpha1"},
                                         {"kind", "Cluster"},
                                         {"metadata", {{"name", "member-e2e"}}},
                                         {"spec", Json::object()}});
  ASSERT_TRUE(made.status == 200 || made.status == 201) << made.body;
  Json withStatus = made.json();
  withStatus["status"] = {{"kubeSystemId", "kube-system-e2e-uid"}};
  Reply status = Send("PUT", Kube(clusters + "/member-e2e/status"), withStatus.dump());
  ASSERT_EQ(status.status, 200) << status.body;
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());

  // Once the informer has the cluster, its events carry its name.
  int probe = 0;
  ASSERT_TRUE(Eventually([&] {
    const std::string name = "probe-" + std::to_string(++probe);
    if (PostKube(Gzip(ShipperLine("kube-system-e2e-uid", KubeEvent("get", name, 200)))).status != 200) return false;
    return Text("SELECT cluster_name FROM kube_audits WHERE resource_name = '" + name + "'") == "member-e2e";
  }, kPatience)) << audit_.Log();
  const int64_t before = Count("kube_audits");

  std::string body = ShipperLine("kube-system-e2e-uid", KubeEvent("create", "pod-a", 201)) +
                     ShipperLine("unknown-uid", KubeEvent("delete", "pod-b", 403)) + "this line is no record\n" +
                     ShipperLine("kube-system-e2e-uid", KubeEvent("patch", "pod-c", 200));
  Reply r = PostKube(Gzip(body));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), Json({{"message", ""}}));
  EXPECT_EQ(Count("kube_audits"), before + 3);
  EXPECT_EQ(Text(R"(SELECT audit_name || '|' || cluster_name || '|' || "user" || '|' || ip || '|' || client || '|' ||
                    status FROM kube_audits WHERE resource_name = 'pod-a')"),
            "create-pods|member-e2e|system:admin|192.168.1.9|kubectl/v1.28|1");
  EXPECT_EQ(Text("SELECT cluster_name || '|' || status FROM kube_audits WHERE resource_name = 'pod-b'"), "-|2");
  EXPECT_NE(Text("SELECT detail FROM kube_audits WHERE resource_name = 'pod-c'").find("\"clusterName\":\"member-e2e\""),
            std::string::npos);

  // A Kubernetes API server's audit webhook posts an EventList, its cluster
  // named in the address of its kubeconfig.
  std::string list = R"({"kind":"EventList","apiVersion":"audit.k8s.io/v1","metadata":{},"items":[)" +
                     KubeEvent("update", "pod-w1", 200).dump() + "," + KubeEvent("get", "pod-w2", 404).dump() + "]}";
  Reply hook = Send("POST", AuditUrl("/apis/orvane.io/audits/batch?cluster=kube-system-e2e-uid"), list, kToken);
  ASSERT_EQ(hook.status, 200) << hook.body;
  EXPECT_EQ(Text("SELECT string_agg(resource_name || ':' || cluster_name, ',' ORDER BY id) FROM kube_audits "
                 "WHERE resource_name LIKE 'pod-w%'"),
            "pod-w1:member-e2e,pod-w2:member-e2e");

  // Without the token: 401 and nothing stored.
  const int64_t stored = Count("kube_audits");
  for (const std::string token : {"", "wrong"}) {
    EXPECT_EQ(PostKube(Gzip(body), token).status, 401);
  }
  EXPECT_EQ(Count("kube_audits"), stored);
}

TEST_F(AuditServerE2E, AnOutageLosesNothingTheBufferHoldsAndCountsWhatOverflows) {
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  auto client = Client(/*bufferSize=*/300);
  ASSERT_TRUE(client);
  client->WriteAudit(Request("gina"), Event("Create", "before-outage", 200));
  ASSERT_TRUE(Eventually([&] { return Count("audits") == 1; }, kPatience)) << audit_.Log();

  Stop(audit_);
  const int written = 1000;
  for (int i = 0; i < written; ++i) client->WriteAudit(Request("gina"), Event("Create", "o-" + std::to_string(i), 200));
  const auto dropped = client->Counters().dropped_full;
  // The queue holds 300 and the batch under way at most 100 more.
  EXPECT_GE(dropped, static_cast<uint64_t>(written - 400));
  EXPECT_LT(dropped, static_cast<uint64_t>(written));

  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  const int64_t expected = written - static_cast<int64_t>(dropped);
  ASSERT_TRUE(Eventually([&] { return Count("audits", "resource_name LIKE 'o-%'") == expected; }, kPatience))
      << Count("audits", "resource_name LIKE 'o-%'") << " of " << expected << "\n" << audit_.Log();
  // Delivered once each, and the oldest first: what overflowed is the newest.
  EXPECT_EQ(Text("SELECT count(DISTINCT resource_name) FROM audits WHERE resource_name LIKE 'o-%'"),
            std::to_string(expected));
  EXPECT_EQ(Count("audits", "resource_name = 'o-0'"), 1);
  client->CloseAudit();
  EXPECT_EQ(client->Counters().sent, static_cast<uint64_t>(expected + 1));
}

TEST_F(AuditServerE2E, TheApiServersRecordsReachTheAuditTable) {
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  UseAuditDatabase(audit_db_->dsn(), 2);
  api_env_["ORVANE_AUDIT_SERVER_HOST"] = AuditAddress();
  api_env_["ORVANE_AUDIT_SERVER_TOKEN"] = kToken;
  StartSystem(/*controllerManager=*/false);
  ASSERT_FALSE(HasFatalFailure());

  // A sign-in with a code the identity server never issued: refused, and
  // recorded as a failed sign-in of nobody in particular.
  const std::string callback = "http://console.example/login/callback";
  Reply start = Send("GET", Api("login?callback_url=" + http::QueryEscape(callback)));
  ASSERT_EQ(start.status, 302) << start.body;
  const std::string location = start.headers["location"];
  const size_t at = location.find("state=");
  ASSERT_NE(at, std::string::npos) << location;
  const std::string state = location.substr(at + 6, location.find('&', at) - at - 6);
  Reply refused = Send("POST", Api("login"),
                       Json{{"code", "no-such-code"}, {"state", *http::Unescape(state, true)}, {"callbackUrl", callback}}
                           .dump());
  EXPECT_EQ(refused.status, 400) << refused.body;

  ASSERT_TRUE(Eventually([&] { return Count("audits", "audit_name = 'Login-User'") >= 1; }, kPatience))
      << api_.Log() << "\n" << audit_.Log();
  EXPECT_EQ(Text("SELECT resource_type || '|' || status || '|' || q_product || '|' || cluster_name || '|' || "
                 "(ip <> '') FROM audits WHERE audit_name = 'Login-User' ORDER BY id LIMIT 1"),
            "User|2|orvane|-|true");
}

TEST_F(AuditServerE2E, HostileBodiesAreRefusedClearlyAndStoreNothing) {
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  // A platform batch: only the lines that hold no readable event are
  // refused, each named in the answer.
  struct PlatformCase {
    const char* what;
    std::string lines;
    const char* reason;
  };
  const PlatformCase platform[] = {
      {"null", "null\n", "line 1: an audit event cannot be null"},
      {"malformed", "{\"verb\": tru\n", "line 1"},
      {"huge line", std::string(100000, 'x') + "\n", "line 1 is longer than 65536 bytes"},
  };
  for (const auto& c : platform) {
    Reply r = PostBatch(c.lines);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(r.json().value("refusedCount", 0), 1) << c.what << ": " << r.body;
    EXPECT_NE(r.json()["refused"][0].value("reason", "").find(c.reason), std::string::npos) << c.what << ": " << r.body;
  }

  const std::string line = ShipperLine("x", KubeEvent("get", "fine", 200));
  const std::string bomb(64u << 20, 'x');  // one line of 64 MiB, passed over: only the inflated size stops it
  std::string many;
  for (int i = 0; i < 1001; ++i) many += line;
  struct KubeCase {
    const char* what;
    std::string body;
    const char* reason;
  };
  const KubeCase kube[] = {
      {"not gzip", line, "not gzip"},
      {"gzip bomb", Gzip(bomb), "inflates to more than 4194304 bytes"},
      {"too many events", Gzip(many), "more than 1000 events"},
  };
  for (const auto& c : kube) {
    Reply r = PostKube(c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    // The code alone; the reason is in the log.
    EXPECT_EQ(r.body, R"({"message":"AL002"})") << c.what;
    EXPECT_TRUE(audit_.WaitForLog(c.reason, 5s)) << c.what << ": " << audit_.Log();
  }
  EXPECT_EQ(Count("audits"), 0);
  EXPECT_EQ(Count("kube_audits"), 0);
  // Still serving, and the bomb never grew the process anywhere near its size.
  EXPECT_EQ(Send("GET", AuditUrl("/healthz")).body, "OK");
  std::ifstream status("/proc/" + std::to_string(audit_.pid()) + "/status");
  std::string field;
  int64_t peak_kb = -1;
  while (status >> field) {
    if (field == "VmHWM:") status >> peak_kb;
  }
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 400 * 1024) << "peak resident set " << peak_kb << " kB";
}

// An event list whose one item is nested 100,000 deep (293 bytes gzipped):
// refused, and the server goes on serving. JSON nested up to the bound is
// read; one level more is refused, in either intake.
TEST_F(AuditServerE2E, DeeplyNestedJsonIsRefusedAndTheServerLives) {
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto list = [](const std::string& item) { return R"({"kind":"EventList","items":[)" + item + "]}"; };
  const std::string deep = Gzip(list(nested(100000)));
  EXPECT_LT(deep.size(), 1000u);
  Reply refused = PostKube(deep);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body, R"({"message":"AL002"})");
  EXPECT_TRUE(audit_.Running()) << audit_.Log();
  EXPECT_EQ(Send("GET", AuditUrl("/healthz")).body, "OK");

  // The bound is the item's nesting plus the list's own two levels.
  struct Case {
    size_t depth;  // of a member inside the event
    int status;
    int64_t stored;
  };
  for (const Case c : {Case{10, 200, 1}, Case{510, 200, 1}, Case{511, 400, 0}, Case{100000, 400, 0}}) {
    SCOPED_TRACE(c.depth);
    const int64_t before = Count("kube_audits");
    Json event = KubeEvent("get", "nested-" + std::to_string(c.depth), 200);
    std::string text = event.dump();
    text.insert(1, R"("x":)" + nested(c.depth - 1) + ",");  // the event object is one level itself
    Reply r = PostKube(Gzip(list(text)));
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Count("kube_audits"), before + c.stored);
  }
  // A shipper line or a platform line nested too deeply is skipped alone.
  const std::string too_deep = KubeEvent("get", "deep-line", 200).dump().insert(1, R"("x":)" + nested(512) + ",");
  const int64_t before = Count("kube_audits");
  Reply lines = PostKube(Gzip(ShipperLine("x", Json::parse(too_deep)) + ShipperLine("x", KubeEvent("get", "ok", 200))));
  EXPECT_EQ(lines.status, 200) << lines.body;
  EXPECT_EQ(Count("kube_audits"), before + 1);
  Reply batch = PostBatch(R"({"verb":"get","x":)" + nested(512) + "}\n");
  EXPECT_EQ(batch.status, 200) << batch.body;
  EXPECT_NE(batch.json()["refused"][0].value("reason", "").find("nests deeper than 512 levels"), std::string::npos)
      << batch.body;
  EXPECT_TRUE(audit_.Running());
}

// Ten bodies of about 200 KB, each gzip of empty lines that would inflate
// to hundreds of megabytes, sent at once: each is refused within a second,
// and an ordinary request sent meanwhile is served.
TEST_F(AuditServerE2E, BodiesOfEmptyLinesAreRefusedQuicklyAndHoldNobodyUp) {
  StartAuditServer();
  ASSERT_FALSE(HasFatalFailure());
  const std::string empty_lines = testsupport::GzipText(std::string(200u << 20, '\n'), Z_BEST_COMPRESSION);
  EXPECT_LT(empty_lines.size(), 250u << 10);
  std::vector<std::future<std::pair<int, std::chrono::milliseconds>>> hostile;
  for (int i = 0; i < 10; ++i) {
    hostile.push_back(std::async(std::launch::async, [&] {
      const auto start = std::chrono::steady_clock::now();
      Reply r = PostKube(empty_lines);
      return std::pair{r.status, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)};
    }));
  }
  const int64_t before = Count("kube_audits");
  Reply ordinary = PostKube(Gzip(ShipperLine("x", KubeEvent("get", "ordinary", 200))));
  EXPECT_EQ(ordinary.status, 200) << ordinary.body;
  for (auto& h : hostile) {
    auto [status, took] = h.get();
    EXPECT_EQ(status, 400);
    EXPECT_LT(took, 1000ms);
  }
  EXPECT_EQ(Count("kube_audits"), before + 1);
}

}  // namespace
}  // namespace orvane::e2e::audit_server_e2e_test
