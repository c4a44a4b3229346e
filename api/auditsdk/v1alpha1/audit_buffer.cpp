#include "api/auditsdk/v1alpha1/audit_buffer.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "pkg/base/one_line.h"

namespace orvane::auditsdk::v1alpha1 {
namespace {

constexpr char kQueueBlocked[] = "audit buffer queue blocked";
constexpr char kShutDown[] = "audit backend shut down";

bool WaitFor(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

AuditBuffer::AuditBuffer(std::shared_ptr<types::Backend> delegate, const types::BatchConfig& config,
                         std::shared_ptr<ErrorQueue> errors, BufferOptions options)
    : delegate_backend_(std::move(delegate)),
      buffer_size_(static_cast<size_t>(std::max(config.BufferSize, 0))),
      // A batch takes at least one event, or nothing would ever be sent.
      max_batch_size_(std::max(config.MaxBatchSize, 1)),
      max_batch_wait_(config.MaxBatchWait),
      err_ch_(std::move(errors)),
      options_(std::move(options)) {
  if (!options_.pause) options_.pause = WaitFor;
}

AuditBuffer::~AuditBuffer() { Shutdown(); }

void AuditBuffer::Report(Error e, bool wait) {
  if (wait) {
    err_ch_->Put(std::move(e));
  } else {
    (void)err_ch_->TryPut(std::move(e));  // a report already waiting says the same
  }
}

bool AuditBuffer::ProcessEvents(std::vector<types::Audit> events) {
  const char* report = nullptr;
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < events.size(); ++i) {
      if (closed_ || buffer_.size() >= buffer_size_) {
        report = closed_ ? kShutDown : kQueueBlocked;
        dropped = events.size() - i;
        break;
      }
      buffer_.push_back(std::move(events[i]));
    }
  }
  cv_.notify_one();
  if (report == nullptr) return true;
  auto& counter = report == kShutDown ? dropped_closed_ : dropped_full_;
  const uint64_t total = counter.fetch_add(dropped) + dropped;
  Report(Error(std::string(report) + ": " + std::to_string(total) + " events dropped so far"), false);
  return true;
}

Result<void> AuditBuffer::Run(std::stop_token stop) {
  std::call_once(started_, [&] {
    task_ = std::jthread([this](std::stop_token s) { ProcessIncomingEvents(s); });
  });
  return delegate_backend_->Run(stop);
}

void AuditBuffer::ProcessIncomingEvents(std::stop_token stop) {
  try {
    // One batch, refilled each time: its room, about a megabyte at the
    // usual batch size, is taken once rather than for every batch.
    std::vector<types::Audit> batch;
    while (!stop.stop_requested()) {
      CollectEvents(batch, stop);
      if (batch.empty()) return;  // stopped, or the queue was closed and is empty
      if (!ProcessBatch(batch, stop)) {
        std::lock_guard lock(mu_);
        held_ = std::move(batch);
        return;
      }
    }
  } catch (const std::exception& e) {
    std::string line = "audit sdk error : the batching task ended: " + logline::OneLine(e.what()) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
}

void AuditBuffer::CollectEvents(std::vector<types::Audit>& batch, std::stop_token stop) {
  batch.clear();
  std::unique_lock lock(mu_);
  // Asleep until the first event: an idle client does no work at all.
  if (!cv_.wait(lock, stop, [&] { return closed_ || !buffer_.empty(); })) return;
  const auto deadline = std::chrono::steady_clock::now() + max_batch_wait_;
  batch.reserve(std::min(buffer_.size(), static_cast<size_t>(max_batch_size_)));
  while (batch.size() < static_cast<size_t>(max_batch_size_)) {
    if (buffer_.empty()) {
      // Wait for more only while the batch wait lasts; events already
      // queued are always taken.
      if (closed_ || !cv_.wait_until(lock, stop, deadline, [&] { return closed_ || !buffer_.empty(); })) break;
      if (buffer_.empty()) break;
    }
    batch.push_back(buffer_.pop_front());
  }
}

void AuditBuffer::Settle(const types::DeliveryReport& report) {
  sent_ += report.settled - report.refused;
  if (report.refused == 0) return;
  const uint64_t total = dropped_refused_.fetch_add(report.refused) + report.refused;
  Report(Error(std::to_string(report.refused) + " audit events refused by the audit server for good and dropped; " +
               std::to_string(total) + " events dropped so far"),
         true);
}

bool AuditBuffer::ProcessBatch(std::vector<types::Audit>& batch, std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return false;
    const auto report = delegate_backend_->DeliverEvents(batch, std::chrono::steady_clock::time_point::max());
    Settle(report);
    // What the server took or refused for good is done with; only the rest
    // is ever sent again.
    batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(std::min(report.settled, batch.size())));
    if (batch.empty()) {
      retry_count_ = 0;
      return true;
    }
    ++retry_count_;
    if (!options_.pause(options_.sleep_time * std::min(retry_count_, 3), stop)) return false;
  }
}

void AuditBuffer::Shutdown() {
  std::call_once(shut_down_, [&] {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + options_.shutdown_grace;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    // The task ends at once unless it is sending, and a send of its that
    // waits to try again gives up; what it held unsent is delivered below
    // with the rest, oldest first.
    task_.request_stop();
    delegate_backend_->StopRetrying();
    if (task_.joinable()) task_.join();
    std::vector<types::Audit> rest;
    {
      std::lock_guard lock(mu_);
      rest = std::move(held_);
      held_.clear();
      buffer_.drain_into(rest);
    }
    // As long as the grace period lasts, oldest first, in batches bounded
    // by the sender's bytes alone (a few large requests go faster than many
    // small ones); a batch that fails for now is tried again after a short
    // pause.
    while (!rest.empty() && Clock::now() < deadline) {
      const auto report = delegate_backend_->DeliverEvents(rest, deadline);
      Settle(report);
      rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(std::min(report.settled, rest.size())));
      if (!rest.empty()) {
        const auto pause = std::min<Clock::duration>(options_.shutdown_retry_pause, deadline - Clock::now());
        if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
      }
    }
    if (const size_t left = rest.size(); left > 0) {
      left_unsent_ += left;
      Report(Error("audit client closed with " + std::to_string(left) +
                   " events unsent: the audit server did not take them within the shutdown grace period"),
             true);
    }
    delegate_backend_->Shutdown();
  });
}

types::DeliveryCounters AuditBuffer::counters() const {
  return {sent_.load(), dropped_full_.load(), dropped_refused_.load(), dropped_closed_.load(), left_unsent_.load()};
}

std::shared_ptr<AuditBuffer> NewAuditBuffer(std::shared_ptr<types::Backend> delegate,
                                            const types::BatchConfig& config, std::shared_ptr<ErrorQueue> errors,
                                            BufferOptions options) {
  auto buffer = std::make_shared<AuditBuffer>(std::move(delegate), config, std::move(errors), std::move(options));
  (void)buffer->Run(std::stop_token{});
  return buffer;
}

}  // namespace orvane::auditsdk::v1alpha1
