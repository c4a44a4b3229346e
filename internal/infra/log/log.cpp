// Minimal placeholder implementation: console lines on standard error.
#include "internal/infra/log/log.h"

#include <cstdio>
#include <cstdlib>

namespace orvane::log {

bool Enabled(Level level) { return level >= Level::kInfo; }

void Write(Entry entry) {
  std::fprintf(stderr, "%d\t%s:%u\t%s\n", static_cast<int>(entry.level), entry.where.file_name(),
               entry.where.line(), entry.message.c_str());
  if (entry.level == Level::kFatal) std::exit(1);
}

Result<void> SetLoggerWithConfig(bool, std::string_view, std::string_view, std::optional<std::string>, int64_t,
                                 int64_t, int64_t, bool) {
  return Ok();
}

void InitFromEnvironment() {}
void Sync() { std::fflush(stderr); }

}  // namespace orvane::log
