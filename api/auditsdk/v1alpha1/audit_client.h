// The audit client: completes audit events from the request being audited,
// queues them (bounded, never waiting) and sends them to the audit server in
// batches through BatchInsertAudits. One client lives as long as the process
// that records events.
//
//   auto client = NewAuditSdk(DefaultConfig("orvane"), DefaultErrorHandler);
//   if (!client) ...;                      // only for an unusable address
//   (*client)->WriteAudit(ctx, std::move(event));
//   ...
//   (*client)->CloseAudit();               // at shutdown, after the services
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "api/auditsdk/v1alpha1/audit_buffer.h"
#include "api/auditsdk/v1alpha1/audit_grpc.h"
#include "api/auditsdk/v1alpha1/error_queue.h"
#include "api/auditsdk/v1alpha1/types/types.h"
#include "api/utils/token.h"

namespace orvane::auditsdk::v1alpha1 {

// The audit server's address inside the cluster.
inline constexpr char kDefaultAuditServerHost[] = "orvane-auditserver.orvane-system.svc:80";

// Host kDefaultAuditServerHost, the given product code, a queue of 10000
// events, batches of at most 100 events and kDefaultMaxBatchBytes, and a
// batch wait of 10 ns.
types::BatchConfig DefaultConfig(const std::string& product);

// Called once with the client's error queue; it must keep taking errors
// from it for the life of the client (every report waits for room). The task
// it returns, if any, is owned by the client: when the client is destroyed
// the queue is closed and the task is stopped and joined.
using ErrorHandler = std::function<std::jthread(std::shared_ptr<ErrorQueue>)>;

// Starts a task that prints every error as "audit sdk error : <text>" on
// standard output until the queue is closed.
std::jthread DefaultErrorHandler(std::shared_ptr<ErrorQueue> errors);

struct SdkOptions {
  // Checks the bearer token before its claims name the acting user; a token
  // it refuses is recorded as the user "-". Without one the claims are read
  // unchecked, so the process must have verified the token already.
  api::utils::TokenCheck token_check;
  BufferOptions buffer;
  GrpcOptions grpc;
};

class AuditClient : public types::AuditInterface {
 public:
  AuditClient(std::shared_ptr<types::Backend> buffer_backend, types::QProduct qproduct,
              api::utils::TokenCheck token_check);
  ~AuditClient() override;

  void CloseAudit() override;
  void WriteAudit(const Context& ctx, types::Audit event) override;
  types::DeliveryCounters Counters() const override;

  // Set once by NewAuditSdk: the error queue and the handler's task.
  void AdoptErrorHandler(std::shared_ptr<ErrorQueue> errors, std::jthread task);

 private:
  std::shared_ptr<types::Backend> buffer_backend_;
  types::QProduct qproduct_;
  api::utils::TokenCheck token_check_;
  std::shared_ptr<ErrorQueue> errors_;
  std::jthread error_task_;
};

// Builds the client: the error queue (capacity 1), the sending stage, the
// buffer stage with its batching task, the client; then calls the error
// handler (DefaultErrorHandler when none is given). Fails only when the
// sending stage cannot be built.
Result<std::shared_ptr<types::AuditInterface>> NewAuditSdk(const types::BatchConfig& config, ErrorHandler handler,
                                                            SdkOptions options = {});

}  // namespace orvane::auditsdk::v1alpha1
