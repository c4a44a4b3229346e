/*
 * Passes spans from the threads that end them to one worker thread through a queue guarded by mu_.
 * Run waits on cv_ and calls ExportQueued, which gives up the lock during each export so that
 * OnEnd is not held up by it. Flushes are tracked by two counters: ForceFlush takes the next
 * number as its ticket and waits until the worker has raised flushes_done_ that far.
 */
#include "pkg/otel/batch_processor.h"

#include <vector>

namespace orvane::otel {

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions options)
    : exporter_(std::move(exporter)), options_(options) {
  // Started in the constructor body, once the mutex, queue and counters that Run uses have been
  // initialised.
  worker_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

BatchSpanProcessor::~BatchSpanProcessor() { (void)Shutdown(Context::Background().WithTimeout(options_.export_timeout)); }

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (shut_down_) return;
  if (queue_.size() >= options_.max_queue_size) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  // The worker and the flush callers wait on the same condition variable, so waking just one could
  // miss the worker.
  if (queue_.size() >= options_.max_export_batch_size) cv_.notify_all();
}

size_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BatchSpanProcessor::ExportQueued(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty()) {
    std::vector<SpanData> batch;
    size_t n = std::min(queue_.size(), options_.max_export_batch_size);
    batch.reserve(n);
    // With a batch size of 512, 1200 queued spans leave as 512, 512 and 176. Spans added while the
    // lock is released are picked up by the same outer loop.
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    // A failed export drops the batch: retrying here would block the queue.
    (void)exporter_->Export(Context::Background().WithTimeout(options_.export_timeout), batch);
    lock.lock();
  }
}

void BatchSpanProcessor::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait_for(lock, stop, options_.schedule_delay, [&] {
      return queue_.size() >= options_.max_export_batch_size || flush_requests_ > flushes_done_;
    });
    // Read before exporting: a flush requested while the lock is released gets a higher ticket and
    // is answered by the next round, not this one.
    uint64_t requested = flush_requests_;
    ExportQueued(lock);
    flushes_done_ = requested;
    cv_.notify_all();
    // Tested after the export, so spans still queued when the stop arrives are sent before the
    // thread ends.
    if (stop.stop_requested()) break;
  }
}

Result<void> BatchSpanProcessor::ForceFlush(const Context& ctx) {
  std::unique_lock lock(mu_);
  uint64_t ticket = ++flush_requests_;
  cv_.notify_all();
  auto deadline = ctx.Deadline().value_or(Context::Clock::now() + options_.export_timeout);
  if (!cv_.wait_until(lock, deadline, [&] { return flushes_done_ >= ticket || !worker_.joinable(); })) {
    return Fail("flush timed out");
  }
  return Ok();
}

Result<void> BatchSpanProcessor::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (shut_down_) return Ok();
  }
  // The flush comes before shut_down_ is set, because OnEnd discards spans from then on. Spans
  // that slip in between go out in the worker's last round.
  auto flushed = ForceFlush(ctx);
  {
    std::lock_guard lock(mu_);
    shut_down_ = true;
  }
  worker_.request_stop();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  // The worker has been joined by now, so it cannot be inside Export while the exporter shuts
  // down. A failed flush does not skip this step, but its error is the one returned.
  auto closed = exporter_->Shutdown(ctx);
  if (!flushed) return flushed;
  return closed;
}

}  // namespace orvane::otel
