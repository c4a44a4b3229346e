// The sending stage of the audit client: a list of events goes out as calls
// of BatchInsertAudits on the audit server, in order, each body its events'
// JSON lines and at most max_batch_bytes long. The audit server stores every
// line but those it cannot read, and names those: they, and an event too
// large even alone, are refused for good and reported.
//
// The connection is plaintext gRPC, set up in the background and again after
// a loss (tried at most 2 s apart). Every call makes up to three attempts,
// each with a deadline of its own; an attempt is repeated only after
// Unavailable, ResourceExhausted, DeadlineExceeded or Canceled, after a pause
// of about 2 s and then 4 s (±20 %), and the repeats carry "x-retry-attempty"
// with their number. A call refused because its message is larger than the
// server takes is not repeated as it is: its events are split in two and
// each half sent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/auditsdk/v1alpha1/error_queue.h"
#include "api/auditsdk/v1alpha1/types/types.h"
#include "api/protogen/v1alpha1/batchaudit/batchaudit.pb.h"

namespace orvane::auditsdk::v1alpha1 {

// The most bytes of one body by default: well below the 4 MiB message the
// audit server takes.
inline constexpr size_t kDefaultMaxBatchBytes = size_t{1} << 20;

struct GrpcOptions {
  std::chrono::milliseconds attempt_timeout{2000};
  size_t max_batch_bytes = kDefaultMaxBatchBytes;
  std::chrono::milliseconds first_backoff{2000};  // doubled before the third attempt
  // Sent as "authorization: Bearer <token>" with every call: the audit
  // server's intake token. Empty: none.
  std::string bearer_token;
};

// What the audit server answered a body it took: the lines it refused.
struct SendAnswer {
  size_t refused_count = 0;
  std::vector<std::pair<size_t, std::string>> refused;  // line number (from 1), reason; the first ones
};

// Whether a failed call was refused because its message is larger than the
// server takes (ResourceExhausted, "... larger than max ...").
bool RefusedAsTooLarge(const Error& err);

class AuditGrpc : public types::Backend {
 public:
  ~AuditGrpc() override;
  std::string Name() const override { return "grpc"; }
  // Sends the events as one batch; false (the error reported) when the call fails.
  bool ProcessEvents(std::vector<types::Audit> events) override;
  // The same, telling a refusal for good (the server's answer maps to an
  // HTTP 4xx other than 429: a bad or unauthorized batch) from a failure that
  // a later send may overcome (overload, outage, time-out).
  types::Delivery Deliver(std::vector<types::Audit> events) override;
  // The events as bodies of at most max_batch_bytes, in order, until one
  // fails for now; a body refused as too large is split and its halves sent.
  types::DeliveryReport DeliverEvents(const std::vector<types::Audit>& events,
                                      std::chrono::steady_clock::time_point deadline) override;
  Result<void> Run(std::stop_token stop) override { return Ok(); }
  // Closes the connection: calls in flight are cancelled, pauses between
  // attempts end, and later calls fail at once.
  void Shutdown() override;
  void StopRetrying() override;

  // Sends one body through the attempts above. With a deadline (a
  // shutdown's), one attempt that waits for a connection and ends by the
  // deadline.
  Result<SendAnswer> Send(const std::string& body,
                          std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

  struct Impl;
  explicit AuditGrpc(std::unique_ptr<Impl> impl);

  // The JSON lines of a list of events, line feeds included, in one text:
  // event i's line is text[starts[i], starts[i + 1]), empty for an event
  // that cannot be written.
  struct EncodedLines {
    std::string text;
    std::vector<size_t> starts;
  };

 private:
  // Send of a request already put together.
  Result<SendAnswer> SendRequest(const ::v1alpha1::batchaudit::BatchInsertAuditsRequest& req,
                                 std::chrono::steady_clock::time_point deadline);
  // Events [from, to) as one body.
  // `lines` is lent to the request while it is sent, and is whole again
  // when this returns.
  types::DeliveryReport SendRange(const std::vector<types::Audit>& events, EncodedLines& lines, size_t from,
                                  size_t to, std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<Impl> impl_;
};

// Fails only for an empty host; the connection itself is made later.
Result<std::shared_ptr<AuditGrpc>> NewAuditGrpc(const std::string& host, std::shared_ptr<ErrorQueue> errors,
                                                GrpcOptions options = {});

// Whether a batch refused with this gRPC code would be refused again: the
// codes the gateway answers with 4xx other than 429 (InvalidArgument,
// FailedPrecondition, OutOfRange, Unauthenticated, PermissionDenied,
// NotFound, AlreadyExists). Canceled and Aborted are not: they say nothing
// about the batch.
bool RefusedForGood(int grpc_code);

}  // namespace orvane::auditsdk::v1alpha1
