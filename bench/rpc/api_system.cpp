#include "bench/rpc/api_system.h"

#include <iostream>

#include "test/e2e/system_fixture.h"

namespace orvane::bench {

// The end-to-end tests' whole-system fixture, driven by hand rather than by
// a test runner (its checks report failures on stdout and stop the step).
struct ApiSystem::Fixture : e2e::SystemFixture {
  void TestBody() override {}
  using SystemFixture::AdminToken;
  using SystemFixture::Api;
  using SystemFixture::SetUp;
  using SystemFixture::StartSystem;
  using SystemFixture::TearDown;
  pid_t api_pid() const { return api_.pid(); }
  std::string database_name() const { return db_ ? db_->name() : std::string(); }
  int api_port() const { return values_.api_port; }
  std::string api_log() const { return api_.Log(); }
  bool api_running() { return api_.Running(); }
  void operator_logging() { values_.debug_logging = false; }
};

ApiSystem::ApiSystem() : fixture_(std::make_unique<Fixture>()) {}

ApiSystem::~ApiSystem() {
  fixture_->TearDown();
}

bool ApiSystem::Start() {
  fixture_->SetUp();
  if (fixture_->api_port() == 0) {
    std::cerr << "the database or a stand-in did not start (is `bash test/fixtures/databases.sh start` done?)\n";
    return false;
  }
  fixture_->operator_logging();
  // With the controller manager: it carries the administrator's binding to
  // where the API server's permission snapshots are built from.
  fixture_->StartSystem(true);
  if (!fixture_->api_running()) {
    std::cerr << "the API server did not start:\n" << fixture_->api_log() << "\n";
    return false;
  }
  token_ = fixture_->AdminToken();
  if (token_.empty()) {
    std::cerr << "no token for the administrator\n";
    return false;
  }
  // Allowed once the binding has reached the snapshots.
  if (!e2e::Eventually([&] { return e2e::Send("GET", Api("folders/1"), "", token_).status == 200; },
                       std::chrono::seconds(60))) {
    std::cerr << "the administrator was given no rights within a minute\n";
    return false;
  }
  e2e::Reply workspace =
      e2e::Send("POST", Api("workspaces"), R"({"alias":"bench-ws","parentFolderId":1})", token_);
  const e2e::Json body = workspace.json();
  if (workspace.status != 200 || !body.is_object() || !body.contains("workspaceId")) {
    std::cerr << "creating the workspace failed: " << workspace.status << " " << workspace.body << "\n";
    return false;
  }
  workspace_id_ = body["workspaceId"].get<int>();
  // Both routes answer before the load starts.
  for (const std::string& path : {std::string("current-user/global-permissions"),
                                  "workspaces/" + std::to_string(workspace_id_)}) {
    e2e::Reply r = e2e::Send("GET", Api(path), "", token_);
    if (r.status != 200) {
      std::cerr << "GET " << path << ": " << r.status << " " << r.body << "\n";
      return false;
    }
  }
  return true;
}

std::string ApiSystem::Api(const std::string& path) const { return fixture_->Api(path); }

pid_t ApiSystem::pid() const { return fixture_->api_pid(); }

std::string ApiSystem::database_name() const { return fixture_->database_name(); }

}  // namespace orvane::bench
