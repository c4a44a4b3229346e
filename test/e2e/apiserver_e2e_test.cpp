// The apiserver command against the fixture's PostgreSQL and the
// Kubernetes and identity-server stand-ins.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "test/e2e/config_file.h"
#include "test/e2e/process.h"
#include "test/support/test_databases.h"

namespace orvane::e2e {
namespace {

using Json = nlohmann::json;

class ApiServerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = testsupport::TestDatabase::Create(testsupport::Engine::kPostgres);
    ASSERT_TRUE(db) << db.error().text();
    db_.emplace(std::move(*db));

    ASSERT_TRUE(kube_.Start("kube-apiserver-standin", {"--listen", "127.0.0.1:0"}, dir_.path() + "/kube.log"));
    kube_port_ = kube_.WaitForListening(10s);
    ASSERT_NE(kube_port_, 0) << kube_.Log();
    state_ = dir_.path() + "/identity-state.json";
    ASSERT_TRUE(identity_.Start("identity-server-standin",
                                {"--listen", "127.0.0.1:0", "--rsa-bits", "1024", "--state", state_},
                                dir_.path() + "/identity.log",
                                {{"IDENTITY_STANDIN_ADMIN_PASSWORD", kE2EAdminPassword}}));
    identity_port_ = identity_.WaitForListening(10s);
    ASSERT_NE(identity_port_, 0) << identity_.Log();

    ASSERT_TRUE(PrepareFixturePath(dir_.path()));

    values_.fixture_path = dir_.path();
    values_.database_dsn = db_->dsn();
    values_.keycloak_url = "http://127.0.0.1:" + std::to_string(identity_port_);
    values_.kube_url = "http://127.0.0.1:" + std::to_string(kube_port_);
  }

  std::string WriteConfig(const std::string& name, const ConfigValues& v) { return dir_.Write(name, ConfigYaml(v)); }

  // Starts `apiserver` on a fresh port with `v`.
  int StartApi(Process& p, const std::string& name, ConfigValues v, std::map<std::string, std::string> env = {}) {
    if (v.api_port == 0) v.api_port = FreePort();
    std::string config = WriteConfig(name + ".yaml", v);
    env["APISERVER_LISTEN_HOST"] = "127.0.0.1";
    EXPECT_TRUE(p.Start("orvane", {"apiserver", "-c", config}, dir_.path() + "/" + name + ".log", env));
    return v.api_port;
  }

  std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

  TempDir dir_;
  std::optional<testsupport::TestDatabase> db_;
  Process kube_, identity_;
  uint16_t kube_port_ = 0, identity_port_ = 0;
  std::string state_;
  ConfigValues values_;
};

// A unary call of `method` straight over HTTP/2 without TLS.
grpc::Status DirectGrpcCall(int port, const std::string& method) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  grpc::Slice empty("");
  grpc::ByteBuffer request(&empty, 1), response;
  grpc::CompletionQueue cq;
  auto call = stub.PrepareUnaryCall(&ctx, method, request, &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&response, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  cq.Next(&tag, &ok);
  return status;
}

// A GET over HTTP/2 without TLS (prior knowledge); the response headers and body.
std::pair<std::string, std::string> H2cGet(const std::string& url) {
  CURL* curl = curl_easy_init();
  std::string headers, body;
  auto append = +[](char* data, size_t size, size_t n, void* out) -> size_t {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return {headers, body};
}

TEST_F(ApiServerE2E, StartsSetsUpTheIdentityServerServesAndStopsOnSigterm) {
  Process api;
  int port = StartApi(api, "api", values_);
  ASSERT_TRUE(api.WaitForLog("api server is listening on", 60s)) << api.Log();
  // Requests are decided once the authorization snapshots are built.
  ASSERT_TRUE(api.WaitForLog("api server is ready", 60s)) << api.Log();

  // The product realm and client exist in the identity server.
  std::ifstream in(state_);
  std::stringstream text;
  text << in.rdbuf();
  Json state = Json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(state.is_object()) << text.str().substr(0, 200);
  ASSERT_TRUE(state["realms"].contains("orvane"));
  EXPECT_NE(state["realms"]["orvane"].dump().find(R"("clientId":"orvane")"), std::string::npos);

  auto health = HttpGet(Url(port, "/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "OK");

  // Outside the prefixes: the router's own 404.
  auto outside = HttpGet(Url(port, "/nowhere"));
  EXPECT_EQ(outside.status, 404);
  EXPECT_TRUE(Json::parse(outside.body, nullptr, false).is_discarded()) << outside.body;
  // Below a prefix, a path that is neither public nor in the permission
  // table is refused before any handler runs, token or not.
  for (const char* path : {"/apis/orvane.io/v1alpha1/nothing-here", "/apis/orvane.io/v1alpha2/x",
                           "/apis/orvane.io/v1alpha3/x/y"}) {
    auto under = HttpGet(Url(port, path));
    EXPECT_EQ(under.status, 403) << path;
    Json body = Json::parse(under.body, nullptr, false);
    EXPECT_EQ(body, (Json{{"code", 7}, {"message", "permission denied"}})) << under.body;
  }
  // A public path that no handler serves yet reaches the gateway: its 404.
  auto unserved = HttpGet(Url(port, "/apis/orvane.io/v1alpha1/record_filing"));
  EXPECT_EQ(unserved.status, 404);
  EXPECT_EQ(Json::parse(unserved.body, nullptr, false),
            (Json{{"code", 5}, {"message", "Not Found"}, {"details", Json::array()}}))
      << unserved.body;

  // HTTP/2 without TLS on the same port reaches the gRPC server.
  grpc::Status st = DirectGrpcCall(port, "/orvane.e2e.v1.Nothing/Call");
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << st.error_message();
  // Even a request meant as REST goes to the gRPC server when it speaks HTTP/2.
  auto [h2_headers, h2_body] = H2cGet(Url(port, "/healthz"));
  EXPECT_NE(h2_body, "OK");
  EXPECT_NE(h2_headers.find("grpc"), std::string::npos) << h2_headers;

  api.Signal(SIGTERM);
  auto status = api.Wait(20s);
  ASSERT_TRUE(status) << api.Log();
  EXPECT_EQ(*status, 0) << api.Log();
  std::string log = api.Log();
  EXPECT_NE(log.find("api server shutdown..."), std::string::npos) << log;
  EXPECT_EQ(log.find("orvane: "), std::string::npos) << log;
}

TEST_F(ApiServerE2E, TwoReplicasStartedTogetherTakeTurnsOnTheStartUpLock) {
  Process a, b;
  int pa = StartApi(a, "api-a", values_);
  int pb = StartApi(b, "api-b", values_);
  ASSERT_TRUE(a.WaitForLog("api server is listening on", 90s)) << a.Log();
  ASSERT_TRUE(b.WaitForLog("api server is listening on", 90s)) << b.Log();
  EXPECT_EQ(HttpGet(Url(pa, "/healthz")).body, "OK");
  EXPECT_EQ(HttpGet(Url(pb, "/healthz")).body, "OK");
  // The identity-server set-up ran once after the other, not side by side:
  // the product realm and client were created once, by the first replica.
  // The log answers callers on a connection only with the administrator's credentials.
  // admin:admin-e2e-pass
  const std::map<std::string, std::string> admin{{"Authorization", "Basic YWRtaW46YWRtaW4tZTJlLXBhc3M="}};
  Json calls = Json::parse(HttpGet(values_.keycloak_url + "/_standin/requests", admin).body, nullptr, false);
  ASSERT_TRUE(calls.is_array());
  int realm_creations = 0, client_creations = 0;
  for (const auto& c : calls) {
    if (c.value("method", "") != "POST") continue;
    std::string path = c.value("path", "");
    realm_creations += path == "/auth/admin/realms" || path == "/auth/admin/realms/";
    client_creations += path == "/auth/admin/realms/orvane/clients";
  }
  EXPECT_EQ(realm_creations, 1) << calls.dump();
  EXPECT_EQ(client_creations, 1) << calls.dump();
  // The start-up lock exists only inside the transaction that held it.
  auto rows = db_->QueryText("SELECT count(*) FROM distributed_lock");
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(*rows, "0");

  // One administrator between them, holding "Admin"; a later start (a
  // restart of either) changes nothing.
  auto adminState = [&] {
    Json log = Json::parse(HttpGet(values_.keycloak_url + "/_standin/requests", admin).body, nullptr, false);
    int creations = 0;
    for (const auto& c : log) {
      creations += c.value("method", "") == "POST" && c.value("path", "") == "/auth/admin/realms/orvane/users";
    }
    auto bindings = db_->QueryText(
        "SELECT string_agg(member_name || ':' || member_type || ':' || role_name, ',') FROM members_roles");
    return std::to_string(creations) + " " + (bindings ? *bindings : bindings.error().text());
  };
  EXPECT_EQ(adminState(), "1 admin:user:Admin");
  // A folder binding stored without its member's id gets it at the next start.
  ASSERT_TRUE(db_->Execute("INSERT INTO members_roles_folders (member_id, member_name, member_type, role_name, "
                           "folder_id) VALUES ('', 'admin', 'user', 'Folder Admin', 1)"));
  Process c;
  StartApi(c, "api-c", values_);
  ASSERT_TRUE(c.WaitForLog("api server is listening on", 90s)) << c.Log();
  EXPECT_EQ(adminState(), "1 admin:user:Admin");
  auto ids = db_->QueryText(
      "SELECT CASE WHEN f.member_id = r.member_id AND f.member_id <> '' THEN 'same' ELSE f.member_id END "
      "FROM members_roles_folders f, members_roles r WHERE f.member_name = 'admin' AND r.member_name = 'admin'");
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, "same");
  for (Process* p : {&a, &b, &c}) {
    p->Signal(SIGTERM);
    auto status = p->Wait(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << p->Log();
  }
}

TEST_F(ApiServerE2E, MetricsPageParsesAsPrometheusText) {
  ConfigValues v = values_;
  v.metrics = true;
  v.metrics_port = FreePort();
  Process api;
  StartApi(api, "api-metrics", v);
  ASSERT_TRUE(api.WaitForLog("api server is listening on", 60s)) << api.Log();
  auto page = HttpGet("http://127.0.0.1:" + std::to_string(v.metrics_port) + "/metrics");
  ASSERT_EQ(page.status, 200);
  const std::regex sample(R"(^[a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})? [-+0-9.eEInfNa]+( [0-9]+)?$)");
  const std::regex comment(R"(^# (HELP|TYPE) [a-zA-Z_:][a-zA-Z0-9_:]* .*$)");
  std::istringstream lines(page.body);
  std::string line;
  int samples = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      EXPECT_TRUE(std::regex_match(line, comment)) << line;
    } else {
      EXPECT_TRUE(std::regex_match(line, sample)) << line;
      ++samples;
    }
  }
  EXPECT_GT(samples, 0);
  EXPECT_NE(page.body.find("process_"), std::string::npos);
  api.Signal(SIGTERM);
  EXPECT_EQ(api.Wait(20s).value_or(-1), 0) << api.Log();
}

TEST_F(ApiServerE2E, TracingOnSetsUpTheExporterAgainstTheCollector) {
  Process collector;
  std::string spans = dir_.path() + "/spans.jsonl";
  ASSERT_TRUE(collector.Start("otlp-collector-standin", {"--listen", "127.0.0.1:0", "--output", spans},
                              dir_.path() + "/collector.log"));
  uint16_t collector_port = collector.WaitForListening(10s);
  ASSERT_NE(collector_port, 0) << collector.Log();
  ConfigValues v = values_;
  v.tracing = true;
  Process api;
  StartApi(api, "api-traced", v,
           {{"OTEL_EXPORTER_OTLP_ENDPOINT", "127.0.0.1:" + std::to_string(collector_port)}, {"OTEL_SERVICE_NAME", ""}});
  ASSERT_TRUE(api.WaitForLog("api server is listening on", 60s)) << api.Log();
  EXPECT_TRUE(api.WaitForLog("init trace success", 15s)) << api.Log();
  api.Signal(SIGTERM);
  EXPECT_EQ(api.Wait(20s).value_or(-1), 0) << api.Log();
  EXPECT_EQ(api.Log().find("OTLP Trace gRPC Creation"), std::string::npos) << api.Log();
}

TEST_F(ApiServerE2E, ServesWithoutTheContainerManagementModule) {
  // The stand-in's kinds without cluster.lodmir.io.
  std::ifstream in(SourceDir() + "/standins/kube-apiserver/kinds.yaml");
  std::string kinds, line;
  while (std::getline(in, line)) {
    if (line.find("cluster.lodmir.io") == std::string::npos) kinds += line + "\n";
  }
  Process bare;
  ASSERT_TRUE(bare.Start("kube-apiserver-standin", {"--listen", "127.0.0.1:0", "--kinds", dir_.Write("kinds.yaml", kinds)},
                         dir_.path() + "/kube-bare.log"));
  uint16_t bare_port = bare.WaitForListening(10s);
  ASSERT_NE(bare_port, 0) << bare.Log();
  ConfigValues v = values_;
  v.kube_url = "http://127.0.0.1:" + std::to_string(bare_port);
  Process api;
  int port = StartApi(api, "api-bare", v);
  ASSERT_TRUE(api.WaitForLog("api server is listening on", 60s)) << api.Log();
  EXPECT_EQ(HttpGet(Url(port, "/healthz")).body, "OK");
  EXPECT_TRUE(api.WaitForLog("wait cluster CRD ready", 10s)) << api.Log();
  EXPECT_EQ(api.Log().find("\tcluster CRD ready"), std::string::npos);
  api.Signal(SIGTERM);
  EXPECT_EQ(api.Wait(20s).value_or(-1), 0) << api.Log();
}

TEST_F(ApiServerE2E, StartUpFailuresEndTheProcessWithTheirMessages) {
  // A port held by someone else.
  int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(held, 1), 0);
  socklen_t len = sizeof a;
  getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);

  struct Case {
    std::string name;
    ConfigValues values;
    std::string message;
  };
  std::vector<Case> cases;
  {
    ConfigValues v = values_;
    v.database_dsn = "postgres://orvane:orvane-test@127.0.0.1:1/orvane?sslmode=disable";
    cases.push_back({"database-unreachable", v, "create apiserver database failed"});
  }
  {
    ConfigValues v = values_;
    v.keycloak_url = "http://127.0.0.1:1";
    cases.push_back({"identity-server-unreachable", v, "init services failed"});
  }
  {
    ConfigValues v = values_;
    v.api_port = ntohs(a.sin_port);
    cases.push_back({"port-in-use", v, "address already in use"});
  }
  for (const auto& c : cases) {
    Process p;
    StartApi(p, c.name, c.values);
    auto status = p.Wait(60s);
    ASSERT_TRUE(status) << c.name << "\n" << p.Log();
    EXPECT_NE(*status, 0) << c.name;
    std::string log = p.Log();
    std::string lower = log;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find(c.message), std::string::npos) << c.name << "\n" << log;
  }
  close(held);

  // Without an apiServer section.
  std::string config = dir_.Write("no-section.yaml", "fixturePath: " + dir_.path() + "\n");
  Process p;
  ASSERT_TRUE(p.Start("orvane", {"apiserver", "-c", config}, dir_.path() + "/no-section.log"));
  auto status = p.Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(p.Log().find("apiserver config is nil"), std::string::npos) << p.Log();
}

}  // namespace
}  // namespace orvane::e2e
