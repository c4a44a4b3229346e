/*
 * Passes each message to one process-wide sink held in an atomic shared pointer, so logging and
 * replacing the sink need no lock. Several threads may be inside the sink at once.
 */
#include "pkg/klog/klog.h"

#include <atomic>
#include <memory>

namespace orvane::klog {
namespace {
std::atomic<std::shared_ptr<const Sink>> g_sink;

void Emit(Severity s, int v, std::string_view m, const std::source_location& where) {
  // The loaded copy keeps the sink alive during the call even if SetSink replaces it meanwhile. An
  // empty function counts as no sink.
  if (auto sink = g_sink.load(std::memory_order_acquire); sink && *sink) (*sink)(s, v, m, where);
}
}  // namespace

void SetSink(Sink sink) { g_sink.store(std::make_shared<const Sink>(std::move(sink)), std::memory_order_release); }
void Info(std::string_view message, std::source_location where) { Emit(Severity::kInfo, 0, message, where); }
void V(int verbosity, std::string_view message, std::source_location where) {
  Emit(Severity::kInfo, verbosity, message, where);
}
void Error(std::string_view message, std::source_location where) { Emit(Severity::kError, 0, message, where); }

}  // namespace orvane::klog
