#include "cmd/orvane/commands.h"

namespace orvane::cmd {

Result<void> runAuditServer(const std::string& configPath) {
  auto init = runAuditInit(configPath, "audit_sql");
  if (!init) return Fail(init.error());
  // The audit server is not part of this build yet: say so rather than
  // pretend to serve.
  init->flush();
  return Fail("auditserver: not built yet");
}

}  // namespace orvane::cmd
