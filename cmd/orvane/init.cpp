/*
 * Loads a command's configuration, sets the process logger from its log section, and returns the
 * configuration with a function that syncs the log; both entry points share one template and
 * differ only in the loader.
 */
#include "cmd/orvane/commands.h"
#include "internal/infra/log/log.h"
#include "pkg/base/gofmt.h"

namespace orvane::cmd {
namespace {

Result<void> SetLogger(bool debug, const config::LogConfig& l) {
  return log::SetLoggerWithConfig(debug, l.level, l.encoder, l.filePath, l.fileMaxSize, l.fileMaxBackups,
                                  l.fileMaxAges, l.compress);
}

template <class C>
Result<Initialized<C>> Finish(Result<C> loaded) {
  if (!loaded) return Fail(gofmt::Errorf("config init failed: %v", loaded.error()));
  if (auto r = SetLogger(loaded->debug, loaded->log); !r) return Fail(gofmt::Errorf("log init failed: %v", r.error()));
  // Moved out only after SetLogger has read it; the lambda captures nothing, so it outlives this
  // call.
  return Initialized<C>{std::move(*loaded), [] { log::Sync(); }};
}

}  // namespace

Result<Initialized<config::Config>> runInit(const std::string& configPath, const std::string& sqlPath) {
  return Finish(config::Init(configPath, sqlPath));
}

Result<Initialized<config::AuditConfig>> runAuditInit(const std::string& configPath, const std::string& sqlPath) {
  return Finish(config::InitAudit(configPath, sqlPath));
}

}  // namespace orvane::cmd
