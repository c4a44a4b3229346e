/*
 * Gives a test its own PostgreSQL audit database and a real audit server process. SetUp creates
 * the database, WriteAuditServerConfig needs its DSN, and StartAuditServer needs the stored config
 * path and port. Both stay fixed afterwards, so a stopped server can restart at the address
 * clients already hold.
 */
#include "test/e2e/audit_server_fixture.h"

#include <filesystem>

#include "pkg/base/gofmt.h"

namespace orvane::e2e {

void AuditServerFixture::SetUp() {
  SystemFixture::SetUp();
  // A fatal assertion in the base set-up returns only from that function, so it is checked here.
  if (HasFatalFailure()) return;
  auto db = testsupport::TestDatabase::Create(testsupport::Engine::kPostgres);
  ASSERT_TRUE(db) << db.error().text();
  audit_db_.emplace(std::move(*db));
}

void AuditServerFixture::TearDown() {
  if (audit_.Running()) Stop(audit_);
  SystemFixture::TearDown();
}

void AuditServerFixture::WriteAuditServerConfig(const AuditServerConfig& config) {
  // Throws if the link exists, so call this once per test directory.
  std::filesystem::create_symlink(SourceDir() + "/audit_sql", dir_.path() + "/audit_sql");
  audit_port_ = FreePort();
  const std::string head = config.debug ? "debug: true\nlog:\n  level: debug\n" : "log:\n  level: info\n";
  // head ends inside the log mapping, which the encoder line continues. Non-empty auditServerLines
  // must end in a newline, or auditDatabase would join their last line.
  audit_config_ = dir_.Write("audit-config.yaml", head + gofmt::Sprintf(R"(  encoder: console
fixturePath: %q
auditServer:
  port: %d
)",
                                                                         dir_.path(), audit_port_) +
                                                      config.auditServerLines +
                                                      gofmt::Sprintf(R"(auditDatabase:
  driver: postgres
  dsn: %q
  maxOpenConns: 10
  maxIdleConns: 2
  migrate: true
autoClean:
  kube: "0 3 * * *"
  orvane: "30 3 * * *"
kubeConfig:
  masterUrl: %q
  kubeConfig: ""
)",
                                                                     audit_db_->dsn(), values_.kube_url));
}

void AuditServerFixture::StartAuditServer() {
  ASSERT_TRUE(audit_.Start("orvane", {"auditserver", "-c", audit_config_}, dir_.path() + "/audit.log",
                           {{"AUDITSERVER_LISTEN_HOST", "127.0.0.1"}, {"AUDITSERVER_TOKEN", audit_token_}}));
  ASSERT_TRUE(audit_.WaitForLog("audit cron start", std::chrono::seconds(60))) << audit_.Log();
  // The log line alone does not show that HTTP requests are answered, so poll until one is.
  ASSERT_TRUE(Eventually([&] { return Send("GET", AuditUrl("/healthz")).status == 200; }, std::chrono::seconds(10)))
      << audit_.Log();
}

}  // namespace orvane::e2e
