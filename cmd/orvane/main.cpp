// The orvane executable: one binary, three commands (apiserver,
// controller-manager, auditserver).
#include <cstdio>
#include <cstdlib>

#include "cmd/orvane/app.h"
#include "internal/infra/i18n/bundle.h"
#include "internal/infra/log/log.h"

int main(int argc, char** argv) {
  // The start-up logger exists before the command line is read; DEBUG=true
  // (in any case) selects development mode.
  orvane::log::InitFromEnvironment();
  // The translation bundle: ./locales/active.en.toml and active.zh.toml.
  orvane::i18n::InitBundle();
  int status = orvane::cmd::RunApp(argc, argv);
  // Everything that needs an orderly stop was stopped by the command. The
  // process-wide singletons (tracer provider, client libraries) may still be
  // reached from their own threads, so the exit skips static destructors.
  orvane::log::Sync();
  std::fflush(nullptr);
  std::_Exit(status);
}
