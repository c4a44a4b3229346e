#include "api/auditsdk/v1alpha1/audit_buffer.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "pkg/kube/rate_limiter.h"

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
  if (!options_.limit) options_.limit = kube::NewTokenBucketRateLimiter(1, 5);
  if (!options_.pause) options_.pause = WaitFor;
}

AuditBuffer::~AuditBuffer() { Shutdown(); }

bool AuditBuffer::ProcessEvents(std::vector<types::Audit> events) {
  const char* report = nullptr;
  {
    std::lock_guard lock(mu_);
    for (auto& e : events) {
      if (closed_) {
        report = kShutDown;
        break;
      }
      if (buffer_.size() >= buffer_size_) {
        report = kQueueBlocked;
        break;
      }
      buffer_.push_back(std::move(e));
    }
  }
  cv_.notify_one();
  if (report != nullptr) err_ch_->Put(Error(report));
  return true;
}

Result<void> AuditBuffer::Run(std::stop_token stop) {
  std::call_once(started_, [&] {
    task_ = std::jthread([this](std::stop_token s) { ProcessIncomingEvents(s); });
  });
  return delegate_backend_->Run(stop);
}

void AuditBuffer::ProcessIncomingEvents(std::stop_token stop) {
  // With batches of one there is nothing to wait for but the event.
  const bool has_timer = max_batch_size_ > 1;
  try {
    while (true) {
      auto deadline = has_timer ? std::chrono::steady_clock::now() + max_batch_wait_
                                : std::chrono::steady_clock::time_point::max();
      std::vector<types::Audit> batch = CollectEvents(stop, deadline);
      if (!ProcessBatch(batch, stop)) {
        std::lock_guard lock(mu_);
        held_ = std::move(batch);
        return;
      }
      if (stop.stop_requested()) return;
    }
  } catch (const std::exception& e) {
    std::string line = std::string("audit sdk error : the batching task ended: ") + e.what() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  }
}

std::vector<types::Audit> AuditBuffer::CollectEvents(std::stop_token stop,
                                                     std::chrono::steady_clock::time_point deadline) {
  std::vector<types::Audit> batch;
  std::unique_lock lock(mu_);
  auto ready = [&] { return closed_ || !buffer_.empty(); };
  while (batch.size() < static_cast<size_t>(max_batch_size_)) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      cv_.wait(lock, stop, ready);
    } else {
      cv_.wait_until(lock, stop, deadline, ready);
    }
    if (stop.stop_requested()) break;
    // A waiting event is taken before an expired timer: a short batch wait
    // must not leave events behind that are already there.
    if (buffer_.empty()) break;  // the timer expired, or the queue is closed and empty
    batch.push_back(std::move(buffer_.front()));
    buffer_.pop_front();
  }
  return batch;
}

bool AuditBuffer::ProcessBatch(const std::vector<types::Audit>& batch, std::stop_token stop) {
  for (;;) {
    {
      auto [ctx, cancel] = Context::Background().WithTimeout(options_.token_wait).WithCancel();
      std::stop_callback on_stop(stop, cancel);
      if (auto r = options_.limit->Wait(ctx); !r) {
        if (stop.stop_requested()) return false;
        err_ch_->Put(r.error());
      }
    }
    if (batch.empty()) return true;
    if (stop.stop_requested()) return false;
    if (delegate_backend_->ProcessEvents(batch)) {
      retry_count_ = 0;
      return true;
    }
    ++retry_count_;
    if (!options_.pause(options_.sleep_time * std::min(retry_count_, 3), stop)) return false;
  }
}

void AuditBuffer::Shutdown() {
  std::call_once(shut_down_, [&] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    // The task ends at once unless it is sending; what it held unsent is
    // delivered below with the rest, in order.
    task_.request_stop();
    if (task_.joinable()) task_.join();
    std::vector<types::Audit> rest;
    {
      std::lock_guard lock(mu_);
      rest = std::move(held_);
      held_.clear();
      for (auto& e : buffer_) rest.push_back(std::move(e));
      buffer_.clear();
    }
    if (!rest.empty()) delegate_backend_->ProcessEvents(std::move(rest));
    delegate_backend_->Shutdown();
  });
}

std::shared_ptr<AuditBuffer> NewAuditBuffer(std::shared_ptr<types::Backend> delegate,
                                            const types::BatchConfig& config, std::shared_ptr<ErrorQueue> errors,
                                            BufferOptions options) {
  auto buffer = std::make_shared<AuditBuffer>(std::move(delegate), config, std::move(errors), std::move(options));
  (void)buffer->Run(std::stop_token{});
  return buffer;
}

}  // namespace orvane::auditsdk::v1alpha1
