#include "cmd/orvane/commands.h"

namespace orvane::cmd {

Result<void> runAuditServer(const std::string& configPath) {
  auto init = runAuditInit(configPath, "audit_sql");
  if (!init) return Fail(init.error());
  // NewAuditServer, Run, the wait for a failure or a signal and Shutdown
  // follow here (the same steps as the API server's) once the audit server
  // is built; until then the command says so rather than pretend to serve.
  init->flush();
  return Fail("auditserver: not built yet");
}

}  // namespace orvane::cmd
