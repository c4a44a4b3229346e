// The audit server on a real port over an in-memory store: both intakes as
// their callers reach them (gRPC, REST, gzip over HTTP), what each refuses
// and that nothing of a refused request is stored, the clean-up runs, and
// that shutdown closes the store only after the intakes stopped.
#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/protogen/v1alpha1/batchaudit/batchaudit.grpc.pb.h"
#include "api/auditsdk/v1alpha1/types/audit_fit.h"
#include "internal/auditserver/audit_cron.h"
#include "internal/auditserver/audit_server.h"
#include "internal/auditserver/event_rows.h"
#include "internal/auditserver/line_reader.h"
#include "internal/auditserver/platform_batch.h"
#include "internal/auditserver/tracked_store.h"
#include "internal/infra/config/config.h"
#include "internal/infra/log/capture_stderr.h"
#include "pkg/http/client.h"
#include "test/support/gzip_text.h"

namespace orvane::auditserver {
namespace audit_server_test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace pb = ::v1alpha1::batchaudit;

constexpr char kToken[] = "intake-token-for-tests";

class MemoryStore final : public IntakeStore {
 public:
  Result<void> BatchInsertAudits(const Context&, std::vector<AuditRow> rows) override {
    return Insert(audits, rows);
  }
  Result<void> BatchInsertKubeAudits(const Context&, std::vector<AuditRow> rows) override {
    return Insert(kube, rows);
  }
  std::string GetClusterName(const std::string& id) override {
    auto it = clusters.find(id);
    return it == clusters.end() ? "-" : it->second;
  }
  Result<void> InsureAutoClearAudit(const Context&) override {
    insured = true;
    return Ok();
  }
  Result<RetentionDays> GetAutoClearAuditSetting(const Context&) override {
    if (retention_fails) return Fail("database is down");
    return retention;
  }
  Result<void> ClearAuditsNow(const Context&, int64_t days) override {
    std::lock_guard lock(mu);
    cleared.push_back("orvane " + std::to_string(days));
    return Ok();
  }
  Result<void> ClearKubeAuditsNow(const Context& ctx, int64_t days) override {
    std::unique_lock lock(mu);
    cleared.push_back("kube " + std::to_string(days));
    if (!block_clear) return Ok();
    // A long clean-up: it runs until its context ends.
    clearing = true;
    entered.notify_all();
    std::condition_variable_any cv;
    cv.wait(lock, ctx.stop_token(), [] { return false; });
    clearing = false;
    return Fail(ctx.Err());
  }
  Result<void> Close() override {
    {
      std::lock_guard lock(mu);
      closed_while_clearing = clearing;
    }
    closed_while_inserting = inserting.load() > 0;
    closed = true;
    return Ok();
  }

  Result<void> Insert(std::vector<std::vector<AuditRow>>& into, const std::vector<AuditRow>& rows) {
    int now = ++inserting;
    for (int seen = most_inserting.load(); now > seen && !most_inserting.compare_exchange_weak(seen, now);) {
    }
    std::unique_lock lock(mu);
    entered.notify_all();
    gate_cv.wait(lock, [&] { return !hold; });
    --inserting;
    if (fail_inserts) return Fail("connection refused");
    if (!rows.empty()) into.push_back(rows);
    return Ok();
  }
  size_t Stored() {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (auto& b : audits) n += b.size();
    for (auto& b : kube) n += b.size();
    return n;
  }

  std::mutex mu;
  std::condition_variable entered, gate_cv;
  bool hold = false;
  std::atomic<int> inserting{0};
  std::atomic<int> most_inserting{0};
  std::atomic<bool> fail_inserts{false};
  std::vector<std::vector<AuditRow>> audits, kube;
  std::map<std::string, std::string> clusters{{"kube-system-uid-1", "member-1"}};
  RetentionDays retention{30, 365};
  bool retention_fails = false;
  std::vector<std::string> cleared;
  bool insured = false;
  std::atomic<bool> closed{false};
  std::atomic<bool> closed_while_inserting{false};
  bool block_clear = false;
  bool clearing = false;
  bool closed_while_clearing = false;
};

std::string Gzip(std::string_view text) { return testsupport::GzipText(text, Z_BEST_COMPRESSION); }

// One event line in the client library's form.
std::string EventLine(const std::string& verb, const std::string& name, int code, const std::string& user = "alice") {
  Json e = {{"kind", "Event"},
            {"apiVersion", "audit.orvane.io/v1"},
            {"verb", verb},
            {"user", {{"username", user}, {"groups", {"g1"}}}},
            {"sourceIPs", {"10.0.0.7", "10.0.0.8"}},
            {"userAgent", "console/1.0"},
            {"objectRef", {{"name", name}, {"resource", "workspaces"}}},
            {"responseStatus", {{"code", code}}},
            {"requestReceivedTimestamp", "2026-03-01T23:30:00.5+08:00"}};
  return e.dump();
}

std::string ShipperLine(const std::string& cluster, const std::string& log) {
  return Json{{"fluent.tag", "kube.audit"}, {"cluster_uuid", cluster}, {"log", log}}.dump();
}

class AuditServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("AUDITSERVER_LISTEN_HOST", "127.0.0.1", 1);
    config::AuditConfig conf;
    conf.auditServer = config::AuditServerConfig{};
    conf.auditServer->token = kToken;
    conf.auditServer->kubeMaxBytes = 1 << 20;
    conf.auditServer->kubeMaxEvents = 10;
    conf.autoClean.kube = kube_spec_;
    conf.autoClean.orvane = "0 3 * * *";
    AuditServerOptions options;
    options.store = store_;
    options.kube_max_work = kube_max_work_;
    server_ = NewAuditServer(conf, options);
    server_->Run();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials());
    stub_ = pb::BatchAudits::NewStub(channel_);
  }
  void TearDown() override { server_->Shutdown(); }

  grpc::Status Batch(const std::string& audits, const std::string& token = kToken,
                     pb::BatchInsertAuditsResponse* answer = nullptr) {
    grpc::ClientContext cc;
    cc.set_deadline(std::chrono::system_clock::now() + 10s);
    if (!token.empty()) cc.AddMetadata("authorization", "Bearer " + token);
    pb::BatchInsertAuditsRequest req;
    req.set_audits(audits);
    pb::BatchInsertAuditsResponse resp;
    auto st = stub_->BatchInsertAudits(&cc, req, &resp);
    if (answer) *answer = resp;
    return st;
  }
  // The refused lines of an answer as "number:reason" texts.
  static std::vector<std::string> Refused(const pb::BatchInsertAuditsResponse& resp) {
    std::vector<std::string> out;
    for (const auto& r : resp.refused()) out.push_back(std::to_string(r.line()) + ":" + r.reason());
    return out;
  }

  http::ClientResponse Post(const std::string& path, const std::string& body, const std::string& token = kToken,
                            const std::string& type = "application/json") {
    http::ClientRequest req;
    req.method = "POST";
    req.url = base_ + path;
    req.body = body;
    req.headers.Set("Content-Type", type);
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + token);
    req.timeout = 10s;
    auto r = client_.Do(Context::Background(), req);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : http::ClientResponse{};
  }
  http::ClientResponse PostKube(const std::string& body, const std::string& token = kToken) {
    return Post(kKubeAuditPath, body, token, "application/octet-stream");
  }

  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  std::string kube_spec_ = "@every 1h";
  std::chrono::nanoseconds kube_max_work_{0};
  std::unique_ptr<AuditServer> server_;
  std::string base_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pb::BatchAudits::Stub> stub_;
  http::Client client_;
};

TEST_F(AuditServerTest, HealthAndTheRetentionRowAtStart) {
  http::ClientRequest req;
  req.url = base_ + "/healthz";
  auto r = client_.Do(Context::Background(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "OK");
  EXPECT_TRUE(store_->insured);
}

TEST_F(AuditServerTest, PlatformBatchesAreStoredInLineOrderOverGrpcAndRest) {
  std::string body = EventLine("Create", "ws-a", 200) + "\n" + EventLine("Delete", "ws-b", 403) + "\r\n" +
                     EventLine("Update", "ws-c", 399);  // last line without a line feed
  ASSERT_TRUE(Batch(body).ok());
  auto rest = Post("/apis/orvane.io/v1alpha1/audits/batch", Json{{"audits", EventLine("Get", "ws-d", 100) + "\n"}}.dump());
  EXPECT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(rest.body, R"({"refused":[],"refusedCount":0})");
  // An empty batch succeeds and stores nothing.
  ASSERT_TRUE(Batch("").ok());
  EXPECT_EQ(Post("/apis/orvane.io/v1alpha1/audits/batch", "").status, 200);

  ASSERT_EQ(store_->audits.size(), 2u);
  const auto& rows = store_->audits[0];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].AuditName, "Create-workspaces");
  EXPECT_EQ(rows[0].ResourceName, "ws-a");
  EXPECT_EQ(rows[0].Status, 1);
  EXPECT_EQ(rows[0].QProduct, "orvane");
  EXPECT_EQ(rows[0].User, "alice");
  EXPECT_EQ(rows[0].Ip, "10.0.0.7");
  EXPECT_EQ(rows[0].Client, "console/1.0");
  EXPECT_EQ(rows[0].CreatedAt, "2026-03-01 15:30:00");
  EXPECT_EQ(rows[1].Status, 2);
  EXPECT_EQ(rows[2].AuditName, "Update-workspaces");
  EXPECT_EQ(rows[2].Status, 1);
  EXPECT_EQ(Json::parse(rows[0].Detail)["objectRef"]["name"], "ws-a");
  EXPECT_EQ(store_->audits[1][0].ResourceName, "ws-d");
}

TEST(AuditRowTime, IsTheReceiveTimeInUtcToTheSecond) {
  struct Case {
    int64_t unix_nanos;
    int offset;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, "1970-01-01 00:00:00"},
      {1'772'379'000'999'999'999, 8 * 3600, "2026-03-01 15:30:00"},  // shown at +08:00, written in UTC
      {951'825'599'000'000'000, 0, "2000-02-29 11:59:59"},
      {-1'000'000'000, -5 * 3600, "1969-12-31 23:59:59"},
      {9'223'372'036'854'775'807, 0, "2262-04-11 23:47:16"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RowTime(sdktypes::Timestamp::FromUnixNano(c.unix_nanos, c.offset)), c.want) << c.unix_nanos;
  }
}

TEST_F(AuditServerTest, RowsFollowTheEventsFields) {
  struct Case {
    const char* what;
    Json patch;
    std::function<void(const AuditRow&)> check;
  };
  const Case cases[] = {
      {"impersonated user wins", {{"impersonatedUser", {{"username", "bob"}}}},
       [](const AuditRow& r) { EXPECT_EQ(r.User, "bob"); }},
      {"no source addresses", {{"sourceIPs", nullptr}}, [](const AuditRow& r) { EXPECT_EQ(r.Ip, ""); }},
      {"version without a product", {{"apiVersion", "v1"}}, [](const AuditRow& r) { EXPECT_EQ(r.QProduct, "-"); }},
      {"product with a dot", {{"apiVersion", "audit.a.b.io/v1"}}, [](const AuditRow& r) { EXPECT_EQ(r.QProduct, "-"); }},
      {"code 400", {{"responseStatus", {{"code", 400}}}}, [](const AuditRow& r) { EXPECT_EQ(r.Status, 2); }},
      {"code 99", {{"responseStatus", {{"code", 99}}}}, [](const AuditRow& r) { EXPECT_EQ(r.Status, 2); }},
  };
  for (const auto& c : cases) {
    Json e = Json::parse(EventLine("Create", "x", 200));
    e.merge_patch(c.patch);
    auto event = sdktypes::UnmarshalAudit(e.dump());
    ASSERT_TRUE(event) << c.what;
    SCOPED_TRACE(c.what);
    c.check(PlatformRow(*event));
  }
}

// The key a row carries is what makes a second delivery of an event a
// repeat: equal for every copy of one event, different for other events,
// among them other events under the same id and the same id from another
// sender.
TEST(AuditRowEventId, IsTheSameForEveryCopyOfAnEventAndOnlyForIt) {
  auto event = [](const Json& patch) {
    Json e = Json::parse(EventLine("Create", "x", 200));
    if (patch.is_object()) e.merge_patch(patch);  // {} is null: no change
    auto a = sdktypes::UnmarshalAudit(e.dump());
    EXPECT_TRUE(a) << e.dump();
    return a ? *a : sdktypes::Audit{};
  };
  auto platform = [&](const Json& patch) { return PlatformRow(event(patch)).EventId; };
  auto kube = [&](const Json& patch, const std::string& cluster) { return KubeRow(event(patch), cluster).EventId; };
  auto hex = [](const std::string& id, size_t chars) {
    return id.size() == chars && id.find_first_not_of("0123456789abcdef") == std::string::npos;
  };
  auto scope = [](const std::string& key) { return key.substr(0, kScopedIdChars); };

  const std::string uuid = "3b241101-e2bb-4255-8caf-4136c566a962";
  // Whatever the sender's id, a key is of one width: the id's digest scoped
  // by its sender, then the event's.
  for (const std::string& id : {uuid, std::string(64, 'a'), std::string(1000, 'a'), std::string("with space"),
                               std::string("caf\xc3\xa9")}) {
    EXPECT_TRUE(hex(platform({{"auditID", id}}), kKeyWithIdChars)) << id;
  }
  EXPECT_TRUE(hex(kube({{"auditID", uuid}}, "c1"), kKeyWithIdChars));
  EXPECT_TRUE(hex(platform({}), kKeyWithoutIdChars));  // no id: the receive time and a digest of the event
  EXPECT_TRUE(hex(platform({{"auditID", ""}}), kKeyWithoutIdChars));  // an empty id is none

  const Json id = {{"auditID", uuid}};
  auto with = [&](Json patch) {
    patch["auditID"] = uuid;
    return patch;
  };
  struct Case {
    const char* what;
    std::string a, b;
    bool same;        // the same key: a repeat
    bool same_scope;  // under one sender's id (keys with an id only)
  };
  const Case cases[] = {
      {"an event with an id, twice", platform(id), platform(id), true, true},
      {"another verb, user and object under one id", platform(id),
       platform(with({{"verb", "Delete"}, {"user", {{"username", "bob"}}}, {"objectRef", {{"name", "y"}}}})), false,
       true},
      {"one id from another module", platform(id), platform(with({{"apiVersion", "audit.other.io/v1"}})), false,
       false},
      {"one id from another cluster", platform(id), platform(with({{"clusterName", "member-2"}})), false, false},
      {"an event without an id, twice", platform({}), platform({}), true, false},
      {"events without an id that differ", platform({}), platform({{"objectRef", {{"name", "y"}}}}), false, false},
      {"a long id, twice", platform({{"auditID", std::string(1000, 'z')}}),
       platform({{"auditID", std::string(1000, 'z')}}), true, true},
      {"a long id and no id", platform({{"auditID", std::string(70, 'z')}}), platform({}), false, false},
      {"kube: one id and stage, twice", kube(id, "c1"), kube(id, "c1"), true, true},
      {"kube: another event under the id", kube(id, "c1"), kube(with({{"userAgent", "other"}}), "c1"), false, true},
      {"kube: another stage of the request", kube(id, "c1"), kube(with({{"stage", "RequestReceived"}}), "c1"), false,
       false},
      {"kube: the same id from another cluster", kube(id, "c1"), kube(id, "c2"), false, false},
      {"kube: no id, twice", kube({}, "c1"), kube({}, "c1"), true, false},
      {"kube: no id, another cluster", kube({}, "c1"), kube({}, "c2"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.a.empty());
    EXPECT_EQ(c.a == c.b, c.same) << c.a << " / " << c.b;
    if (c.a.size() == kKeyWithIdChars && c.b.size() == kKeyWithIdChars) {
      EXPECT_EQ(scope(c.a) == scope(c.b), c.same_scope) << c.a << " / " << c.b;
    } else {
      EXPECT_FALSE(c.same_scope);
    }
  }
}

// A batch's keys as its lines give them: identical lines without an id are
// kept apart by their place among themselves, so a batch sent again gives
// the same keys and both copies within it are stored; ids are taken as
// sent, before a long one is cut to its column.
TEST(AuditRowEventId, KeysOfABatchTellCopiesApartAndRepeatWithTheBatch) {
  auto line = [](const Json& patch) {
    Json e = Json::parse(EventLine("Create", "x", 200));
    if (patch.is_object()) e.merge_patch(patch);
    return e.dump() + "\n";
  };
  auto keys = [](const std::string& batch) {
    std::vector<std::string> out;
    for (const auto& r : PlatformBatchRows(batch).rows) out.push_back(r.EventId);
    return out;
  };
  auto distinct = [](const std::vector<std::string>& k) { return std::set<std::string>(k.begin(), k.end()).size(); };
  const std::string no_id = line({});
  const std::string long_a = std::string(999, 'l') + "a", long_b = std::string(999, 'l') + "b";
  struct Case {
    const char* what;
    std::string batch;
    size_t distinct;  // keys, so rows stored
  };
  std::string many;  // past the size read on one thread
  for (int i = 0; i < 700; ++i) many += no_id;
  const Case cases[] = {
      {"two identical events without an id", no_id + no_id, 2},
      {"three, between others", no_id + line({{"verb", "Get"}}) + no_id + no_id, 4},
      {"empty ids", line({{"auditID", ""}}) + line({{"auditID", ""}}), 2},
      {"one event twice under its id", line({{"auditID", "d-1"}}) + line({{"auditID", "d-1"}}), 1},
      {"two events under one id", line({{"auditID", "d-1"}}) + line({{"auditID", "d-1"}, {"verb", "Get"}}), 2},
      {"long ids that differ past the cut", line({{"auditID", long_a}}) + line({{"auditID", long_b}}), 2},
      {"a long id twice", line({{"auditID", long_a}}) + line({{"auditID", long_a}}), 1},
      {"many identical events, read on several threads", many, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto first = keys(c.batch);
    EXPECT_EQ(distinct(first), c.distinct);
    EXPECT_EQ(keys(c.batch), first);  // the batch again: the same keys, row by row
  }
}

TEST_F(AuditServerTest, BadLinesAreRefusedAloneAndTheRestOfTheBatchIsStored) {
  const std::string good = EventLine("Create", "ws", 200);
  // A line of exactly the limit (its line feed included) is read; one byte
  // more is refused. Both are padded events, so the first one is stored.
  auto padded = [&](size_t bytes_with_lf) {
    Json e = Json::parse(good);
    e["auditID"] = "";
    const size_t bare = e.dump().size() + 1;
    e["auditID"] = std::string(bytes_with_lf - bare, 'p');
    return e.dump();
  };
  struct Case {
    const char* what;
    std::string body;
    size_t stored;
    std::vector<std::string> refused;  // "number:reason start"
  };
  const Case cases[] = {
      {"malformed line", good + "\n{\"verb\":\n" + good + "\n", 2, {"2:line 2: "}},
      {"null line", good + "\nnull\n", 1, {"2:line 2: an audit event cannot be null"}},
      {"empty line", good + "\n\n" + good + "\n", 2, {"2:line 2: unexpected end of JSON input"}},
      {"wrong type", good + "\n{\"verb\":5}\n", 1, {"2:line 2: "}},
      {"NUL in a text", good + "\n{\"verb\":\"a\\u0000b\"}\n" + good + "\n", 2,
       {"2:line 2: a text holds a NUL character"}},
      {"huge line", good + "\n" + std::string(70000, 'x') + "\n" + good + "\n", 2,
       {"2:line 2 is longer than 65536 bytes"}},
      {"huge last line without a line feed", good + "\n" + std::string(70000, 'x'), 1,
       {"2:line 2 is longer than 65536 bytes"}},
      {"exactly the limit", padded(kMaxLineBytes) + "\n" + good + "\n", 2, {}},
      {"one byte over", padded(kMaxLineBytes + 1) + "\n" + good + "\n", 1, {"1:line 1 is longer than 65536 bytes"}},
      {"only bad lines", "null\n\n", 0, {"1:line 1: ", "2:line 2: "}},
  };
  for (const auto& c : cases) {
    const size_t before = store_->Stored();
    pb::BatchInsertAuditsResponse resp;
    auto st = Batch(c.body, kToken, &resp);
    ASSERT_TRUE(st.ok()) << c.what << ": " << st.error_message();
    EXPECT_EQ(store_->Stored() - before, c.stored) << c.what;
    EXPECT_EQ(resp.refusedcount(), static_cast<int>(c.refused.size())) << c.what;
    auto got = Refused(resp);
    ASSERT_EQ(got.size(), c.refused.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].rfind(c.refused[i], 0), 0u) << c.what << ": " << got[i];
  }

  // A record with every field at its worst, fitted as the client library
  // fits it, is one line the server takes whole.
  sdktypes::Audit worst;
  for (std::string* t : {&worst.Verb, &worst.RequestURI, &worst.UserAgent, &worst.ObjectRef.Name,
                         &worst.ObjectRef.Resource, &worst.User.Username, &worst.ClusterName, &worst.AuditID}) {
    *t = std::string(100000, '<');
  }
  worst.User.Groups = std::vector<std::string>(1000, std::string(1000, '&'));
  worst.SourceIPs = std::vector<std::string>(1000, std::string(1000, '>'));
  sdktypes::FitAudit(worst);
  const std::string worst_line = *sdktypes::MarshalAudit(worst);
  ASSERT_LT(worst_line.size(), kMaxLineBytes);
  {
    const size_t before = store_->Stored();
    pb::BatchInsertAuditsResponse resp;
    ASSERT_TRUE(Batch(worst_line + "\n" + good + "\n", kToken, &resp).ok());
    EXPECT_EQ(resp.refusedcount(), 0);
    EXPECT_EQ(store_->Stored() - before, 2u);
    EXPECT_EQ(store_->audits.back()[0].ResourceName, worst.ObjectRef.Name);
  }

  // Without the intake token nothing is read or stored.
  const size_t stored = store_->Stored();
  for (const std::string token : {"", "intake-token-for-test"}) {
    auto st = Batch(good + "\n", token);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << st.error_message();
  }
  EXPECT_EQ(Post("/apis/orvane.io/v1alpha1/audits/batch", Json{{"audits", good}}.dump(), "").status, 401);
  // The REST form answers which lines it refused.
  auto rest = Post("/apis/orvane.io/v1alpha1/audits/batch", Json{{"audits", "null"}}.dump());
  EXPECT_EQ(rest.status, 200) << rest.body;
  EXPECT_EQ(Json::parse(rest.body)["refusedCount"], 1) << rest.body;
  EXPECT_EQ(Json::parse(rest.body)["refused"][0]["line"], 1) << rest.body;
  EXPECT_EQ(store_->Stored(), stored);
}

TEST_F(AuditServerTest, TextsLongerThanTheirColumnsAreCutWithTheCutMarked) {
  // A sender that did not fit its event: the rows still get the cuts the
  // client library makes, each ending with the mark.
  Json e = Json::parse(EventLine("Create", std::string(2000, 'n'), 200, std::string(300, 'u')));
  e["userAgent"] = std::string(1500, 'a');
  e["verb"] = std::string(400, 'v');
  ASSERT_TRUE(Batch(e.dump() + "\n").ok());
  ASSERT_EQ(store_->audits.size(), 1u);
  ASSERT_EQ(store_->audits[0].size(), 1u);
  const AuditRow& r = store_->audits[0][0];
  const std::string mark(sdktypes::kCutMark);
  EXPECT_EQ(r.ResourceName, std::string(sdktypes::kLongColumnChars - 1, 'n') + mark);
  EXPECT_EQ(r.Client, std::string(sdktypes::kLongColumnChars - 1, 'a') + mark);
  EXPECT_EQ(r.User, std::string(sdktypes::kShortColumnChars - 1, 'u') + mark);
  EXPECT_EQ(r.AuditName, std::string(sdktypes::kShortColumnChars - 1, 'v') + mark + "-workspaces");
  EXPECT_EQ(Json::parse(r.Detail)["objectRef"]["name"], r.ResourceName);
}

TEST_F(AuditServerTest, LongPlatformBatchesKeepLineOrderAndNameEveryBadLine) {
  // Long batches are read in slices at once: the rows keep the order of the
  // lines, and the answer names the bad lines of every slice in line order.
  auto lines = [](int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(EventLine("Create", "ws-" + std::to_string(i), 200));
    return out;
  };
  auto join = [](const std::vector<std::string>& ls, bool last_line_feed = true) {
    std::string body;
    for (size_t i = 0; i < ls.size(); ++i) body += ls[i] + (i + 1 < ls.size() || last_line_feed ? "\n" : "");
    return body;
  };
  auto all = lines(1100);
  auto st = Batch(join(all, false));
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_EQ(store_->audits.size(), 1u);
  ASSERT_EQ(store_->audits[0].size(), 1100u);
  for (size_t i = 0; i < 1100; ++i) ASSERT_EQ(store_->audits[0][i].ResourceName, "ws-" + std::to_string(i + 1));

  struct Case {
    const char* what;
    std::map<int, std::string> bad;  // line number to its text
  };
  const Case cases[] = {
      {"late slice", {{1050, "null"}}},
      {"two slices", {{1050, "{\"verb\":"}, {600, "null"}}},
      {"first slice and last line", {{1100, "null"}, {3, ""}}},
      {"bad line and a huge one", {{700, "{\"verb\":5}"}, {1000, std::string(70000, 'x')}}},
  };
  for (const auto& c : cases) {
    auto body = all;
    for (const auto& [number, text] : c.bad) body[number - 1] = text;
    pb::BatchInsertAuditsResponse resp;
    ASSERT_TRUE(Batch(join(body), kToken, &resp).ok()) << c.what;
    ASSERT_EQ(resp.refused_size(), static_cast<int>(c.bad.size())) << c.what;
    int k = 0;
    for (const auto& [number, text] : c.bad) EXPECT_EQ(resp.refused(k++).line(), number) << c.what;
    const auto& rows = store_->audits.back();
    ASSERT_EQ(rows.size(), 1100u - c.bad.size()) << c.what;
    size_t at = 0;
    for (int i = 1; i <= 1100; ++i) {
      if (c.bad.count(i)) continue;
      ASSERT_EQ(rows[at++].ResourceName, "ws-" + std::to_string(i)) << c.what;
    }
  }

  // A flood of bad lines is counted in full and listed only in part.
  pb::BatchInsertAuditsResponse resp;
  ASSERT_TRUE(Batch(std::string(5000, '\n'), kToken, &resp).ok());
  EXPECT_EQ(resp.refusedcount(), 5000);
  EXPECT_EQ(resp.refused_size(), static_cast<int>(kMaxRefusedLinesListed));
}

TEST_F(AuditServerTest, AFailingDatabaseIsAnsweredAsRetryable) {
  store_->fail_inserts = true;
  auto st = Batch(EventLine("Create", "ws", 200) + "\n");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  auto kube = PostKube(Gzip(ShipperLine("kube-system-uid-1", EventLine("get", "pods", 200)) + "\n"));
  EXPECT_EQ(kube.status, 503) << kube.body;
}

TEST_F(AuditServerTest, ConcurrentBatchesNeverMix) {
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int i = 0; i < 24; ++i) {
    senders.emplace_back([&, i] {
      std::string body;
      for (int j = 0; j < 5; ++j) body += EventLine("Create", "b" + std::to_string(i), 200) + "\n";
      if (!Batch(body).ok()) ++failures;
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures, 0);
  ASSERT_EQ(store_->audits.size(), 24u);
  for (const auto& batch : store_->audits) {
    ASSERT_EQ(batch.size(), 5u);
    for (const auto& row : batch) EXPECT_EQ(row.ResourceName, batch[0].ResourceName);
  }
}

TEST_F(AuditServerTest, KubernetesEventsGetTheirClusterNames) {
  // The shipper ends the event text with an escaped line end: on the wire
  // the line holds "}}\n" right after the event's last object.
  Json last = Json::parse(EventLine("list", "nodes", 200));
  last["zz"] = Json{{"a", 1}};  // keys are written sorted: this object comes last
  std::string escaped = Json(last.dump()).dump();  // the event as a JSON string, quotes included
  std::string shipped = R"({"cluster_uuid":"kube-system-uid-1","log":)" + escaped.substr(0, escaped.size() - 1) +
                        R"(\n"})";
  ASSERT_NE(shipped.find("}}\\n"), std::string::npos) << shipped;

  std::string text = ShipperLine("kube-system-uid-1", EventLine("get", "pods", 200)) + "\n" +
                     "not json at all\n" +                                                      // skipped
                     ShipperLine("unknown-uid", EventLine("delete", "secrets", 403)) + "\n" +
                     ShipperLine("kube-system-uid-1", "{\"verb\":") + "\n" +                    // unreadable event: skipped
                     ShipperLine("kube-system-uid-1", "null") + "\n" +                            // no event: skipped
                     shipped;                                                                    // no final line feed
  auto r = PostKube(Gzip(text));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), (Json{{"message", ""}}));
  ASSERT_EQ(store_->kube.size(), 1u);
  const auto& rows = store_->kube[0];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ClusterName, "member-1");
  EXPECT_EQ(rows[0].AuditName, "get-workspaces");
  EXPECT_EQ(Json::parse(rows[0].Detail)["clusterName"], "member-1");
  EXPECT_EQ(rows[1].ClusterName, "-");
  EXPECT_EQ(rows[1].Status, 2);
  EXPECT_EQ(rows[2].AuditName, "list-workspaces");
  EXPECT_EQ(rows[2].ClusterName, "member-1");
}

TEST_F(AuditServerTest, AKubernetesWebhookEventListIsTakenPlainOrCompressed) {
  Json list = {{"kind", "EventList"},
               {"apiVersion", "audit.k8s.io/v1"},
               {"metadata", Json::object()},
               {"items", {Json::parse(EventLine("create", "p1", 201)), Json::parse(EventLine("delete", "p2", 404)),
                          nullptr}}};  // an item that is no event is skipped
  // Kubernetes writes "kind" first; a JSON library sorting keys would not.
  std::string text = R"({"kind":"EventList",)" + list.dump().substr(1);
  auto plain = Post(std::string(kKubeAuditPath) + "?cluster=kube-system-uid-1", text, kToken);
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto zipped = Post(std::string(kKubeAuditPath) + "?cluster=other", Gzip(text), kToken, "application/octet-stream");
  ASSERT_EQ(zipped.status, 200) << zipped.body;
  ASSERT_EQ(store_->kube.size(), 2u);
  ASSERT_EQ(store_->kube[0].size(), 2u);
  EXPECT_EQ(store_->kube[0][0].ClusterName, "member-1");
  EXPECT_EQ(store_->kube[0][1].AuditName, "delete-workspaces");
  EXPECT_EQ(store_->kube[0][1].Status, 2);
  EXPECT_EQ(store_->kube[1][0].ClusterName, "-");
  // A list is held to the same caps.
  Json big = list;
  big["items"] = Json::array();
  for (int i = 0; i < 11; ++i) big["items"].push_back(Json::parse(EventLine("get", "p", 200)));
  auto refused = Post(kKubeAuditPath, R"({"kind":"EventList",)" + big.dump().substr(1), kToken);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(store_->kube.size(), 2u);
}

TEST_F(AuditServerTest, KubernetesRequestsTakeTurnsBeyondEightAtOnce) {
  {
    std::lock_guard lock(store_->mu);
    store_->hold = true;
  }
  const std::string body = Gzip(ShipperLine("kube-system-uid-1", EventLine("get", "pods", 200)) + "\n");
  std::vector<std::future<int>> senders;
  for (int i = 0; i < 24; ++i) {
    senders.push_back(std::async(std::launch::async, [&] {
      http::Client client;  // a connection of its own
      http::ClientRequest req;
      req.method = "POST";
      req.url = base_ + kKubeAuditPath;
      req.body = body;
      req.headers.Set("Authorization", std::string("Bearer ") + kToken);
      req.timeout = 30s;
      auto r = client.Do(Context::Background(), req);
      return r ? r->status : 0;
    }));
  }
  {
    std::unique_lock lock(store_->mu);
    ASSERT_TRUE(store_->entered.wait_for(lock, 10s, [&] { return store_->inserting.load() == 8; }));
  }
  // The others wait their turn instead of joining in.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(store_->inserting.load(), 8);
  {
    std::lock_guard lock(store_->mu);
    store_->hold = false;
  }
  store_->gate_cv.notify_all();
  for (auto& f : senders) EXPECT_EQ(f.get(), 200);
  EXPECT_EQ(store_->most_inserting.load(), 8);
  EXPECT_EQ(store_->kube.size(), 24u);
}

TEST_F(AuditServerTest, RefusedKubernetesRequestsStoreNothingAndLongLinesAreSkipped) {
  const std::string line = ShipperLine("kube-system-uid-1", EventLine("get", "pods", 200)) + "\n";
  std::string many;
  for (int i = 0; i < 11; ++i) many += line;
  std::string truncated = Gzip(line + line);
  truncated.resize(truncated.size() / 2);
  // One line of 32 MiB: skipped as too long, only the inflated size stops it.
  const std::string bomb(32u << 20, 'x');
  // Lines that are no records, and cost next to nothing each.
  const std::string empty_lines(32u << 20, '\n');
  std::string no_records;
  for (int i = 0; i < 11; ++i) no_records += "{}\n";
  // An event list item nested 100,000 deep.
  const std::string deep_list = R"({"kind":"EventList","items":[)" + std::string(100000, '[') +
                                std::string(100000, ']') + "]}";
  struct Case {
    const char* what;
    std::string body, token;
    int status;
    const char* reason;  // in the log
  };
  const Case cases[] = {
      {"no token", Gzip(line), "", 401, ""},
      {"wrong token", Gzip(line), "nope", 401, ""},
      {"not gzip", line, kToken, 400, "not gzip"},
      {"empty body", "", kToken, 400, "not gzip"},
      {"gzip bomb", Gzip(bomb), kToken, 400, "inflates to more than 1048576 bytes"},
      {"too many events", Gzip(many), kToken, 400, "more than 10 events"},
      {"truncated gzip", truncated, kToken, 400, "gzip data ends early"},
      {"empty lines", Gzip(empty_lines), kToken, 400, "more than 10 lines without an event"},
      {"lines that are no records", Gzip(no_records), kToken, 400, "more than 10 lines without an event"},
      {"deep event list", Gzip(deep_list), kToken, 400, "nests deeper than 512 levels"},
      {"deep event list, plain", deep_list, kToken, 400, "nests deeper than 512 levels"},
  };
  for (const auto& c : cases) {
    log::testing::CaptureStderr captured;
    auto r = PostKube(c.body, c.token);
    captured.Restore();
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 400) {
      // The sender gets the code alone; the log says why.
      EXPECT_EQ(r.body, R"({"message":"AL002"})") << c.what;
      EXPECT_NE(captured.Text().find(c.reason), std::string::npos) << c.what << ": " << captured.Text();
    }
  }
  EXPECT_EQ(store_->Stored(), 0u);
  // A line over the limit is skipped like an unreadable one; the rest is
  // stored. So are lines that nest deeper than the bound, and a few empty ones.
  const std::string deep_record = ShipperLine("kube-system-uid-1", R"({"verb":"get","x":)" + std::string(513, '[') +
                                              std::string(513, ']') + "}");
  auto r = PostKube(Gzip(line + std::string(70000, 'a') + "\n" + deep_record + "\n\n \r\n" + line));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(store_->Stored(), 2u);
  // A body of one long line alone holds no event: nothing to store, and a success.
  EXPECT_EQ(PostKube(Gzip(std::string(200000, 'a'))).status, 200);
  EXPECT_EQ(store_->Stored(), 2u);
}

// A request is read for a bounded time once its turn came, whatever its
// lines hold; past it, the request is refused and nothing of it stored.
class AuditServerShortWorkTest : public AuditServerTest {
 protected:
  AuditServerShortWorkTest() { kube_max_work_ = std::chrono::nanoseconds(1); }
};

TEST_F(AuditServerShortWorkTest, ARequestReadForLongerThanItsTimeIsRefused) {
  const std::string line = ShipperLine("kube-system-uid-1", EventLine("get", "pods", 200)) + "\n";
  log::testing::CaptureStderr captured;
  auto r = PostKube(Gzip(line + std::string(300000, ' ') + "\n" + line));
  captured.Restore();
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(captured.Text().find("reading the request took longer than"), std::string::npos) << captured.Text();
  EXPECT_EQ(store_->Stored(), 0u);
}

// Without the caller token a body is held to the small public limit before
// it is read, over REST and gRPC; with it, the intakes' own caps apply.
TEST_F(AuditServerTest, BodiesWithoutTheTokenAreHeldToTheSmallLimit) {
  const std::string line = ShipperLine("kube-system-uid-1", EventLine("get", "pods", 200)) + "\n";
  const std::string big = line + std::string(70 * 1024, ' ');
  EXPECT_EQ(PostKube(big, "").status, 413);
  EXPECT_EQ(PostKube(Gzip(line), "").status, 401) << "a small body still gets its real answer";
  EXPECT_EQ(PostKube(big, kToken).status, 400) << "read whole and judged by the intake: not gzip";
  EXPECT_EQ(Batch(std::string(70 * 1024, 'x'), "").error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(Batch("", "").error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

// One client holding more connections than it may (silent ones, and idle
// ones after a request) locks nobody else out: another address is answered
// at once.
TEST_F(AuditServerTest, OneClientsConnectionsLockNobodyOut) {
  auto dial = [&](const char* from) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server_->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    return fd;
  };
  std::vector<int> held;
  for (int i = 0; i < 300; ++i) held.push_back(dial("127.0.0.2"));
  for (int i = 0; i < 300; ++i) {
    held.push_back(dial("127.0.0.2"));
    ::send(held.back(), "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 35, MSG_NOSIGNAL);
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 5; ++i) {
    http::ClientRequest req;
    req.method = "GET";
    req.url = base_ + "/healthz";
    req.timeout = 1s;
    auto r = client_.Do(Context::Background(), req);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
  }
  for (int fd : held) ::close(fd);
}

TEST_F(AuditServerTest, CleanUpRunsUseTheRetentionRowAndNeverWipeTheLog) {
  CleanKubeAudits(*store_);
  CleanOrvaneAudits(*store_);
  store_->retention = {0, -5};
  CleanKubeAudits(*store_);
  CleanOrvaneAudits(*store_);
  store_->retention_fails = true;
  CleanKubeAudits(*store_);
  EXPECT_EQ(store_->cleared, (std::vector<std::string>{"kube 30", "orvane 365"}));

  cron::Scheduler sched;
  for (const char* bad : {"", "61 * * * *", "@often"}) {
    auto r = InitCron(sched, store_, bad, "0 3 * * *");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text().rfind("create cron error: ", 0), 0u) << r.error().text();
  }
}

TEST_F(AuditServerTest, ShutdownClosesTheStoreOnlyAfterTheIntakesStopped) {
  {
    std::lock_guard lock(store_->mu);
    store_->hold = true;
  }
  auto pending = std::async(std::launch::async, [&] { return Batch(EventLine("Create", "late", 200) + "\n"); });
  {
    std::unique_lock lock(store_->mu);
    ASSERT_TRUE(store_->entered.wait_for(lock, 10s, [&] { return store_->inserting.load() > 0; }));
  }
  auto stopping = std::async(std::launch::async, [&] { server_->Shutdown(); });
  // The running insert is let go once shutdown has begun.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(store_->mu);
    store_->hold = false;
  }
  store_->gate_cv.notify_all();
  stopping.get();
  EXPECT_TRUE(pending.get().ok());
  EXPECT_TRUE(store_->closed);
  EXPECT_FALSE(store_->closed_while_inserting);
  EXPECT_EQ(store_->audits.size(), 1u);
}

class AuditServerCleanUpTest : public AuditServerTest {
 protected:
  AuditServerCleanUpTest() {
    kube_spec_ = "@every 1s";
    store_->block_clear = true;
  }
};

TEST_F(AuditServerCleanUpTest, ShutdownEndsARunningCleanUpBeforeClosingTheStore) {
  {
    std::unique_lock lock(store_->mu);
    ASSERT_TRUE(store_->entered.wait_for(lock, 10s, [&] { return store_->clearing; }));
  }
  auto stopping = std::async(std::launch::async, [&] { server_->Shutdown(); });
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready);  // not held up by the clean-up
  EXPECT_TRUE(store_->closed);
  EXPECT_FALSE(store_->closed_while_clearing);
}

// The tracked store on its own: a cancel ends the calls that wait on their
// context, the wait for idle holds while a call runs, and calls after the
// cancel never reach the store.
TEST(TrackedIntakeStore, ACancelEndsRunningCallsAndRefusesLaterOnes) {
  auto memory = std::make_shared<MemoryStore>();
  memory->block_clear = true;
  TrackedIntakeStore tracked(memory);
  EXPECT_TRUE(tracked.WaitIdle(0ms));  // nothing runs yet

  auto clearing = std::async(std::launch::async, [&] { return tracked.ClearKubeAuditsNow(Context::Background(), 7); });
  {
    std::unique_lock lock(memory->mu);
    ASSERT_TRUE(memory->entered.wait_for(lock, 10s, [&] { return memory->clearing; }));
  }
  EXPECT_FALSE(tracked.WaitIdle(50ms));  // the clean-up waits for its context
  tracked.Cancel();
  auto cleared = clearing.get();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().text(), "context canceled");
  EXPECT_TRUE(tracked.WaitIdle(10s));

  auto late = tracked.BatchInsertKubeAudits(Context::Background(), {AuditRow{.AuditName = "late"}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "context canceled");
  EXPECT_FALSE(tracked.ClearAuditsNow(Context::Background(), 7));
  EXPECT_EQ(memory->Stored(), 0u);
  EXPECT_EQ(memory->cleared, std::vector<std::string>{"kube 7"});
  // The cache lookup and the close need no database call and still pass.
  EXPECT_EQ(tracked.GetClusterName("kube-system-uid-1"), "member-1");
  EXPECT_TRUE(tracked.Close());
  EXPECT_TRUE(memory->closed);
}

}  // namespace
}  // namespace audit_server_test
}  // namespace orvane::auditserver
