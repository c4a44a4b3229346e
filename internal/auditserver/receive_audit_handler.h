// The two intakes of the audit server.
//
// Platform events: BatchInsertAudits of BatchAudits (gRPC, and its REST form
// served in process), a batch of JSON lines, each one event; the lines that
// hold no readable event (over the line limit included) are refused one by
// one and named in the answer, the others are stored together, all or none. Kubernetes events: POST /apis/orvane.io/audits/batch
// with gzip-compressed JSON lines of the cluster log shipper, each holding
// the cluster's kube-system id and the event text; the rows get the
// cluster's name.
//
// Both require the shared intake token (CallerCredential): without it the
// answer is Unauthenticated (HTTP 401) and nothing is read or stored. The
// Kubernetes intake skips the lines it cannot read (over the line limit
// included) and stores the others; a body that inflates beyond its cap,
// holds more events or more lines without an event than its cap, nests
// deeper than jsondepth::kMaxDepth (an event list) or takes longer than its
// time to read refuses the whole request with 400 and {"message":"AL002"}
// (the reason goes to the log), and nothing of it is stored. A failure of the
// database is answered Unavailable (HTTP 503), which senders retry, rather
// than as a bad request that they would give up on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "api/protogen/v1alpha1/batchaudit/batchaudit.pb.h"
#include "internal/auditserver/caller_credential.h"
#include "internal/auditserver/intake_store.h"
#include "pkg/gateway/mux.h"
#include "pkg/http/server.h"
#include "pkg/rpc/http_router.h"
#include "pkg/rpc/method_table.h"

namespace orvane::auditserver {

inline constexpr char kKubeAuditPath[] = "/apis/orvane.io/audits/batch";
inline constexpr char kBatchAuditsService[] = "v1alpha1.batchaudit.BatchAudits";
inline constexpr char kBatchInsertAuditsMethod[] = "/v1alpha1.batchaudit.BatchAudits/BatchInsertAudits";

// What one Kubernetes-audit request may hold, and how many are worked on at
// once (more wait their turn, up to half a minute), so that the memory they take stays bounded
// by about concurrent x (bytes + rows of events). `max_events` bounds the
// lines that hold no event as well (empty, unreadable or too long ones), and
// `max_work` the time one request is read for once its turn came, so that a
// body of cheap lines cannot hold a turn for long.
struct KubeIntakeLimits {
  size_t max_decompressed_bytes = 16u << 20;
  size_t max_events = 10000;
  int max_concurrent = 8;
  std::chrono::nanoseconds max_work{std::chrono::seconds(10)};
};

// What the intake registers on.
struct ServerParts {
  rpc::Router* Router = nullptr;
  gateway::ServeMux* GatewayMux = nullptr;
  std::shared_ptr<rpc::MethodTable> Methods;  // served by the gRPC server
};

class ReceiveAuditHandler {
 public:
  ReceiveAuditHandler(std::shared_ptr<IntakeStore> store, std::shared_ptr<const CallerCredential> credential,
                      KubeIntakeLimits limits = {});

  // Ensures the retention row, then adds the Kubernetes route to the router,
  // BatchInsertAudits to the method table and its REST route to the gateway.
  Result<void> RegisterToServer(const ServerParts& parts);

  Result<::v1alpha1::batchaudit::BatchInsertAuditsResponse> BatchInsertAudits(
      const Context& ctx, const ::v1alpha1::batchaudit::BatchInsertAuditsRequest& req);
  void BatchInsertKubeAudits(const http::Request& request, http::ResponseWriter& writer);

 private:
  std::shared_ptr<IntakeStore> AuditService;
  std::shared_ptr<const CallerCredential> credential_;
  KubeIntakeLimits limits_;
  std::mutex kube_mu_;
  std::condition_variable kube_cv_;
  int kube_running_ = 0;
};

}  // namespace orvane::auditserver
