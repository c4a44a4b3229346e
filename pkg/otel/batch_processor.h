// A span processor that queues finished spans and exports them in batches
// from a background thread: when a batch is full, when the schedule delay
// passes, on ForceFlush and on Shutdown. A full queue drops new spans rather
// than block the code that ends them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "pkg/otel/span.h"

namespace orvane::otel {

struct BatchOptions {
  size_t max_queue_size = 2048;
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  std::chrono::milliseconds export_timeout{30000};
};

class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options = {});
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData span) override;
  Result<void> ForceFlush(const Context& ctx) override;
  Result<void> Shutdown(const Context& ctx) override;

  size_t dropped() const;

 private:
  void Run(std::stop_token stop);
  // Exports everything queued now; called on the worker thread only.
  void ExportQueued(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<SpanData> queue_;
  size_t dropped_ = 0;
  uint64_t flush_requests_ = 0, flushes_done_ = 0;
  bool shut_down_ = false;
  std::jthread worker_;
};

}  // namespace orvane::otel
