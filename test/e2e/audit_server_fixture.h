// The system with an audit database of its own and, when a test starts it,
// the real `orvane auditserver` writing into that database.
//
//   class MyAuditE2E : public AuditServerFixture {
//    public:
//     MyAuditE2E() : AuditServerFixture("intake-token") {}
//    protected:
//     void SetUp() override {
//       AuditServerFixture::SetUp();
//       if (HasFatalFailure()) return;
//       WriteAuditServerConfig({});
//     }
//   };
#pragma once

#include <optional>
#include <string>

#include "test/e2e/system_fixture.h"

namespace orvane::e2e {

struct AuditServerConfig {
  bool debug = false;  // debug logs instead of info
  // Lines added under `auditServer:` (each indented by two spaces).
  std::string auditServerLines;
};

class AuditServerFixture : public SystemFixture {
 protected:
  // `token`: the audit server's intake token (AUDITSERVER_TOKEN).
  explicit AuditServerFixture(std::string token) : audit_token_(std::move(token)) {}

  // The system's set-up and a fresh PostgreSQL database in audit_db_.
  void SetUp() override;
  // Stops the audit server when it runs, then the system.
  void TearDown() override;

  // The audit server's configuration over audit_db_ on a fresh port, with
  // the audit migrations beside it.
  void WriteAuditServerConfig(const AuditServerConfig& config);
  // Starts it and waits until it serves.
  void StartAuditServer();

  std::string AuditAddress() const { return "127.0.0.1:" + std::to_string(audit_port_); }
  std::string AuditUrl(const std::string& path) const { return "http://" + AuditAddress() + path; }

  std::string audit_token_;
  std::optional<testsupport::TestDatabase> audit_db_;
  Process audit_;
  int audit_port_ = 0;
  std::string audit_config_;
};

}  // namespace orvane::e2e
