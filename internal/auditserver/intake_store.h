// What the audit server needs of the audit database and the cluster cache:
// storing the rows of one request (all or nothing), the retention row and
// its clean-ups, and the cluster name of a kube-system namespace id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::auditserver {

// One row of `audits` (platform) or `kube_audits` (Kubernetes; QProduct unused).
struct AuditRow {
  std::string AuditName;
  std::string ResourceType;
  std::string ResourceName;
  std::string ClusterName;
  int Status = 0;  // 1 succeeded, 2 failed
  std::string User;
  std::string Client;
  std::string Ip;
  std::string QProduct;
  std::string CreatedAt;  // "YYYY-MM-DD HH:MM:SS", UTC
  int64_t CreatedAtUnix = 0;  // the same instant, whole seconds since the epoch
  std::string Detail;     // the event's JSON form
  // The event's key (event_rows.h): the store keeps one row per key, so a
  // batch sent again stores nothing twice. Empty: none (stored as NULL).
  std::string EventId;
  bool operator==(const AuditRow&) const = default;
};

// Retention in days of the two tables.
struct RetentionDays {
  int64_t Kube = 0;
  int64_t Orvane = 0;
};

class IntakeStore {
 public:
  virtual ~IntakeStore() = default;
  // Every row of the list or none (the store may split the list into several
  // statements, inside one transaction). A row whose EventId the table holds
  // already is a repeat: skipped, and the call still succeeds. A row that
  // clashes (event_clashes.h) is stored and logged. An empty list succeeds.
  // The rows
  // are handed over, so their texts move into the records without a copy.
  virtual Result<void> BatchInsertAudits(const Context& ctx, std::vector<AuditRow> rows) = 0;
  virtual Result<void> BatchInsertKubeAudits(const Context& ctx, std::vector<AuditRow> rows) = 0;
  // "-" when the cluster cache does not know the id.
  virtual std::string GetClusterName(const std::string& kubeSystemId) = 0;
  // Creates the retention row when it is missing.
  virtual Result<void> InsureAutoClearAudit(const Context& ctx) = 0;
  virtual Result<RetentionDays> GetAutoClearAuditSetting(const Context& ctx) = 0;
  // Deletes the rows older than `days` days.
  virtual Result<void> ClearAuditsNow(const Context& ctx, int64_t days) = 0;
  virtual Result<void> ClearKubeAuditsNow(const Context& ctx, int64_t days) = 0;
  // Closes the database handle.
  virtual Result<void> Close() = 0;
};

}  // namespace orvane::auditserver
