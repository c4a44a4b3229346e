#include "internal/controller_manager/repositories.h"

#include "internal/controller_manager/setup_log.h"

namespace orvane::controller_manager {

Result<void> repositories::close() {
  if (Database) Database->Close();
  return Ok();
}

Result<std::shared_ptr<repositories>> newRepositories(const config::DBConfig& conf, bool enable_trace) {
  auto handle = db::New(conf, enable_trace);
  if (!handle) {
    setupLog::Error(handle.error(), "init database failed");
    return Fail(handle.error());
  }
  auto r = std::make_shared<repositories>();
  r->Database = *handle;
  return r;
}

}  // namespace orvane::controller_manager
