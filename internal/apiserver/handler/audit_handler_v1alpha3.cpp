// The audit log itself: lists, records, exports, clean-ups and retention.
#include "internal/apiserver/handler/audit_export.h"
#include "internal/apiserver/handler/audit_handler.h"
#include "internal/apiserver/handler/audit_handler_detail.h"
#include "internal/domain/audit_store_tables.h"
#include "internal/infra/log/log.h"
#include "internal/infra/utils/accept_language.h"
#include "pkg/rpc/call.h"
#include "pkg/rpc/status.h"
#include "pkg/validate/validate.h"

namespace orvane::apiserver::handler {
namespace {

using namespace audit_detail;

// The filters of a list or export request, whichever message carries them.
template <class Req>
domain::AuditQuery AuditFilters(const Req& req) {
  domain::AuditQuery q;
  q.AuditName = req.audit_name();
  q.ResourceName = req.source_name();
  q.ResourceType = req.source_type();
  q.SearchUser = req.search_user();
  q.ClusterName = req.cluster_name();
  if constexpr (requires { req.qproduct(); }) q.QProduct = req.qproduct();
  q.Status = static_cast<int32_t>(req.status());
  q.SearchType = static_cast<int32_t>(req.search_type());
  return q;
}

// The declared rules, then the page-size bound of this handler, reported
// together.
template <class Req>
Result<void> CheckListRequest(const Req& req, std::string_view message) {
  std::string text;
  if (auto v = validate::ValidateAll(&req); !v) text = v.error().text();
  if (req.page_size() > kAuditMaxPageSize) {
    if (!text.empty()) text += "; ";
    text += "invalid " + std::string(message) + ".PageSize: value must be less than or equal to " +
            std::to_string(kAuditMaxPageSize);
  }
  if (!text.empty()) return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, text));
  return Ok();
}

// Window and paging of a list; the query filled in.
template <class Req>
Result<std::pair<int64_t, int64_t>> ListWindowAndPage(const Req& req, std::string_view message,
                                                      domain::AuditQuery& q) {
  if (auto ok = CheckListRequest(req, message); !ok) return std::unexpected(ok.error());
  auto start = ListBound(req.start(), true);
  if (!start) return std::unexpected(start.error());
  auto end = ListBound(req.end(), false);
  if (!end) return std::unexpected(end.error());
  if (auto ok = CheckStorableTime(*start, true, "start"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckStorableTime(*end, true, "end"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckWindow(*start, *end); !ok) return std::unexpected(ok.error());
  q = AuditFilters(req);
  q.Start = *start;
  q.End = *end;
  const int64_t size = req.page_size();
  const int64_t offset = size * (static_cast<int64_t>(req.page()) - 1);
  return std::make_pair(offset, size);
}

template <class Req>
Result<domain::AuditQuery> ExportQuery(const Req& req) {
  auto start = ExportBound(req.start(), "start");
  if (!start) return std::unexpected(start.error());
  auto end = ExportBound(req.end(), "end");
  if (!end) return std::unexpected(end.error());
  if (auto ok = CheckStorableTime(*start, true, "start"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckStorableTime(*end, true, "end"); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckWindow(*start, *end); !ok) return std::unexpected(ok.error());
  domain::AuditQuery q = AuditFilters(req);
  q.Start = *start;
  q.End = *end;
  return q;
}

template <class Info, class Row>
void FillInfo(Info* info, const Row& row) {
  info->set_id(std::to_string(row.Id));
  info->set_audit_name(row.AuditName);
  info->set_resource_type(row.ResourceType);
  info->set_resource_name(row.ResourceName);
  info->set_cluster_name(row.ClusterName);
  if constexpr (requires { info->set_qproduct(row.QProduct); }) info->set_qproduct(row.QProduct);
  info->set_status(auditv3pb::StatusType_IsValid(row.Status) ? static_cast<auditv3pb::StatusType>(row.Status)
                                                              : auditv3pb::all);
  info->set_user(row.User);
  info->set_client(row.Client);
  info->set_ip(row.Ip);
  info->set_created_at(std::to_string(row.CreatedAt.UnixMS()));
}

// The export lines of the records, one per record, its cells in the
// header's order, read from the record as each line is written.
template <class Row>
class RecordLines final : public AuditExportLines {
 public:
  RecordLines(const std::vector<Row>& rows, std::string_view language) : rows_(rows), language_(language) {}
  size_t size() const override { return rows_.size(); }
  void Cells(size_t i, const AuditCellSink& cell) const override {
    const Row& row = rows_[i];
    cell(row.AuditName);
    cell(row.ResourceType);
    cell(row.ResourceName);
    cell(row.ClusterName);
    if constexpr (requires { row.QProduct; }) cell(row.QProduct);
    cell(domain::AuditStatusText(language_, row.Status));
    cell(row.User);
    cell(row.Client);
    cell(row.Ip);
    cell(row.CreatedAt.UTC().Format("2006-01-02T15:04:05Z07:00"));
  }

 private:
  const std::vector<Row>& rows_;
  std::string_view language_;
};

template <class Row, size_t N>
Result<google::api::HttpBody> ExportBody(const Context& ctx, const std::vector<Row>& rows, int exportType,
                                         const std::array<std::string_view, N>& zh,
                                         const std::array<std::string_view, N>& en, size_t byteLimit) {
  const std::string language = utils::GetDefaultLanguage(ctx);
  const auto& header = language == "zh-CN" ? zh : en;
  const RecordLines<Row> lines(rows, language);

  const bool excel = exportType == auditv3pb::Excel;
  std::string data;
  if (excel) {
    auto book = AuditXlsx(header, lines);
    if (!book) {
      log::Errorf("export audit write error: %s", book.error());
      return Fail(rpc::StatusError(rpc::Code::kInternal, book.error().text()));
    }
    data = std::move(*book);
  } else if (exportType == auditv3pb::Csv) {
    data = AuditCsv(header, lines);
  }
  if (data.size() > byteLimit) {
    return Fail(rpc::StatusError(
        rpc::Code::kInvalidArgument,
        "the export of " + std::to_string(rows.size()) + " records takes " + std::to_string(data.size()) +
            " bytes, more than the " + std::to_string(byteLimit) + " one file may hold: narrow the time window or the filters"));
  }
  const std::string file = std::string("Audit.") + (excel ? "xlsx" : "csv");
  if (!rpc::SetHeader(ctx, "content-disposition", "inline; filename=" + file)) {
    log::Errorf("set grpc headers error: %s", "the call carries no response header");
  }
  google::api::HttpBody body;
  body.set_content_type(excel ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                              : "application/csv; filename=text/csv");
  body.set_data(std::move(data));
  return body;
}

}  // namespace

Result<auditv3pb::ListAuditsResponse> AuditHandler::ListAudits(const Context& ctx,
                                                              const auditv3pb::ListAuditsRequest& req) {
  domain::AuditQuery q;
  auto page = ListWindowAndPage(req, "ListAuditsRequest", q);
  if (!page) return Fail(page.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto got = AuditService->ListAudits(ctx, q, page->first, page->second);
  if (!got) return Fail(ServiceError(got.error()));
  auditv3pb::ListAuditsResponse out;
  for (const auto& row : got->Rows) FillInfo(out.add_items(), row);
  out.mutable_pagination()->set_total(static_cast<int32_t>(got->Total));
  out.mutable_pagination()->set_page(req.page());
  out.mutable_pagination()->set_page_size(req.page_size());
  return out;
}

Result<auditv3pb::ListKubeAuditsResponse> AuditHandler::ListKubeAudits(const Context& ctx,
                                                                      const auditv3pb::ListKubeAuditsRequest& req) {
  domain::AuditQuery q;
  auto page = ListWindowAndPage(req, "ListKubeAuditsRequest", q);
  if (!page) return Fail(page.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto got = AuditService->ListKubeAudits(ctx, q, page->first, page->second);
  if (!got) return Fail(ServiceError(got.error()));
  auditv3pb::ListKubeAuditsResponse out;
  for (const auto& row : got->Rows) FillInfo(out.add_items(), row);
  out.mutable_pagination()->set_total(static_cast<int32_t>(got->Total));
  out.mutable_pagination()->set_page(req.page());
  out.mutable_pagination()->set_page_size(req.page_size());
  return out;
}

Result<auditv3pb::GetAuditDetailResponse> AuditHandler::GetAuditDetail(const Context& ctx,
                                                                      const auditv3pb::GetAuditDetailRequest& req) {
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto row = AuditService->GetAuditDetail(ctx, req.id());
  if (!row) return Fail(ServiceError(row.error()));
  auditv3pb::GetAuditDetailResponse out;
  out.set_audit(row->Detail);
  return out;
}

Result<auditv3pb::GetKubeAuditDetailResponse> AuditHandler::GetKubeAuditDetail(
    const Context& ctx, const auditv3pb::GetKubeAuditDetailRequest& req) {
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto row = AuditService->GetKubeAuditDetail(ctx, req.id());
  if (!row) return Fail(ServiceError(row.error()));
  auditv3pb::GetKubeAuditDetailResponse out;
  out.set_audit(row->Detail);
  return out;
}

Result<google::api::HttpBody> AuditHandler::ExportKubeAudits(const Context& ctx,
                                                            const auditv3pb::ExportKubeAuditsRequest& req) {
  auto q = ExportQuery(req);
  if (!q) return Fail(q.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto rows = AuditService->ExportKubeAudits(ctx, *q);
  if (!rows) return Fail(ServiceError(rows.error()));
  return ExportBody(ctx, *rows, req.export_type(), domain::kKubeAuditCsvHeaderZh, domain::kKubeAuditCsvHeaderEn,
                    exportByteLimit_);
}

Result<google::api::HttpBody> AuditHandler::ExportAudits(const Context& ctx, const auditv3pb::ExportAuditsRequest& req) {
  auto q = ExportQuery(req);
  if (!q) return Fail(q.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  auto rows = AuditService->ExportAudits(ctx, *q);
  if (!rows) return Fail(ServiceError(rows.error()));
  return ExportBody(ctx, *rows, req.export_type(), domain::kAuditCsvHeaderZh, domain::kAuditCsvHeaderEn,
                    exportByteLimit_);
}

Result<auditv3pb::ClearKubeAuditsNowResponse> AuditHandler::ClearKubeAuditsNow(
    const Context& ctx, const auditv3pb::ClearKubeAuditsNowRequest& req) {
  if (auto ok = CheckDays(req.days()); !ok) return Fail(ok.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  if (auto r = AuditService->ClearKubeAuditsNow(ctx, req.days()); !r) return Fail(ClearError(r.error()));
  return auditv3pb::ClearKubeAuditsNowResponse();
}

Result<auditv3pb::SetAutoClearKubeAuditSettingResponse> AuditHandler::SetAutoClearKubeAuditSetting(
    const Context& ctx, const auditv3pb::SetAutoClearKubeAuditSettingRequest& req) {
  if (auto ok = CheckDays(req.days()); !ok) return Fail(ok.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  if (auto r = AuditService->SetAutoClearKubeAuditSetting(ctx, req.days()); !r) return Fail(ServiceError(r.error()));
  return auditv3pb::SetAutoClearKubeAuditSettingResponse();
}

Result<auditv3pb::ClearAuditsNowResponse> AuditHandler::ClearAuditsNow(const Context& ctx,
                                                                      const auditv3pb::ClearAuditsNowRequest& req) {
  if (auto ok = CheckDays(req.days()); !ok) return Fail(ok.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  if (auto r = AuditService->ClearAuditsNow(ctx, req.days()); !r) return Fail(ClearError(r.error()));
  return auditv3pb::ClearAuditsNowResponse();
}

Result<auditv3pb::SetAutoClearAuditSettingResponse> AuditHandler::SetAutoClearAuditSetting(
    const Context& ctx, const auditv3pb::SetAutoClearAuditSettingRequest& req) {
  if (auto ok = CheckDays(req.days()); !ok) return Fail(ok.error());
  if (auto on = Enabled(); !on) return Fail(on.error());
  if (auto r = AuditService->SetAutoClearAuditSetting(ctx, req.days()); !r) return Fail(ServiceError(r.error()));
  return auditv3pb::SetAutoClearAuditSettingResponse();
}

Result<auditv3pb::GetExportURIResponse> AuditHandler::GetExportURI(const Context&,
                                                                  const auditv3pb::GetExportURIRequest& req) {
  auditv3pb::GetExportURIResponse out;
  switch (req.module()) {
    case auditv3pb::audit: out.set_uri(std::string(domain::kAuditExportUri)); break;
    case auditv3pb::kube_audit: out.set_uri(std::string(domain::kKubeAuditExportUri)); break;
    default: return Fail(rpc::StatusError(rpc::Code::kInvalidArgument, "module is not supported"));
  }
  out.set_method(auditv3pb::GET);
  return out;
}

}  // namespace orvane::apiserver::handler
