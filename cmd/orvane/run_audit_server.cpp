#include "cmd/orvane/commands.h"
#include "cmd/orvane/signals.h"
#include "internal/auditserver/audit_server.h"
#include "internal/auditserver/intake_store_db.h"

namespace orvane::cmd {

Result<void> runAuditServer(const std::string& configPath) {
  // Before any thread: the signals go to the watcher only.
  SignalWatcher signals(/*exit_on_second=*/false);
  auto init = runAuditInit(configPath, "audit_sql");
  if (!init) return Fail(init.error());
  if (auto r = config::RequireAuditServerSettings(init->config); !r) return Fail(r.error());

  auditserver::AuditServerOptions options;
  options.make_store = auditserver::NewDbIntakeStore;
  auto server = auditserver::NewAuditServer(init->config, options);
  // Armed before the server says it listens: a signal sent on that line is
  // a shutdown, not the at-once exit of start-up.
  auto errors = server->Run([&signals] { signals.Arm(); });

  auto failure = WaitForFailureOrSignal(signals, *errors);
  server->Shutdown();
  init->flush();
  // As for the API server: a serving failure ends with status 1, a signal with 0.
  if (failure) return Fail(*failure);
  return Ok();
}

}  // namespace orvane::cmd
