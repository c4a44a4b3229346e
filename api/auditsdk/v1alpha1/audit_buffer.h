// The buffer stage of the audit client: a bounded queue that request tasks
// put events into without waiting, and one batching task that collects them
// into batches and hands each batch to the sending stage. The task sleeps
// until an event arrives, then gathers what waits (up to the batch size, for
// at most the batch wait) and sends it; while the queue holds events, batches
// go back to back, one in flight at a time, so the client keeps pace with
// what the server takes.
//
// What of a batch the sender could not deliver for now is sent again after
// a pause of 60 s, 120 s and then 180 s for every further failure, until it
// is taken; later batches wait behind it. Events the server refuses for good
// (lines it cannot read, an event too large even alone, a bad request)
// would be refused again: they are dropped, reported and counted, and only
// they. A full queue drops, counts and reports without ever making the
// caller wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "api/auditsdk/v1alpha1/error_queue.h"
#include "api/auditsdk/v1alpha1/event_ring.h"
#include "api/auditsdk/v1alpha1/types/types.h"

namespace orvane::auditsdk::v1alpha1 {

struct BufferOptions {
  // Base pause before a batch that failed for now is sent again.
  std::chrono::nanoseconds sleep_time = std::chrono::seconds(60);
  // How long Shutdown goes on sending what is queued.
  std::chrono::nanoseconds shutdown_grace = std::chrono::seconds(10);
  // Pause of Shutdown before it tries a batch that failed for now again.
  std::chrono::nanoseconds shutdown_retry_pause = std::chrono::milliseconds(200);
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
  // ("audit backend shut down"). The report is made only when the error
  // queue has room, so the caller never waits; the counters hold every drop.
  // Always true.
  bool ProcessEvents(std::vector<types::Audit> events) override;
  // Starts the batching task (once), then runs the sending stage.
  Result<void> Run(std::stop_token stop) override;
  // Closes the queue, stops the batching task after its current send, sends
  // what it held and what is still queued, oldest first in batches bounded
  // by the sender's byte limit, for at most the shutdown grace period (a
  // batch that fails for now is tried again meanwhile), reports and counts
  // what is left unsent, and shuts the sending stage down. Later calls do
  // nothing.
  void Shutdown() override;

  types::DeliveryCounters counters() const;

 private:
  void ProcessIncomingEvents(std::stop_token stop);
  // Refills `batch` with the next events; empty when stopped, or closed
  // with nothing queued.
  void CollectEvents(std::vector<types::Audit>& batch, std::stop_token stop);
  // False when the task was stopped before the batch was taken; `batch`
  // then holds what is still to be sent.
  bool ProcessBatch(std::vector<types::Audit>& batch, std::stop_token stop);
  // Counts (and reports the drops of) a send's outcome.
  void Settle(const types::DeliveryReport& report);
  void Report(Error e, bool wait);

  std::shared_ptr<types::Backend> delegate_backend_;
  const size_t buffer_size_;
  const int max_batch_size_;
  const std::chrono::nanoseconds max_batch_wait_;
  std::shared_ptr<ErrorQueue> err_ch_;
  BufferOptions options_;
  int retry_count_ = 0;  // consecutive failed sends; the batching task's own

  std::atomic<uint64_t> sent_{0}, dropped_full_{0}, dropped_refused_{0}, dropped_closed_{0}, left_unsent_{0};

  std::mutex mu_;
  std::condition_variable_any cv_;
  EventRing buffer_;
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
