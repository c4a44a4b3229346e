// The controller manager's "setup" logger: the process logger with the
// logger name attached, as the controller framework names its loggers.
#pragma once

#include "internal/infra/log/log.h"

namespace orvane::controller_manager::setupLog {

template <class... KV>
void Info(log::detail::Located m, const KV&... kv) {
  log::Infow(m, "logger", "setup", kv...);
}
// The error is attached under "error", as the framework's logger does.
template <class... KV>
void Error(const orvane::Error& err, log::detail::Located m, const KV&... kv) {
  log::Errorw(m, "logger", "setup", "error", err, kv...);
}

}  // namespace orvane::controller_manager::setupLog
