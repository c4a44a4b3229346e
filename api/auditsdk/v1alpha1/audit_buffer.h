// The buffer stage of the audit client: a bounded queue that request tasks
// put events into without waiting, and one batching task that collects them
// into batches and hands each batch to the sending stage, at most one batch
// a second (a token bucket of 1 token a second and 5 tokens of burst). A
// batch the sender refuses is sent again after a pause of 60 s, 120 s and
// then 180 s for every further refusal, until it is taken; later batches
// wait behind it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>
#include <vector>

#include "api/auditsdk/v1alpha1/error_queue.h"
#include "api/auditsdk/v1alpha1/types/types.h"

namespace orvane::kube {
class RateLimiter;
}

namespace orvane::auditsdk::v1alpha1 {

struct BufferOptions {
  // Base pause before a refused batch is sent again.
  std::chrono::nanoseconds sleep_time = std::chrono::seconds(60);
  // Longest wait for a token of the rate limiter.
  std::chrono::nanoseconds token_wait = std::chrono::seconds(20);
  // Defaults to a bucket of 1 token a second and a burst of 5.
  std::shared_ptr<kube::RateLimiter> limit;
  // Waits `d` unless `stop` is requested first (then false). Tests replace it
  // to record the pauses instead of taking them.
  std::function<bool(std::chrono::nanoseconds d, std::stop_token stop)> pause;
};

class AuditBuffer : public types::Backend {
 public:
  AuditBuffer(std::shared_ptr<types::Backend> delegate, const types::BatchConfig& config,
              std::shared_ptr<ErrorQueue> errors, BufferOptions options = {});
  ~AuditBuffer() override;

  std::string Name() const override { return "buffer"; }
  // Queues the events without waiting. A full queue drops this event and the
  // rest of the list ("audit buffer queue blocked"); a closed one drops them
  // ("audit backend shut down"). Always true.
  bool ProcessEvents(std::vector<types::Audit> events) override;
  // Starts the batching task (once), then runs the sending stage.
  Result<void> Run(std::stop_token stop) override;
  // Closes the queue, stops the batching task after its current send, sends
  // what it held and what is still queued as one batch straight to the
  // sending stage, and shuts that stage down. Later calls do nothing.
  void Shutdown() override;

 private:
  void ProcessIncomingEvents(std::stop_token stop);
  std::vector<types::Audit> CollectEvents(std::stop_token stop, std::chrono::steady_clock::time_point deadline);
  // False when the task was stopped before the batch was taken.
  bool ProcessBatch(const std::vector<types::Audit>& batch, std::stop_token stop);

  std::shared_ptr<types::Backend> delegate_backend_;
  const size_t buffer_size_;
  const int max_batch_size_;
  const std::chrono::nanoseconds max_batch_wait_;
  std::shared_ptr<ErrorQueue> err_ch_;
  BufferOptions options_;
  int retry_count_ = 0;  // consecutive refused sends; the batching task's own

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<types::Audit> buffer_;
  bool closed_ = false;

  std::once_flag started_;
  std::once_flag shut_down_;
  std::vector<types::Audit> held_;  // the batch the task held when it stopped
  std::jthread task_;               // last: it ends before the state it uses
};

std::shared_ptr<AuditBuffer> NewAuditBuffer(std::shared_ptr<types::Backend> delegate,
                                            const types::BatchConfig& config, std::shared_ptr<ErrorQueue> errors,
                                            BufferOptions options = {});

}  // namespace orvane::auditsdk::v1alpha1
