#include "cmd/orvane/commands.h"
#include "cmd/orvane/signals.h"
#include "internal/apiserver/apiserver.h"

namespace orvane::cmd {

Result<void> runAPIServer(const std::string& configPath) {
  // Before any thread: the signals go to the watcher only.
  SignalWatcher signals(/*exit_on_second=*/false);
  auto init = runInit(configPath, "sql");
  if (!init) return Fail(init.error());
  // A file without the server's section is named as such, before the
  // settings the section would hold.
  if (!init->config.apiServer) return Fail("apiserver config is nil");
  if (auto r = config::RequireApiServerSettings(init->config); !r) return Fail(r.error());

  auto server = apiserver::NewAPIServer(init->config);
  // Armed before the server says it listens: a signal sent on that line is
  // a shutdown, not the at-once exit of start-up.
  auto errors = server->Run([&signals] { signals.Arm(); });

  auto failure = WaitForFailureOrSignal(signals, *errors);
  server->Shutdown();
  init->flush();
  // A serving failure is a failure of the command: it is reported as
  // "orvane: <error>" with exit status 1. A signal ends with status 0.
  if (failure) return Fail(*failure);
  return Ok();
}

}  // namespace orvane::cmd
