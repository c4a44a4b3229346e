// The orvane executable: one binary, three commands (apiserver,
// controller-manager, auditserver).
#include "cmd/orvane/app.h"
#include "internal/infra/log/log.h"

int main(int argc, char** argv) {
  // The start-up logger exists before the command line is read; DEBUG=true
  // (in any case) selects development mode.
  orvane::log::InitFromEnvironment();
  return orvane::cmd::RunApp(argc, argv);
}
