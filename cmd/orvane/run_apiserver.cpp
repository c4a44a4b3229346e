#include "cmd/orvane/commands.h"

namespace orvane::cmd {

Result<void> runAPIServer(const std::string& configPath) {
  auto init = runInit(configPath, "sql");
  if (!init) return Fail(init.error());
  // The API server itself (assembly, serving, shutdown) is not part of this
  // build yet: say so rather than pretend to serve.
  init->flush();
  return Fail("apiserver: not built yet");
}

}  // namespace orvane::cmd
