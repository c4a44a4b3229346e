#include "cmd/orvane/commands.h"
#include "internal/infra/log/log.h"

namespace orvane::cmd {

Result<void> runControllerManager(const ControllerManagerFlags& flags, const LoggerOptions& opts) {
  // The process logger keeps its start-up form here: the file's `log`
  // section is not applied by this command.
  auto cfg = config::Init(flags.config, "sql");
  if (!cfg) {
    log::Errorw("init config failed", "error", cfg.error());
    return Fail(cfg.error());
  }
  // The reconcilers and the manager that runs them are not part of this
  // build yet: say so rather than pretend to run.
  return Fail("controller-manager: not built yet");
}

}  // namespace orvane::cmd
