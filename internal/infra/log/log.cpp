// The process logger: one immutable logger is current at a time, published
// by an atomic store; writers load it once per call and never take a lock
// until the joined output serialises the actual write.
#include "internal/infra/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "internal/infra/log/encoder.h"
#include "internal/infra/log/output.h"
#include "internal/infra/log/rotating_file.h"
#include "internal/infra/log/stack_trace.h"
#include "pkg/klog/klog.h"

namespace orvane::log {
namespace {

struct Logger {
  Level min_level = Level::kInfo;
  encoding::Layout layout;
  std::shared_ptr<Output> output;
};

std::atomic<std::shared_ptr<const Logger>> g_logger;
// The current logger's level, kept beside it so that Enabled() is one
// relaxed load. Write() checks the level of the logger it loaded again.
std::atomic<int> g_min_level{static_cast<int>(Level::kInfo)};
// Held for the whole of a rebuild, so that two rebuilds never overlap.
std::mutex g_logger_lock;

// Used until the first rebuild: production console layout on standard error.
std::shared_ptr<const Logger> Fallback() {
  static const std::shared_ptr<const Logger> fallback = [] {
    auto l = std::make_shared<Logger>();
    l->layout = {false, true, false};
    auto err = StderrOutput::Open();
    std::vector<std::shared_ptr<Output>> outs;
    if (err) outs.push_back(*err);
    l->output = std::make_shared<JoinedOutput>(std::move(outs));
    return std::shared_ptr<const Logger>(std::move(l));
  }();
  return fallback;
}

std::shared_ptr<const Logger> Current() {
  auto l = g_logger.load(std::memory_order_acquire);
  return l ? l : Fallback();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Level ParseLevel(std::string_view text) {
  const std::string l = Lower(text);
  if (l == "debug") return Level::kDebug;
  if (l == "warn") return Level::kWarn;
  if (l == "error") return Level::kError;
  if (l == "dpanic") return Level::kDPanic;
  if (l == "panic") return Level::kPanic;
  if (l == "fatal") return Level::kFatal;
  return Level::kInfo;  // "info", empty, or no level at all
}

// Messages of the Kubernetes client libraries: verbosity 0 at info, 1 at
// debug, higher ones dropped; errors at error level.
void RouteKlog() {
  klog::SetSink([](klog::Severity severity, int verbosity, std::string_view message,
                   const std::source_location& where) {
    Level level = Level::kError;
    if (severity == klog::Severity::kInfo) {
      if (verbosity > 1) return;
      level = verbosity == 0 ? Level::kInfo : Level::kDebug;
    }
    if (!Enabled(level)) return;
    Write({level, std::string(message), {}, where});
  });
}

}  // namespace

bool Enabled(Level level) { return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed); }

void Write(Entry entry) {
  const auto logger = Current();
  if (entry.level < logger->min_level) return;
  const auto now = std::chrono::system_clock::now();
  const std::string stack = entry.level >= Level::kError ? CaptureStackTrace() : std::string();
  (void)logger->output->Write(encoding::Encode(entry, logger->layout, now, stack));
  if (entry.level == Level::kFatal) {
    (void)logger->output->Sync();
    // Other threads may still run: leave without running destructors.
    std::_Exit(1);
  }
}

Result<void> SetLoggerWithConfig(bool debug, std::string_view level, std::string_view encoder,
                                 std::optional<std::string> file_path, int64_t file_max_size,
                                 int64_t file_max_backups, int64_t file_max_ages, bool compress) {
  std::lock_guard lock(g_logger_lock);
  auto err = StderrOutput::Open();
  if (!err) return Fail(err.error());
  std::vector<std::shared_ptr<Output>> outputs{*err};
  if (file_path) {
    RotatingFile::Options o;
    o.path = *file_path;
    o.max_size_mb = file_max_size;
    o.max_backups = file_max_backups;
    o.max_age_days = file_max_ages;
    o.compress = compress;
    outputs.push_back(std::make_shared<RotatingFile>(std::move(o)));
  }

  auto l = std::make_shared<Logger>();
  l->output = std::make_shared<JoinedOutput>(std::move(outputs));
  if (debug) {
    l->min_level = Level::kDebug;
    l->layout = {false, true, true};
  } else {
    l->min_level = ParseLevel(level);
    const bool json = encoder == "json";
    l->layout = {json, !json, false};
  }
  g_min_level.store(static_cast<int>(l->min_level), std::memory_order_relaxed);
  g_logger.store(std::move(l), std::memory_order_release);
  RouteKlog();
  return Ok();
}

void InitFromEnvironment() {
  const char* debug = std::getenv("DEBUG");
  auto r = SetLoggerWithConfig(debug != nullptr && Lower(debug) == "true", "", "", std::nullopt, 0, 0, 0, false);
  if (!r) {
    std::fprintf(stderr, "log init failed: %s\n", r.error().text().c_str());
    std::_Exit(2);
  }
}

void Sync() {
  if (auto r = Current()->output->Sync(); !r) Errorf("%s", r.error().text());
}

}  // namespace orvane::log
