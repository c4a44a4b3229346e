// The audit database: the platform audit records (table audits), the
// Kubernetes audit records of the member clusters (table kube_audits), the
// retention row (table auto_clear_audits), and the contracts of the stores
// over them.
//
// Three stores share the database: the audit server's (batch inserts and the
// start-up row), the one both processes use (retention read and clean-up),
// and the API server's (lists, details, exports, reports, retention setters).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/infra/types/time.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"

namespace orvane::domain {

// A platform audit record. `Detail` holds the whole event as JSON; lists and
// exports leave it empty, only the detail reads fill it.
struct Audit {
  int64_t Id = 0;            // assigned by the database, increasing
  std::string AuditName;     // the event's verb, "-", and its resource
  std::string ResourceType;
  std::string ResourceName;
  std::string ClusterName;   // "-" for the API server's own events
  int32_t Status = 0;        // 1 succeeded, 2 failed
  std::string User;
  std::string Client;        // the caller's user agent
  std::string Ip;
  std::string QProduct;      // product module code; lists and exports show its localized name
  types::Time CreatedAt;     // receive time
  std::string Detail;
  // The event's key, one row per key (written by the audit server only:
  // its sender's id scoped by the sender and a digest of the event, see the
  // audit server's event rows; empty when the row has none, as rows stored
  // before keys were kept).
  std::string EventId;
};

// A Kubernetes audit record: the columns of Audit without the product
// module; ClusterName is the member cluster that sent it.
struct KubeAudit {
  int64_t Id = 0;
  std::string AuditName;
  std::string ResourceType;
  std::string ResourceName;
  std::string ClusterName;
  int32_t Status = 0;
  std::string User;
  std::string Client;
  std::string Ip;
  types::Time CreatedAt;
  std::string Detail;
  std::string EventId;  // as in Audit
};

// Retention in days of each record table.
struct AutoClearAudit {
  std::string Id;
  int64_t Kube = 0;
  int64_t Orvane = 0;
};

// The id of the one retention row.
inline constexpr std::string_view kAutoClearAuditId = "3fc22062-945d-321dc-32df-ser3232";
inline constexpr int64_t kDefaultKubeRetentionDays = 30;
inline constexpr int64_t kDefaultOrvaneRetentionDays = 365;

// Which record table a retention clean-up deletes from.
enum class AuditTable { kAudits, kKubeAudits };

struct UserReport {
  std::string UserName;
  int64_t TotalCount = 0;
  int64_t SuccessCount = 0;
  int64_t FailedCount = 0;
};

struct ResourceReport {
  std::string ResourceType;
  std::string AuditName;
  int64_t Count = 0;
};

// The numbers of the API's status and search-type enumerations.
enum class AuditStatusFilter : int32_t { kAll = 0, kSucceeded = 1, kFailed = 2 };
enum class AuditSearchType : int32_t { kFuzzy = 0, kExact = 1 };

// The conditions of a list or export. Times are Unix milliseconds; when
// either is 0 the window is the last 24 hours. Fuzzy search matches the
// first non-empty text among AuditName, ResourceName, ResourceType,
// SearchUser, ClusterName contained in its column (% and _ match only
// themselves); exact
// search requires every non-empty text to equal its column; any other search
// type applies no text condition. QProduct (platform records only) compares
// the stored code.
struct AuditQuery {
  std::string AuditName;
  std::string ResourceName;
  std::string ResourceType;
  std::string SearchUser;
  std::string ClusterName;
  std::string QProduct;
  int64_t Start = 0;
  int64_t End = 0;
  int32_t Status = 0;
  int32_t SearchType = 0;
};

template <class Row>
struct AuditPage {
  std::vector<Row> Rows;  // newest first, without Detail
  int64_t Total = 0;      // matching rows (at most kFuzzyTotalCap for a fuzzy text search)
};

// A fuzzy text search counts and exports at most this many rows.
inline constexpr int64_t kFuzzyTotalCap = 100'000;
// An export that finds more matching rows than this is refused.
inline constexpr int64_t kExportRowLimit = 1'000'000;
// The rows an export reads from the database at a time.
inline constexpr size_t kExportBatchRows = 2000;

// Takes one batch of an export's rows, in the export's order; the rows may be
// moved from. A failure ends the export with that error.
template <class Row>
using AuditBatchSink = std::function<Result<void>(std::vector<Row>& batch)>;

// A whole export handed to `sink` as one batch: what a store or service that
// cannot read in batches does.
template <class Row>
Result<void> HandOverWhole(Result<std::vector<Row>> rows, const AuditBatchSink<Row>& sink) {
  if (!rows) return std::unexpected(rows.error());
  return rows->empty() ? Ok() : sink(*rows);
}

// What the detail reads fail with for an id without a row: the CodeError
// "AL001" with the details "audit not found".
inline constexpr std::string_view kAuditNotFoundCode = "AL001";

// What the retention operations refuse: a period of 0 days or less would
// delete every record.
inline std::string NonPositiveRetentionText(int64_t days) {
  return "retention days must be greater than 0, got " + std::to_string(days);
}

// The longest retention period, about a hundred years: the cut-off of a
// longer one falls before the dates the databases keep, so every clean-up
// would fail.
inline constexpr int64_t kMaxRetentionDays = 36500;

// Why a period is refused, or nullopt when it is one the clean-ups can use.
inline std::optional<std::string> RetentionDaysRefusal(int64_t days) {
  if (days <= 0) return NonPositiveRetentionText(days);
  if (days > kMaxRetentionDays) {
    return "retention days must be at most " + std::to_string(kMaxRetentionDays) + ", got " + std::to_string(days);
  }
  return std::nullopt;
}

class IAuditServerRepository {
 public:
  virtual ~IAuditServerRepository() = default;
  // Every row in one go: all are stored or none. Ids are assigned by the
  // database; texts longer than their column are cut at a character
  // boundary. An empty list stores nothing.
  virtual Result<void> BatchInsertAudits(const Context& ctx, const std::vector<Audit>& rows) = 0;
  virtual Result<void> BatchInsertKubeAudits(const Context& ctx, const std::vector<KubeAudit>& rows) = 0;
  // Inserts the retention row with the default periods unless it exists; an
  // existing row keeps its values. Safe when several servers start at once.
  virtual Result<void> InsureAutoClearAudit(const Context& ctx) = 0;
};

class IAuditCommonRepository {
 public:
  virtual ~IAuditCommonRepository() = default;
  // Deletes the rows of the table created before now minus `days` days (a
  // row exactly at the cut-off stays), in chunks of kClearChunk ids with
  // a pause before every further chunk. `days` of 0 or less is refused and
  // deletes nothing. A failing chunk ends the run; earlier chunks stay
  // deleted.
  virtual Result<void> ClearAuditsNow(const Context& ctx, int64_t days, AuditTable table) = 0;
  // The retention row; "record not found" until the audit server made it.
  virtual Result<AutoClearAudit> GetAutoClearAuditSetting(const Context& ctx) = 0;

  static constexpr size_t kClearChunk = 10'000;
};

// The API server's reads of the record tables and its retention setters.
class IAuditOrvaneRepository {
 public:
  virtual ~IAuditOrvaneRepository() = default;
  // A page of matching rows, newest first: `offset` rows skipped (below 1
  // none), at most `size` taken (negative: all). A page past the last row is
  // empty with a total of 0.
  virtual Result<AuditPage<Audit>> ListAudits(const Context& ctx, const AuditQuery& q, int64_t offset,
                                              int64_t size) = 0;
  virtual Result<AuditPage<KubeAudit>> ListKubeAudits(const Context& ctx, const AuditQuery& q, int64_t offset,
                                                      int64_t size) = 0;
  // Every matching row, newest first (the newest kFuzzyTotalCap for a fuzzy
  // text search). More than kExportRowLimit matching rows is the I18nError
  // AuditExportErr (InvalidArgument).
  virtual Result<std::vector<Audit>> ExportAudits(const Context& ctx, const AuditQuery& q) = 0;
  virtual Result<std::vector<KubeAudit>> ExportKubeAudits(const Context& ctx, const AuditQuery& q) = 0;
  // The rows of the export above handed to `sink` in batches of at most
  // `batch` rows as they are read, so that no more than one batch is held;
  // the limit is checked before the first. A store that cannot read in
  // batches hands over the whole export at once.
  virtual Result<void> ExportAuditsInBatches(const Context& ctx, const AuditQuery& q, size_t batch,
                                             const AuditBatchSink<Audit>& sink) {
    (void)batch;
    return HandOverWhole(ExportAudits(ctx, q), sink);
  }
  virtual Result<void> ExportKubeAuditsInBatches(const Context& ctx, const AuditQuery& q, size_t batch,
                                                 const AuditBatchSink<KubeAudit>& sink) {
    (void)batch;
    return HandOverWhole(ExportKubeAudits(ctx, q), sink);
  }
  // The row with its detail; an id that is no decimal number or has no row
  // is "AL001" ("audit not found").
  virtual Result<Audit> GetAuditDetail(const Context& ctx, const std::string& id) = 0;
  virtual Result<KubeAudit> GetKubeAuditDetail(const Context& ctx, const std::string& id) = 0;
  // Counts per user over both tables (Kubernetes groups first), within the
  // window [start, end] in Unix seconds (either 0: the last 24 hours).
  virtual Result<std::vector<UserReport>> GetUserReport(const Context& ctx, int64_t start, int64_t end) = 0;
  // Counts per event name and resource type over both tables: the platform
  // groups first, a Kubernetes group with the same key added to it, others
  // appended.
  virtual Result<std::vector<ResourceReport>> GetResourceReport(const Context& ctx, int64_t start,
                                                                int64_t end) = 0;
  // Sets one period and leaves the other as stored; `days` of 0 or less is
  // refused. "record not found" when the row does not exist.
  virtual Result<void> SetAutoClearAuditSetting(const Context& ctx, int64_t days) = 0;
  virtual Result<void> SetAutoClearKubeAuditSetting(const Context& ctx, int64_t days) = 0;
};

}  // namespace orvane::domain
